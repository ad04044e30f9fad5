#include "Audio/DovanPCM16AudioConverter.h"

#include "Audio/DeferredAudioLibraries.h"
#include "Support/Log.h"

#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <speex/speex_resampler.h>

namespace mirelo {

namespace {
// Quality 4 already keeps the alias below one 16-bit step, at well over a thousand times
// real time.
constexpr int resamplerQuality = 4;

constexpr double lowest16 = std::numeric_limits<qint16>::min();
constexpr double highest16 = std::numeric_limits<qint16>::max();

// A resampled value as a 16-bit sample, rounded and clipped; a NaN is silence.
qint16 pcm16Sample(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    return static_cast<qint16>(std::clamp(std::nearbyint(double(value)), lowest16, highest16));
}
} // namespace

struct DovanPCM16AudioConverter::Resampler {
    SpeexResamplerState* state = nullptr;
    ~Resampler() { speex_resampler_destroy(state); }

    static std::unique_ptr<Resampler> make(const AudioFormat& input, const AudioFormat& target) {
        if (!input.isValid() || !std::isfinite(input.sampleRate) ||
            input.sampleRate > std::numeric_limits<spx_uint32_t>::max()) {
            return nullptr;
        }
        const auto inputRate = static_cast<spx_uint32_t>(std::lround(input.sampleRate));
        if (inputRate == 0) {
            return nullptr;
        }
        if (const auto problem = speexDspLibrary().problem()) {
            static std::once_flag reported;
            std::call_once(reported, [&] {
                logLine(QStringLiteral("⚠️ Audio converter unavailable: ") + *problem);
            });
            return nullptr;
        }
        int error = RESAMPLER_ERR_SUCCESS;
        SpeexResamplerState* state = speex_resampler_init(
            1, inputRate, static_cast<spx_uint32_t>(target.sampleRate), resamplerQuality, &error);
        if (state == nullptr || error != RESAMPLER_ERR_SUCCESS) {
            // The library's destroy does not take a null state.
            if (state != nullptr) {
                speex_resampler_destroy(state);
            }
            return nullptr;
        }
        // Output starts with the first input sample instead of the filter's delay.
        speex_resampler_skip_zeros(state);
        auto resampler = std::make_unique<Resampler>();
        resampler->state = state;
        return resampler;
    }
};

std::optional<PlatformError> DovanPCM16AudioConverter::unavailableError() {
    if (const auto problem = speexDspLibrary().problem()) {
        return PlatformError(QStringLiteral("MireloAudioConverter"), -1, *problem);
    }
    return std::nullopt;
}

DovanPCM16AudioConverter::DovanPCM16AudioConverter() = default;
DovanPCM16AudioConverter::~DovanPCM16AudioConverter() = default;

quint32 DovanPCM16AudioConverter::outputCapacityFrames(double inputSampleRate, quint32 inputFrameLength) {
    // Held to the 32-bit range whatever the rate (the resampler refuses rates that are not usable).
    constexpr quint32 largest = std::numeric_limits<quint32>::max() - 32;
    const double frames = std::ceil(16000.0 / inputSampleRate * inputFrameLength);
    if (!(frames > 0)) {
        return 32;
    }
    return (frames < largest ? static_cast<quint32>(frames) : largest) + 32;
}

std::optional<QByteArray> DovanPCM16AudioConverter::convertToPCM16Data(const AudioPCMBuffer& buffer) {
    if (!m_currentInputFormat || *m_currentInputFormat != buffer.format) {
        m_audioConverter = Resampler::make(buffer.format, m_targetAudioFormat);
        m_currentInputFormat = buffer.format;
    }
    if (!m_audioConverter || buffer.floatData == nullptr || buffer.frameLength == 0) {
        return std::nullopt;
    }

    const quint32 frames = buffer.frameLength;
    const int channels = buffer.format.channelCount;
    if (m_monoSamples.size() < frames) {
        m_monoSamples.resize(frames);
    }
    // Clipped before the resampler: an infinity or a NaN inside its filter would stay in its
    // state for the rest of the session. A sample that is not a finite number counts as silence.
    const double scale = 32768.0 / channels;
    for (quint32 frame = 0; frame < frames; ++frame) {
        double sum = 0;
        for (int channel = 0; channel < channels; ++channel) {
            const float sample = buffer.sample(frame, channel);
            sum += std::isfinite(sample) ? sample : 0.0f;
        }
        m_monoSamples[frame] = static_cast<float>(std::clamp(sum * scale, lowest16, highest16));
    }

    const quint32 capacity = outputCapacityFrames(buffer.format.sampleRate, frames);
    if (m_resampled.size() < capacity) {
        m_resampled.resize(capacity);
    }
    spx_uint32_t consumed = frames;
    spx_uint32_t produced = capacity;
    if (speex_resampler_process_float(m_audioConverter->state, 0, m_monoSamples.data(), &consumed,
                                      m_resampled.data(), &produced) != RESAMPLER_ERR_SUCCESS ||
        produced == 0) {
        return std::nullopt;
    }

    QByteArray bytes(static_cast<qsizetype>(produced) * 2, Qt::Uninitialized);
    auto* out = reinterpret_cast<uchar*>(bytes.data());
    for (spx_uint32_t i = 0; i < produced; ++i) {
        qToLittleEndian(pcm16Sample(m_resampled[i]), out + 2 * i);
    }
    return bytes;
}

} // namespace mirelo
