/*
 * Scales a 32-bit image to a new size by area averaging, one output row at a time.
 * weightsForAxis() computes, once per axis, which run of source pixels each output index covers
 * and how much each counts, in 1/256ths. The row weights blend the source rows into one row as
 * wide as the source, and the column weights then blend that row into the output row. Colour is
 * accumulated two channels per 32-bit word: bytes 0 and 2 in one sum, and bytes 1 and 3, shifted
 * down, in another.
 */
#include "Platform/Linux/AreaAverageScaling.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace mirelo {

namespace {

// Weights are in 1/256ths and sum to exactly 256 per output pixel, so that two colour
// channels share one 32-bit accumulator (16 bits each, at most 255 x 256) and a flat
// colour comes out unchanged.
constexpr int weightOne = 256;

// One output pixel's source run along an axis: the pixels first to first + count - 1, whose
// weights start at offset.
struct Taps {
    int first = 0;
    int count = 0;
    int offset = 0; // into AxisWeights::weights
};

struct AxisWeights {
    std::vector<Taps> taps;
    std::vector<uint32_t> weights;
};

// For sourceLength 3 and targetLength 2, the scale is 1.5. Output 0 covers [0, 1.5), which gives
// taps 0 and 1 with weights 171 and 85. Output 1 covers [1.5, 3), which gives taps 1 and 2 with
// weights 85 and 171. When enlarging, each output usually falls inside one source pixel, and that
// pixel gets all 256.
AxisWeights weightsForAxis(int sourceLength, int targetLength) {
    AxisWeights axis;
    axis.taps.resize(targetLength);
    const double scale = double(sourceLength) / targetLength;
    for (int i = 0; i < targetLength; ++i) {
        const double begin = i * scale;
        const double end = std::min(double(sourceLength), (i + 1) * scale);
        // Clamping keeps first within the source, and max(first, ...) leaves every output at least
        // one tap.
        const int first = std::min(sourceLength - 1, int(std::floor(begin)));
        const int last = std::max(first, std::min(sourceLength - 1, int(std::ceil(end)) - 1));
        Taps& taps = axis.taps[i];
        taps.first = first;
        taps.count = last - first + 1;
        taps.offset = int(axis.weights.size());
        int sum = 0;
        int largest = 0;
        for (int j = first; j <= last; ++j) {
            const double covered = std::min(end, j + 1.0) - std::max(begin, double(j));
            const int weight = int(std::lround(std::max(0.0, covered) / (end - begin) * weightOne));
            axis.weights.push_back(uint32_t(weight));
            sum += weight;
            // Strict > keeps the first of equal weights. For 3 source pixels onto 1 output, the
            // weights round to 85, 85, 85 (sum 255), and the first becomes 86.
            if (weight > int(axis.weights[taps.offset + largest])) {
                largest = j - first;
            }
        }
        // Rounding goes to the heaviest tap so the weights add up exactly.
        axis.weights[taps.offset + largest] =
            uint32_t(int(axis.weights[taps.offset + largest]) + weightOne - sum);
    }
    return axis;
}

// Masks bytes 0 and 2. Each lane then holds a sum of at most 255 x 256, which fits in its 16 bits.
constexpr uint32_t evenChannels = 0x00FF00FFu;
constexpr uint32_t rounding = 0x00800080u;

inline uint32_t packPixel(uint32_t evenSum, uint32_t oddSum) {
    // Adding 128 per lane and dropping 8 bits divides by 256 with rounding. The odd sums already
    // hold their results in bytes 1 and 3, so they are only masked. Alpha is forced to 0xFF.
    return (((evenSum + rounding) >> 8) & evenChannels) | ((oddSum + rounding) & ~evenChannels) | 0xFF000000u;
}

} // namespace

QImage scaledByAreaAverage(const QImage& source, QSize size) {
    // A null image, an empty target or any depth other than 32 gives a null result. The 32-bit
    // check is what makes the scan-line casts below valid.
    if (source.isNull() || size.isEmpty() || source.depth() != 32) {
        return {};
    }
    const int sourceWidth = source.width();
    const AxisWeights columns = weightsForAxis(sourceWidth, size.width());
    const AxisWeights rows = weightsForAxis(source.height(), size.height());

    QImage result(size, QImage::Format_RGB32);
    // These buffers are reused for every output row, so they must be cleared at the start of each
    // row.
    std::vector<uint32_t> evenSums(sourceWidth);
    std::vector<uint32_t> oddSums(sourceWidth);
    std::vector<uint32_t> blendedRow(sourceWidth);

    for (int y = 0; y < size.height(); ++y) {
        // Rows first, into one source-wide row that stays in cache, then columns.
        const Taps& rowTaps = rows.taps[y];
        std::fill(evenSums.begin(), evenSums.end(), 0u);
        std::fill(oddSums.begin(), oddSums.end(), 0u);
        for (int k = 0; k < rowTaps.count; ++k) {
            const uint32_t weight = rows.weights[rowTaps.offset + k];
            // Every tap index lies within 0 to height - 1 by construction in weightsForAxis().
            const auto* line = reinterpret_cast<const uint32_t*>(source.constScanLine(rowTaps.first + k));
            for (int x = 0; x < sourceWidth; ++x) {
                const uint32_t pixel = line[x];
                evenSums[x] += (pixel & evenChannels) * weight;
                oddSums[x] += ((pixel >> 8) & evenChannels) * weight;
            }
        }
        for (int x = 0; x < sourceWidth; ++x) {
            // The blended row is rounded back to 8 bits per channel before the column pass, so
            // each channel is rounded twice.
            blendedRow[x] = packPixel(evenSums[x], oddSums[x]);
        }

        auto* out = reinterpret_cast<uint32_t*>(result.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const Taps& taps = columns.taps[x];
            const uint32_t* weights = columns.weights.data() + taps.offset;
            const uint32_t* pixels = blendedRow.data() + taps.first;
            uint32_t evenSum = 0;
            uint32_t oddSum = 0;
            for (int k = 0; k < taps.count; ++k) {
                evenSum += (pixels[k] & evenChannels) * weights[k];
                oddSum += ((pixels[k] >> 8) & evenChannels) * weights[k];
            }
            out[x] = packPixel(evenSum, oddSum);
        }
    }
    return result;
}

} // namespace mirelo
