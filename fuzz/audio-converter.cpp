// The converter to 16 kHz PCM16 fed buffers of odd formats (rates of any value, any channel
// count) holding any float values: every output is whole samples within the capacity of
// its buffer, and input that is only silence or not numbers at all gives only silence. The
// WAV container takes any header values.

#include "Audio/DovanPCM16AudioConverter.h"
#include "Audio/WAVFile.h"
#include "FuzzInput.h"

#include <QtEndian>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

using namespace mirelo;
using mirelo::fuzz::FuzzInput;

namespace {

// Besides the common rates, this holds fractions, zero, a negative value, values past 32 bits,
// NaN, infinity and a tiny value.
constexpr std::array<double, 20> kRates{8000,
                                        11025,
                                        16000,
                                        22050,
                                        44100,
                                        48000,
                                        96000,
                                        192000,
                                        1,
                                        0.5,
                                        0.49,
                                        7,
                                        4294967295.0,
                                        4294967296.0,
                                        1e9,
                                        -1,
                                        0,
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        1e-300};

// Choices 0–223 pick from kRates by modulo, and 224–255 read 8 raw bytes as a double. Channel
// choices 0–239 give -1 to 8 (0 → -1, 239 → 8), and 240–255 give a raw int32.
AudioFormat takeFormat(FuzzInput& input) {
    const auto rateChoice = input.take<uint8_t>();
    const double rate = rateChoice < 224 ? kRates[rateChoice % kRates.size()] : input.take<double>();
    const auto channelChoice = input.take<uint8_t>();
    const int channels = channelChoice < 240 ? int(channelChoice % 10) - 1 : input.take<int32_t>();
    return {rate, channels};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    // The WAV header values are read once and used unchanged for every buffer.
    const auto wavRate = input.take<int32_t>();
    const auto wavChannels = input.take<int32_t>();
    const auto wavBits = input.take<int32_t>();
    DovanPCM16AudioConverter converter;
    AudioFormat format = takeFormat(input);
    bool silentSinceBuilt = true;
    std::optional<AudioFormat> builtFor;
    // At most 16 buffers; the loop stops as soon as the input runs out.
    for (int buffers = 0; buffers < 16 && input.remaining() > 0; ++buffers) {
        // Choice bytes that are multiples of 4, a quarter of them, switch the format before this
        // buffer.
        if (input.take<uint8_t>() % 4 == 0) {
            format = takeFormat(input);
        }
        // The samples of the buffer's frames, as many as the input still holds.
        const auto requestedFrames = quint32(input.take<uint16_t>() % 2048);
        // A zero or negative channel count gives no samples, but the requested frame count is
        // still passed on.
        const size_t channels = format.channelCount > 0 ? size_t(format.channelCount) : 0;
        const size_t available = input.remaining() / sizeof(float);
        // Caps frames at the whole frames the input still holds: with 2 channels and 10 bytes
        // left, that is 2 floats, so 1 frame.
        const quint32 frames = channels == 0
                                   ? requestedFrames
                                   : std::min<quint32>(requestedFrames, quint32(available / channels));
        std::vector<float> samples(size_t(frames) * channels);
        const QByteArrayView bytes = input.takeBytes(samples.size() * sizeof(float));
        if (!bytes.isEmpty()) {
            std::memcpy(samples.data(), bytes.data(), size_t(bytes.size()));
        }

        // A new format restarts the silence tracking, so only samples given in the current format
        // decide the check.
        if (builtFor != format) {
            builtFor = format;
            silentSinceBuilt = true;
        }
        for (const float sample : samples) {
            // NaN and infinities count as silence alongside zeros.
            silentSinceBuilt = silentSinceBuilt && (sample == 0 || !std::isfinite(sample));
        }

        const auto pcm = converter.convertToPCM16Data(AudioPCMBuffer{format, samples.data(), frames});
        // No output is accepted for any input; only a produced result is checked.
        if (!pcm) {
            continue;
        }
        // A non-empty, even byte count means whole 16-bit samples.
        FUZZ_CHECK(!pcm->isEmpty() && pcm->size() % 2 == 0);
        FUZZ_CHECK(quint64(pcm->size() / 2) <=
                   DovanPCM16AudioConverter::outputCapacityFrames(format.sampleRate, frames));
        if (silentSinceBuilt) {
            // Reads each output sample little-endian; all of them must be zero.
            for (qsizetype i = 0; i < pcm->size(); i += 2) {
                FUZZ_CHECK(qFromLittleEndian<qint16>(pcm->constData() + i) == 0);
            }
        }
        // For any header values, the container must be exactly a 44-byte header followed by the
        // PCM bytes unchanged.
        const QByteArray wav = makeWAVFileData(*pcm, wavRate, wavChannels, wavBits);
        FUZZ_CHECK(wav.size() == 44 + pcm->size() && wav.endsWith(*pcm));
    }
    return 0;
}
