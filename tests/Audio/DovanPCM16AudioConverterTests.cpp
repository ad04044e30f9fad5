/*
 * Exercises a converter that turns interleaved float buffers of any rate and channel count into
 * little-endian 16-bit mono samples at 16 kHz, judged by the output it gives. Helpers build
 * interleaved frames from a per-frame signal, feed consecutive 1024-frame buffers through one
 * converter so its resampler state carries between calls, and decode the returned bytes. The
 * checks cover the output capacity, rebuilding when the input format changes, the channel mixdown,
 * how non-finite and out-of-range samples are held, the cut of tones above 8 kHz, and buffers that
 * give nothing.
 */
#include "Audio/DovanPCM16AudioConverter.h"

#include <QTest>
#include <QtEndian>
#include <cmath>
#include <limits>
#include <numbers>

using namespace mirelo;

namespace {

// `frames` frames of `channels` channels, each channel given by `signal(frameIndex, channel)`.
template <typename Signal>
std::vector<float> makeFrames(quint32 frames, int channels, quint64 firstFrame, Signal signal) {
    // Interleaved layout: frame f, channel c sits at f * channels + c. The size_t cast keeps
    // frames * channels from overflowing 32 bits.
    std::vector<float> samples(static_cast<size_t>(frames) * channels);
    for (quint32 f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            // Adding firstFrame makes the signal continue across buffers, so buffer b starts at
            // frame b * 1024 and a sine keeps its phase.
            samples[static_cast<size_t>(f) * channels + c] = signal(firstFrame + f, c);
        }
    }
    return samples;
}

std::vector<qint16> decode(const QByteArray& bytes) {
    // Two bytes per sample; an odd trailing byte is dropped by the integer division.
    std::vector<qint16> samples(static_cast<size_t>(bytes.size() / 2));
    for (size_t i = 0; i < samples.size(); ++i) {
        // Reads each sample as little-endian, the byte order the converter writes.
        samples[i] = qFromLittleEndian<qint16>(bytes.constData() + 2 * i);
    }
    return samples;
}

// Feeds `buffers` consecutive 1024-frame buffers of `signal` and returns every output sample.
template <typename Signal>
std::vector<qint16> convertStream(DovanPCM16AudioConverter& converter, AudioFormat format, int buffers,
                                  Signal signal) {
    std::vector<qint16> output;
    for (int b = 0; b < buffers; ++b) {
        const auto frames = makeFrames(1024, format.channelCount, quint64(b) * 1024, signal);
        // A buffer that gives no bytes (nullopt) adds nothing, so output.size() counts only what
        // the converter released.
        if (const auto bytes = converter.convertToPCM16Data(AudioPCMBuffer{format, frames.data(), 1024})) {
            const auto decoded = decode(*bytes);
            output.insert(output.end(), decoded.begin(), decoded.end());
        }
    }
    return output;
}

// from must be below samples.size(). The mean is taken over the samples from that index on, which
// lets callers skip the filter's start-up.
double rms(const std::vector<qint16>& samples, size_t from) {
    double sum = 0;
    for (size_t i = from; i < samples.size(); ++i) {
        sum += double(samples[i]) * samples[i];
    }
    return std::sqrt(sum / double(samples.size() - from));
}

// Every sample is `value`. A converter that gives nothing returns -1, so a missing result is told
// apart from an empty one.
qsizetype outputSize(DovanPCM16AudioConverter& converter, AudioFormat format, float value = 0.1f) {
    const std::vector<float> frames(1024 * static_cast<size_t>(format.channelCount), value);
    const auto bytes = converter.convertToPCM16Data(AudioPCMBuffer{format, frames.data(), 1024});
    return bytes ? bytes->size() : -1;
}

} // namespace

class DovanPCM16AudioConverterTests : public QObject {
    Q_OBJECT

private slots:
    // The rows agree with ceil(frames × 16000 / inputRate) + 32. For example, 1024 × 16000 / 48000
    // ≈ 341.3 rounds up to 342, plus 32 gives 374; 44.1 kHz gives 371.5 → 372 + 32 = 404; 16 kHz
    // gives 1024 + 32 = 1056.
    void outputCapacityCoversOneBuffer_data() {
        QTest::addColumn<double>("inputRate");
        QTest::addColumn<quint32>("frames");
        QTest::addColumn<quint32>("expected");
        QTest::newRow("48 kHz") << 48000.0 << 1024u << 374u;
        QTest::newRow("44.1 kHz") << 44100.0 << 1024u << 404u;
        QTest::newRow("16 kHz") << 16000.0 << 1024u << 1056u;
        // Rates no resampler is built for still give a capacity within 32 bits.
        QTest::newRow("beyond 32 bits") << 0.5 << 4294967295u << 4294967295u;
        // A negative or NaN rate adds no frames and leaves only the 32.
        QTest::newRow("negative rate") << -48000.0 << 1024u << 32u;
        QTest::newRow("NaN rate") << qQNaN() << 1024u << 32u;
    }
    void outputCapacityCoversOneBuffer() {
        QFETCH(double, inputRate);
        QFETCH(quint32, frames);
        QFETCH(quint32, expected);
        QCOMPARE(DovanPCM16AudioConverter::outputCapacityFrames(inputRate, frames), expected);
    }

    void resamplerStateCarriesAcrossBuffers_data() {
        QTest::addColumn<double>("inputRate");
        QTest::newRow("48 kHz") << 48000.0;
        QTest::newRow("44.1 kHz") << 44100.0;
        QTest::newRow("16 kHz") << 16000.0;
    }
    void resamplerStateCarriesAcrossBuffers() {
        // One rebuilt resampler per buffer would restart its filter every time and lose
        // samples at each buffer edge; a kept one yields the whole stream.
        QFETCH(double, inputRate);
        DovanPCM16AudioConverter converter;
        const AudioFormat format{inputRate, 1};
        const int buffers = 100;
        const auto output = convertStream(converter, format, buffers, [](quint64, int) { return 0.1f; });
        // 100 buffers of 1024 frames at 48 kHz give 102400 × 16000 / 48000 ≈ 34133 output samples.
        // The tolerance of 64 leaves room for the filter's delay.
        const double expected = buffers * 1024 * 16000.0 / inputRate;
        QVERIFY2(
            std::abs(double(output.size()) - expected) < 64,
            qPrintable(QStringLiteral("%1 samples, expected about %2").arg(output.size()).arg(expected)));
        // After the stream the converter exists and remembers the format it was built for.
        QVERIFY(converter.hasAudioConverter());
        QCOMPARE(*converter.currentInputFormat(), format);
    }

    // A fresh converter's first buffer yields fewer bytes than later ones, because the filter
    // holds samples back while it starts. That shortfall is what marks a rebuild here.
    void formatChangeRebuildsTheConverter() {
        const AudioFormat mono{48000, 1};
        const AudioFormat stereo{48000, 2};
        DovanPCM16AudioConverter fresh;
        const qsizetype firstBufferSize = outputSize(fresh, mono);
        const qsizetype steadySize = outputSize(fresh, mono);
        QVERIFY(firstBufferSize < steadySize);

        DovanPCM16AudioConverter converter;
        outputSize(converter, mono);
        QCOMPARE(outputSize(converter, mono), steadySize);
        // Stereo gives the first-buffer size again, so the converter was rebuilt. The steady size
        // is the same for mono and stereo because both become one output channel.
        QCOMPARE(outputSize(converter, stereo), firstBufferSize);
        QCOMPARE(*converter.currentInputFormat(), stereo);
        QCOMPARE(outputSize(converter, stereo), steadySize);
        // Only the last format is remembered: going back builds again.
        QCOMPARE(outputSize(converter, mono), firstBufferSize);
    }

    void channelsAreMixedDownBeforeResampling_data() {
        QTest::addColumn<int>("channels");
        QTest::addColumn<float>("left");
        QTest::addColumn<float>("right");
        QTest::addColumn<int>("expected");
        // Each expected value is the channel mean times 32768: 0.5 → 16384, (0.5 + 0) / 2 = 0.25 →
        // 8192, and (0.5 − 0.5) / 2 → 0.
        QTest::newRow("mono") << 1 << 0.5f << 0.0f << 16384;
        QTest::newRow("stereo, same") << 2 << 0.5f << 0.5f << 16384;
        QTest::newRow("stereo, opposite") << 2 << 0.5f << -0.5f << 0;
        QTest::newRow("stereo, one side") << 2 << 0.5f << 0.0f << 8192;
        // 1.5 and -1.5 are held to full scale, the 16-bit limits 32767 and -32768.
        QTest::newRow("mono, clipped") << 1 << 1.5f << 0.0f << 32767;
        QTest::newRow("mono, clipped negative") << 1 << -1.5f << 0.0f << -32768;
    }
    void channelsAreMixedDownBeforeResampling() {
        QFETCH(int, channels);
        QFETCH(float, left);
        QFETCH(float, right);
        QFETCH(int, expected);
        DovanPCM16AudioConverter converter;
        const auto output = convertStream(converter, AudioFormat{48000, channels}, 10,
                                          [&](quint64, int channel) { return channel == 0 ? left : right; });
        // Past the filter's start-up, a constant input gives that constant.
        for (size_t i = 200; i < output.size(); ++i) {
            // Each sample may lie up to 2 away from the target, to allow for filter ripple.
            QVERIFY2(std::abs(output[i] - expected) <= 2,
                     qPrintable(QStringLiteral("sample %1 is %2").arg(i).arg(output[i])));
        }
    }

    // A sample that is not a finite number is silence and one beyond full scale is full
    // scale, and neither disturbs what comes after it.
    void samplesOutsideTheRangeAreHeldToIt_data() {
        QTest::addColumn<float>("odd");
        QTest::addColumn<float>("equivalent");
        const float infinity = std::numeric_limits<float>::infinity();
        // Each non-finite row must match a silent sample.
        QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << 0.0f;
        QTest::newRow("infinity") << infinity << 0.0f;
        QTest::newRow("negative infinity") << -infinity << 0.0f;
        // Huge values must match full scale of the same sign.
        QTest::newRow("huge") << 1e30f << 1.0f;
        QTest::newRow("huge negative") << -1e30f << -1.0f;
        QTest::newRow("largest float in both channels") << std::numeric_limits<float>::max() << 1.0f;
    }
    void samplesOutsideTheRangeAreHeldToIt() {
        QFETCH(float, odd);
        QFETCH(float, equivalent);
        const auto signalWith = [](float replacement) {
            return [replacement](quint64 frame, int) {
                // Frame 5 of every 97 carries the odd value. The rest is a 0.3-amplitude 440 Hz
                // tone at 48 kHz, the same in both channels.
                return frame % 97 == 5
                           ? replacement
                           : float(0.3 * std::sin(2 * std::numbers::pi * 440 * double(frame) / 48000));
            };
        };
        // Two separate converters, so neither sees the other's state. Identical output means the
        // odd sample was replaced by its equivalent before any filtering.
        DovanPCM16AudioConverter oddConverter;
        DovanPCM16AudioConverter equivalentConverter;
        const AudioFormat stereo{48000, 2};
        const auto withOdd = convertStream(oddConverter, stereo, 8, signalWith(odd));
        const auto withEquivalent = convertStream(equivalentConverter, stereo, 8, signalWith(equivalent));
        QCOMPARE(withOdd.size(), withEquivalent.size());
        // The tone's RMS would be about 0.3 × 32768 / √2 ≈ 6951, so more than 1000 over the last
        // 300 samples shows that no odd sample left the output stuck at silence.
        QVERIFY(withOdd == withEquivalent);
        // The tone is still there at the end.
        QVERIFY(rms(withOdd, withOdd.size() - 300) > 1000);
    }

    void tonesBelowTheNewNyquistPassAndAboveAreRejected_data() {
        QTest::addColumn<double>("frequency");
        QTest::addColumn<double>("minimumRms");
        QTest::addColumn<double>("maximumRms");
        // A sine of amplitude 0.5 has RMS 0.5 × 32768 / √2 ≈ 11585 in 16-bit units. The 1 kHz row
        // allows ±2% around that.
        const double passedRms = 0.5 * 32768 / std::numbers::sqrt2;
        QTest::newRow("1 kHz passes") << 1000.0 << passedRms * 0.98 << passedRms * 1.02;
        // 10 kHz and 20 kHz lie above 8 kHz, half the 16 kHz output rate, and must come out nearly
        // silent.
        QTest::newRow("10 kHz is rejected") << 10000.0 << 0.0 << 1.0;
        QTest::newRow("20 kHz is rejected") << 20000.0 << 0.0 << 1.0;
    }
    void tonesBelowTheNewNyquistPassAndAboveAreRejected() {
        QFETCH(double, frequency);
        QFETCH(double, minimumRms);
        QFETCH(double, maximumRms);
        DovanPCM16AudioConverter converter;
        // 47 buffers are 48128 frames, about one second at 48 kHz.
        const auto output = convertStream(converter, AudioFormat{48000, 2}, 47, [&](quint64 frame, int) {
            return float(0.5 * std::sin(2 * std::numbers::pi * frequency * double(frame) / 48000.0));
        });
        // Starting at sample 200 leaves out the filter's start-up.
        const double measured = rms(output, 200);
        QVERIFY2(measured >= minimumRms && measured <= maximumRms, qPrintable(QString::number(measured)));
    }

    void buffersWithoutOutputGiveNothing_data() {
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<quint32>("frames");
        QTest::addColumn<bool>("withSamples");
        QTest::addColumn<bool>("convertible");
        // Even zero frames builds the converter, so convertible is true.
        QTest::newRow("zero frames") << 48000.0 << 1 << 0u << true << true;
        // A single frame is held by the filter and gives no output yet.
        QTest::newRow("one frame, nothing out yet") << 48000.0 << 1 << 1u << true << true;
        // A null sample pointer with a usable format still builds the converter but converts
        // nothing.
        QTest::newRow("no float samples") << 48000.0 << 1 << 1024u << false << true;
        // With no channels, no rate, or a rate the resampler rejects, no converter is built at
        // all.
        QTest::newRow("no channels") << 48000.0 << 0 << 1024u << true << false;
        QTest::newRow("no sample rate") << 0.0 << 1 << 1024u << true << false;
        QTest::newRow("a rate the resampler refuses") << 4294967295.0 << 1 << 1024u << true << false;
    }
    void buffersWithoutOutputGiveNothing() {
        QFETCH(double, rate);
        QFETCH(int, channels);
        QFETCH(quint32, frames);
        QFETCH(bool, withSamples);
        QFETCH(bool, convertible);
        DovanPCM16AudioConverter converter;
        // 4096 floats cover every row's frames × channels, which is at most 1024 × 1.
        const std::vector<float> samples(4096, 0.25f);
        const AudioPCMBuffer buffer{AudioFormat{rate, channels}, withSamples ? samples.data() : nullptr,
                                    frames};
        // The same buffer is converted twice, so the first empty call must leave nothing that
        // makes the second give output.
        QCOMPARE(converter.convertToPCM16Data(buffer), std::nullopt);
        QCOMPARE(converter.convertToPCM16Data(buffer).has_value(), false);
        // convertible says whether a converter exists after the calls.
        QCOMPARE(converter.hasAudioConverter(), convertible);
    }
};

QTEST_GUILESS_MAIN(DovanPCM16AudioConverterTests)
#include "DovanPCM16AudioConverterTests.moc"
