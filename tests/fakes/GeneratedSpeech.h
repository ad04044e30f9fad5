#pragma once

// Speech made by espeak-ng for tests and benchmarks: the samples of one spoken text as
// float32 mono at espeak-ng's own rate (22050 Hz), handed out in microphone-sized buffers.

#include "Audio/AudioPCMBuffer.h"

#include <QFile>
#include <QMetaType>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <functional>
#include <optional>
#include <vector>

namespace mirelo::testing {

struct GeneratedSpeech {
    AudioFormat format;
    std::vector<float> samples;

    // `text` spoken by `voice`; nothing when espeak-ng is missing or fails.
    static std::optional<GeneratedSpeech> make(const QString& text,
                                               const QString& voice = QStringLiteral("en-us")) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("speech.wav"));
        QProcess espeak;
        espeak.start(QStringLiteral("espeak-ng"),
                     {QStringLiteral("-v"), voice, QStringLiteral("-w"), path, text});
        if (!espeak.waitForFinished(30000) || espeak.exitStatus() != QProcess::NormalExit ||
            espeak.exitCode() != 0) {
            return std::nullopt;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        return fromWAV(file.readAll());
    }

    // A 16-bit PCM WAV file's first channel.
    static std::optional<GeneratedSpeech> fromWAV(const QByteArray& wav) {
        if (wav.size() < 44 || !wav.startsWith("RIFF") || wav.mid(8, 4) != "WAVE") {
            return std::nullopt;
        }
        const auto* bytes = reinterpret_cast<const uchar*>(wav.constData());
        GeneratedSpeech speech;
        int channels = 0;
        qsizetype position = 12;
        while (position + 8 <= wav.size()) {
            const QByteArray id = wav.mid(position, 4);
            const auto size = static_cast<qsizetype>(qFromLittleEndian<quint32>(bytes + position + 4));
            const qsizetype body = position + 8;
            if (id == "fmt " && size >= 16 && body + 16 <= wav.size()) {
                channels = qFromLittleEndian<quint16>(bytes + body + 2);
                speech.format = {double(qFromLittleEndian<quint32>(bytes + body + 4)), 1};
                if (qFromLittleEndian<quint16>(bytes + body + 14) != 16) {
                    return std::nullopt;
                }
            } else if (id == "data" && channels > 0) {
                const qsizetype end = std::min(wav.size(), body + size);
                for (qsizetype at = body; at + 2 * channels <= end; at += 2 * channels) {
                    speech.samples.push_back(qFromLittleEndian<qint16>(bytes + at) / 32768.0f);
                }
                return speech;
            }
            position = body + size + (size % 2);
        }
        return std::nullopt;
    }

    // The same speech at another rate and channel count (linear interpolation; every channel
    // carries the same signal), as another microphone would deliver it.
    GeneratedSpeech resampled(const AudioFormat& target) const {
        GeneratedSpeech result{target, {}};
        const double step = format.sampleRate / target.sampleRate;
        const auto frames = static_cast<size_t>(samples.size() / step);
        result.samples.reserve(frames * target.channelCount);
        for (size_t frame = 0; frame < frames; ++frame) {
            const double at = frame * step;
            const auto index = static_cast<size_t>(at);
            const float next = index + 1 < samples.size() ? samples[index + 1] : samples[index];
            const auto value = static_cast<float>(samples[index] + (next - samples[index]) * (at - index));
            result.samples.insert(result.samples.end(), target.channelCount, value);
        }
        return result;
    }

    // Hands the samples to `deliver` in buffers of `frames`, as the microphone would.
    void forEachBuffer(quint32 frames, const std::function<void(const AudioPCMBuffer&)>& deliver) const {
        const size_t total = samples.size() / format.channelCount;
        for (size_t first = 0; first < total; first += frames) {
            const auto count = static_cast<quint32>(std::min<size_t>(frames, total - first));
            deliver(AudioPCMBuffer{format, samples.data() + first * format.channelCount, count});
        }
    }
};

} // namespace mirelo::testing

Q_DECLARE_METATYPE(mirelo::AudioFormat)
