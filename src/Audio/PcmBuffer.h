/*
 * Serves interleaved float samples held in a vector, copying whole frames out from a sample cursor
 * that rewind() sets back to zero.
 */
#pragma once

// A PcmSource over samples already in memory.
// Threading: as PcmSource.

#include "Audio/PcmSource.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace mirelo {

class PcmBuffer final : public PcmSource {
public:
    PcmBuffer(std::vector<float> samples, int sampleRate, int channelCount)
        : m_samples(std::move(samples))
        , m_sampleRate(sampleRate)
        , m_channelCount(channelCount) {}

    int sampleRate() const override { return m_sampleRate; }
    int channelCount() const override { return m_channelCount; }
    void rewind() override { m_position = 0; }
    qsizetype read(float* frames, qsizetype frameCount) override {
        // Frames left are rounded down. With 2 channels and 5 samples past the cursor, remaining
        // is 2, so a trailing partial frame is never copied.
        const auto remaining = static_cast<qsizetype>(m_samples.size() - m_position) / m_channelCount;
        const qsizetype count = std::min(frameCount, remaining);
        const auto sampleCount = static_cast<size_t>(count * m_channelCount);
        std::memcpy(frames, m_samples.data() + m_position, sampleCount * sizeof(float));
        // The cursor counts samples, not frames, so it moves by count times the channel count.
        m_position += sampleCount;
        return count;
    }

private:
    std::vector<float> m_samples;
    int m_sampleRate;
    int m_channelCount;
    size_t m_position = 0;
};

} // namespace mirelo
