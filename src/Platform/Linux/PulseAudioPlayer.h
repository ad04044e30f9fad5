#pragma once

// An AudioPlayer over a PcmSource: one PulseAudio playback stream on the default sink
// while playing, fed on the connection's loop thread as the server asks for more. Volume is
// the stream's own (linear) volume, so a change is heard at once. isPlaying() turns false
// when the server reports the stream drained, i.e. the last sample has been played.
// Threading: main thread, destruction included; the loop thread never outlives a call
// into the stream because every such call holds the connection's lock.

#include "Audio/PcmSource.h"
#include "Platform/AudioPlayer.h"

#include <memory>

namespace mirelo {

class PulseConnection;

class PulseAudioPlayer final : public AudioPlayer {
public:
    PulseAudioPlayer(std::shared_ptr<PulseConnection> connection, std::unique_ptr<PcmSource> source);
    ~PulseAudioPlayer() override;

    bool play() override;
    void stop() override;
    bool isPlaying() const override;
    double volume() const override;
    void setVolume(double volume) override;

private:
    struct Playback;
    std::unique_ptr<Playback> m_playback;
};

} // namespace mirelo
