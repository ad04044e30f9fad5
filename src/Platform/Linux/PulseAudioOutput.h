#pragma once

// The program's audio output on Linux: MP3 decoded with libmpg123, played through
// PulseAudio. Every player (and the speech synthesizer's lines) shares one server
// connection, made on first play.
// Threading: main thread. Players keep the connection alive, so they may outlive this.

#include "Audio/PcmSource.h"
#include "Platform/AudioOutput.h"
#include "Platform/Linux/PulseAudioPlayer.h"

#include <memory>

namespace mirelo {

class PulseConnection;

class PulseAudioOutput final : public AudioOutput {
public:
    PulseAudioOutput();
    ~PulseAudioOutput() override;

    std::unique_ptr<AudioPlayer> playerWithData(const QByteArray& data) override;
    std::unique_ptr<AudioPlayer> playerWithContentsOfFile(const QString& path) override;
    std::unique_ptr<PulseAudioPlayer> playerWithSource(std::unique_ptr<PcmSource> source);

private:
    std::shared_ptr<PulseConnection> m_connection;
};

} // namespace mirelo
