#pragma once

// The whole of a PcmSource at once, for checks on what a decoder gives.

#include "Audio/PcmSource.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace mirelo::test {

inline std::vector<float> readAll(PcmSource& source) {
    std::vector<float> samples;
    std::vector<float> chunk(static_cast<size_t>(4096 * source.channelCount()));
    while (const qsizetype frames = source.read(chunk.data(), 4096)) {
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + frames * source.channelCount());
    }
    return samples;
}

inline float peakOf(const std::vector<float>& samples) {
    float peak = 0;
    for (const float sample : samples) {
        peak = std::max(peak, std::fabs(sample));
    }
    return peak;
}

} // namespace mirelo::test
