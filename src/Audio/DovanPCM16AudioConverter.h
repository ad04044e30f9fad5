#pragma once

// Turns captured buffers into the audio both network transcription back ends and the
// on-device recogniser want: 16 kHz, mono, signed 16-bit little-endian. Channels are mixed
// down to mono, then a streaming resampler (libspeexdsp) carries its state from buffer to
// buffer; it is rebuilt only when the input format changes. One converter per session.
// Threading: convertToPCM16Data() is called from one thread at a time (the capture thread,
// or the recogniser's own); construction and destruction while no conversion runs.
//
// makeWAVFileData() (WAVFile.h) wraps such samples in a WAV container.

#include "Audio/AudioFormat.h"
#include "Audio/AudioPCMBuffer.h"
#include "Support/PlatformError.h"

#include <QByteArray>
#include <memory>
#include <optional>
#include <vector>

namespace mirelo {

class DovanPCM16AudioConverter {
public:
    DovanPCM16AudioConverter();
    ~DovanPCM16AudioConverter();
    DovanPCM16AudioConverter(const DovanPCM16AudioConverter&) = delete;
    DovanPCM16AudioConverter& operator=(const DovanPCM16AudioConverter&) = delete;

    // Why no converter can be made (its library missing), naming what is missing; nothing
    // when one can.
    static std::optional<PlatformError> unavailableError();

    const AudioFormat& targetAudioFormat() const { return m_targetAudioFormat; }
    // The input format the current resampler was built for; nothing before the first buffer.
    const std::optional<AudioFormat>& currentInputFormat() const { return m_currentInputFormat; }
    // False before the first buffer and while the current input format cannot be converted.
    bool hasAudioConverter() const { return m_audioConverter != nullptr; }

    // The buffer's samples as raw PCM16 bytes; nothing when nothing usable came out
    // (a format that cannot be converted, no samples, or no output frames yet).
    std::optional<QByteArray> convertToPCM16Data(const AudioPCMBuffer& buffer);

    // Room for the output of one input buffer: ceil(16000 / input rate × frames) + 32.
    static quint32 outputCapacityFrames(double inputSampleRate, quint32 inputFrameLength);

private:
    struct Resampler;

    const AudioFormat m_targetAudioFormat{16000.0, 1};
    std::unique_ptr<Resampler> m_audioConverter;
    std::optional<AudioFormat> m_currentInputFormat;
    // Reused from buffer to buffer; they grow only when a longer buffer arrives.
    std::vector<float> m_monoSamples;
    std::vector<float> m_resampled;
};

} // namespace mirelo
