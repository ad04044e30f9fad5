// The bytes of a spoken reply given to the player's decoder: any bytes are refused or
// decode; reads give whole requests until the end and nothing after it, and a rewind starts
// the same sound again.

#include "Audio/Mp3Decoder.h"
#include "FuzzInput.h"
#include "Support/PlatformError.h"

#include <cstring>
#include <optional>
#include <vector>

using namespace mirelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<Mp3Decoder> decoder;
    try {
        decoder.emplace(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    } catch (const PlatformError&) {
        return 0;
    }
    FUZZ_CHECK(decoder->sampleRate() > 0);
    FUZZ_CHECK(decoder->channelCount() == 1 || decoder->channelCount() == 2);

    constexpr qsizetype frames = 1000;
    const auto channels = size_t(decoder->channelCount());
    std::vector<float> first(frames * channels);
    std::vector<float> block(frames * channels);
    const qsizetype firstCount = decoder->read(first.data(), frames);
    FUZZ_CHECK(firstCount >= 0 && firstCount <= frames);
    qsizetype count = firstCount;
    // Bounded: a few seconds of sound is plenty to follow the reads.
    for (int reads = 0; count == frames && reads < 500; ++reads) {
        count = decoder->read(block.data(), frames);
        FUZZ_CHECK(count >= 0 && count <= frames);
    }
    if (count < frames) {
        FUZZ_CHECK(decoder->read(block.data(), frames) == 0);
    }

    decoder->rewind();
    FUZZ_CHECK(decoder->read(block.data(), frames) == firstCount);
    FUZZ_CHECK(std::memcmp(block.data(), first.data(), size_t(firstCount) * channels * sizeof(float)) == 0);
    return 0;
}
