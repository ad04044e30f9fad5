#pragma once

// The audio output the program plays through: makes an AudioPlayer from MP3 bytes or from
// an MP3 file. Audio that cannot be decoded fails with a PlatformError and nothing plays.
// The output must outlive every player it made.
// Threading: main thread.

#include "Platform/AudioPlayer.h"

#include <QByteArray>
#include <QString>
#include <memory>

namespace mirelo {

class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // Throws PlatformError when `data` is not decodable audio.
    virtual std::unique_ptr<AudioPlayer> playerWithData(const QByteArray& data) = 0;
    // Throws PlatformError when the file cannot be read or decoded.
    virtual std::unique_ptr<AudioPlayer> playerWithContentsOfFile(const QString& path) = 0;
};

} // namespace mirelo
