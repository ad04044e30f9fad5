// The microphone path on a private sound server: a known recording played into the virtual
// microphone reaches the transcription session as 16 kHz mono PCM16 through the dictation
// manager, the PulseAudio input and the converter.

#include "Audio/DovanPCM16AudioConverter.h"
#include "FakeTranscriptionProvider.h"
#include "Platform/Linux/PulseAudioInput.h"
#include "Platform/Linux/DesktopMicrophoneAuthorization.h"
#include "Voice/DovanDictationManager.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>
#include <cmath>
#include <mutex>

using namespace mirelo;

namespace {

// Runs a program to completion and succeeds only if it finishes within 30 seconds, exits normally
// and returns code 0. A program that cannot start, hangs or crashes gives false.
bool run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Reads each pair of bytes as one little-endian signed sample. Because the size is halved with
// integer division, an odd trailing byte is dropped: 5 bytes give 2 samples.
std::vector<qint16> decodePCM16(const QByteArray& bytes) {
    std::vector<qint16> samples(static_cast<size_t>(bytes.size() / 2));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = qFromLittleEndian<qint16>(bytes.constData() + 2 * i);
    }
    return samples;
}

// First and one past the last sample whose magnitude reaches `threshold`.
std::pair<qsizetype, qsizetype> activeSpan(const std::vector<qint16>& samples, int threshold) {
    // Both stay -1 when no sample reaches the threshold, which is why the caller checks that the
    // captured start is not negative.
    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype i = 0; i < qsizetype(samples.size()); ++i) {
        if (std::abs(int(samples[size_t(i)])) >= threshold) {
            if (first < 0) {
                first = i;
            }
            last = i + 1;
        }
    }
    return {first, last};
}

// Computes the dot product of reference[from, to) with the captured samples shifted by `lag`,
// divided by the square root of both energies. The result is 1 when the captured window is a
// positive multiple of the reference. Captured indices that fall outside the buffer count as
// silence, so a lag that slides the window off either end lowers the score.
double normalizedCorrelation(const std::vector<qint16>& reference, qsizetype from, qsizetype to,
                             const std::vector<qint16>& captured, qsizetype lag) {
    double product = 0;
    double referenceEnergy = 0;
    double capturedEnergy = 0;
    for (qsizetype i = from; i < to; ++i) {
        const qsizetype j = i + lag;
        const double c = (j >= 0 && j < qsizetype(captured.size())) ? captured[size_t(j)] : 0.0;
        const double r = reference[size_t(i)];
        product += r * c;
        referenceEnergy += r * r;
        capturedEnergy += c * c;
    }
    return product / std::sqrt(referenceEnergy * capturedEnergy);
}

// Filled by the append callback on the capture thread and read by the test thread after the stop,
// so every access holds `mutex`.
struct CapturedAudio {
    std::mutex mutex;
    QByteArray pcm16;
    QList<quint32> frameLengths;
    QList<AudioFormat> formats;
    QSet<QThread*> threads;
};

} // namespace

class DictationAudioTests : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test. Without the sound server's environment variable, every test is
    // skipped instead of failing.
    void init() {
        if (qEnvironmentVariableIsEmpty("MIRELO_TEST_SOUND")) {
            QSKIP("needs the private sound server of scripts/test (MIRELO_TEST_SOUND)");
        }
    }

    void aKnownRecordingReachesTheSessionAs16kHzMonoPCM16() {
        QTemporaryDir dir;
        const QString wav = dir.filePath(QStringLiteral("speech.wav"));
        const QString referenceRaw = dir.filePath(QStringLiteral("reference.raw"));
        // Speaks a fixed sentence into a WAV file. sox then converts it to raw 16 kHz mono signed
        // 16-bit little-endian audio, the same layout the converter is expected to produce, so the
        // two can be compared sample for sample.
        QVERIFY(
            run(QStringLiteral("espeak-ng"),
                {QStringLiteral("-w"), wav, QStringLiteral("The quick brown fox jumps over the lazy dog")}));
        QVERIFY(run(QStringLiteral("sox"),
                    {wav, QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-r"),
                     QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"),
                     QStringLiteral("16"), QStringLiteral("-e"), QStringLiteral("signed-integer"),
                     QStringLiteral("-L"), referenceRaw}));
        QFile referenceFile(referenceRaw);
        QVERIFY(referenceFile.open(QIODevice::ReadOnly));
        const auto reference = decodePCM16(referenceFile.readAll());
        // More than 16000 samples means more than one second of reference audio at 16 kHz.
        QVERIFY(reference.size() > 16000);

        PulseAudioInput input;
        DesktopMicrophoneAuthorization authorization;
        FakeTranscriptionProvider* provider = nullptr;
        TranscriptionProviderFactories factories;
        // Records the provider when the manager makes it. The test dereferences `provider` right
        // after constructing the manager, so it relies on the factory having been called by then.
        factories.streaming = [&] {
            auto made = std::make_unique<FakeTranscriptionProvider>();
            provider = made.get();
            return made;
        };
        DovanDictationManager manager(factories, input, authorization);

        // The session converts on the capture thread, as the network sessions do.
        DovanPCM16AudioConverter converter;
        CapturedAudio captured;
        // Installed before the start so that the session opened by the press gets the append hook.
        provider->setOnSessionCreated([&](FakeTranscriptionSession& session) {
            session.setOnAppend([&](const AudioPCMBuffer& buffer) {
                const auto bytes = converter.convertToPCM16Data(buffer);
                std::lock_guard lock(captured.mutex);
                if (bytes) {
                    captured.pcm16 += *bytes;
                }
                // Lengths, formats and threads are recorded for every buffer, even when the
                // conversion yields no bytes.
                captured.frameLengths.append(buffer.frameLength);
                captured.formats.append(buffer.format);
                captured.threads.insert(QThread::currentThread());
            });
        });
        QList<double> levels;
        connect(&manager, &DictationControl::currentAudioPowerLevelChanged, this,
                [&] { levels.append(manager.currentAudioPowerLevel()); });
        QStringList submissions;

        auto start = manager.startKeyboardShortcutSession(
            {}, {}, [&](const QString& text) { submissions.append(text); });
        // Waits until the recording is running and no longer preparing. The next step then waits
        // for ten buffers of silence, whose level must read exactly 0.0.
        QTRY_VERIFY(manager.isRecordingFromKeyboardShortcut() && !manager.isPreparingToRecord());
        auto& session = *provider->lastSession();
        QTRY_VERIFY(session.appendedBuffers() >= 10);
        QCOMPARE(manager.currentAudioPowerLevel(), 0.0);

        QProcess player;
        // Plays the recording into the virtual microphone's sink and waits up to 30 seconds for
        // the player to exit.
        player.start(QStringLiteral("paplay"), {QStringLiteral("--device=micsink"), wav});
        QTRY_VERIFY_WITH_TIMEOUT(player.state() == QProcess::NotRunning, 30000);
        QCOMPARE(player.exitCode(), 0);
        const int afterPlayback = session.appendedBuffers();
        // Twenty more buffers after playback lets the tail of the recording pass through before
        // the stop.
        QTRY_VERIFY(session.appendedBuffers() >= afterPlayback + 20);

        manager.stopDictation(DovanDictationStartSource::keyboardShortcut);
        QCOMPARE(session.finalTranscriptRequests(), 1);
        session.sendFinalTranscript(QStringLiteral("the quick brown fox"));
        QTRY_COMPARE(submissions, QStringList{QStringLiteral("the quick brown fox")});
        QVERIFY(!manager.isDictationActive());

        std::lock_guard lock(captured.mutex);
        // Every buffer must hold 1024 frames of 48 kHz mono, so the converter's output is a
        // resampling from 48 kHz down to 16 kHz.
        QVERIFY(std::all_of(captured.frameLengths.begin(), captured.frameLengths.end(),
                            [](quint32 frames) { return frames == 1024; }));
        QVERIFY(std::all_of(captured.formats.begin(), captured.formats.end(), [](const AudioFormat& format) {
            return format == AudioFormat{48000, 1};
        }));
        // All appends arrive on one thread, and it is not the test's own thread.
        QCOMPARE(captured.threads.size(), 1);
        QVERIFY(!captured.threads.contains(QThread::currentThread()));

        QVERIFY(!levels.isEmpty());
        const double loudest = *std::max_element(levels.begin(), levels.end());
        QVERIFY2(loudest > 0.3, qPrintable(QString::number(loudest)));

        const auto samples = decodePCM16(captured.pcm16);
        const int peak =
            std::abs(int(*std::max_element(reference.begin(), reference.end(), [](qint16 a, qint16 b) {
                return std::abs(int(a)) < std::abs(int(b));
            })));
        // Both spans use the same absolute threshold, 1/20 of the reference peak. For example, a
        // peak of 20000 gives a threshold of 1000.
        const auto [referenceStart, referenceEnd] = activeSpan(reference, peak / 20);
        const auto [capturedStart, capturedEnd] = activeSpan(samples, peak / 20);
        QVERIFY(capturedStart >= 0);
        // One 1024-frame buffer at 48 kHz becomes 1024 / 3 = 341 samples at 16 kHz. The two sounds
        // may differ in length by at most that much.
        const qsizetype oneBuffer = 1024 / 3;
        QVERIFY2(std::abs((capturedEnd - capturedStart) - (referenceEnd - referenceStart)) <= oneBuffer,
                 qPrintable(QStringLiteral("captured %1 samples of sound, the recording has %2")
                                .arg(capturedEnd - capturedStart)
                                .arg(referenceEnd - referenceStart)));

        double best = -1;
        // The starts give a rough alignment. The loop searches ±64 samples (4 ms at 16 kHz) around
        // it for the best normalized correlation, which must exceed 0.95.
        const qsizetype roughLag = capturedStart - referenceStart;
        for (qsizetype lag = roughLag - 64; lag <= roughLag + 64; ++lag) {
            best =
                std::max(best, normalizedCorrelation(reference, referenceStart, referenceEnd, samples, lag));
        }
        QVERIFY2(best > 0.95, qPrintable(QStringLiteral("correlation %1").arg(best)));
    }
};

QTEST_GUILESS_MAIN(DictationAudioTests)
#include "DictationAudioTests.moc"
