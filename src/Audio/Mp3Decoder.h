#pragma once

// A PcmSource that decodes MP3 bytes with libmpg123 as it is read. Creating one checks
// that the bytes start with MPEG audio; the rest is decoded while it plays. Encoder delay
// and padding are removed when the file says how much there is, so a tone comes out with
// its own length. A change of format half-way ends the sound there.
// Threading: as PcmSource.

#include "Audio/PcmSource.h"

#include <QByteArray>
#include <memory>
#include <utility>

struct mpg123_handle_struct;

namespace mirelo {

class Mp3Decoder final : public PcmSource {
public:
    // Throws PlatformError (domain "AudioPlayer", code -1) when `data` holds no MPEG audio.
    explicit Mp3Decoder(QByteArray data);
    ~Mp3Decoder() override;

    int sampleRate() const override { return m_sampleRate; }
    int channelCount() const override { return m_channelCount; }
    void rewind() override;
    qsizetype read(float* frames, qsizetype frameCount) override;

private:
    // The sample rate and channel count the decoder has just reported.
    std::pair<int, int> currentFormat() const;

    struct HandleDeleter {
        void operator()(mpg123_handle_struct* handle) const;
    };

    QByteArray m_data;
    std::unique_ptr<mpg123_handle_struct, HandleDeleter> m_handle;
    int m_sampleRate = 0;
    int m_channelCount = 0;
    bool m_ended = false;
};

} // namespace mirelo
