/*
 * Plays tones through PulseAudioOutput and speaks lines through EspeakSpeechSynthesizer, then
 * checks what a SoundMonitor records: level, length, restart, and silence after a stop or
 * destruction. Each test gets a fresh monitor that is started before the output is made, and both
 * are reset after the test, output first. Before starting playback, a test notes frameCount() and
 * measures only sound heard from that frame on, so earlier audio cannot count. Timing checks use
 * tolerances and waits rather than fixed sleeps, because a loaded machine delays and starves the
 * stream.
 */
#include "Audio/Mp3Decoder.h"
#include "Platform/DecodedAudio.h"
#include "Platform/Linux/EspeakSpeechSynthesizer.h"
#include "Platform/Linux/PulseAudioOutput.h"
#include "Platform/SoundMonitor.h"
#include "Platform/ToneMp3.h"

#include <QTest>

using namespace mirelo;
using namespace mirelo::test;

namespace {

// A line long enough to be heard for 2.5 to 6 seconds with several pauses, and to still be
// sounding when a test stops or destroys the synthesizer partway through.
const QString kApologyLine =
    QStringLiteral("I'm all out of credits. Please ask developer and tell him to bring me back to life.");

} // namespace

class AudioPlaybackTests : public QObject {
    Q_OBJECT

private:
    // Made anew in init(); every measurement below is a frame range of what it has recorded.
    std::unique_ptr<SoundMonitor> m_monitor;
    // Reset before the monitor in cleanup().
    std::unique_ptr<PulseAudioOutput> m_output;

    // Records until `quietSeconds` of silence have followed some sound heard since `from`.
    bool recordUntilQuietAfterSound(qint64 from, double quietSeconds, double timeoutSeconds = 15) {
        // Fails if no sound starts, or if the sound never stays quiet long enough, within
        // timeoutSeconds.
        return m_monitor->waitUntil(
            [&] {
                // Stays empty until some sound after `from` is heard, so silence before playback
                // starts never satisfies the wait.
                const auto last = m_monitor->lastSoundFrame(from);
                return last && m_monitor->frameCount() - *last > SoundMonitor::frames(quietSeconds);
            },
            timeoutSeconds);
    }

    // The span from the first to the last sound frame since `from`, with any gaps inside it
    // counted; 0 when nothing was heard.
    double heardSeconds(qint64 from) const {
        const auto first = m_monitor->firstSoundFrame(from);
        const auto last = m_monitor->lastSoundFrame(from);
        return first && last ? SoundMonitor::seconds(*last - *first) : 0.0;
    }

private slots:
    void initTestCase() {
        // The whole test case is skipped unless MIRELO_TEST_SOUND is set.
        if (!qEnvironmentVariableIsSet("MIRELO_TEST_SOUND")) {
            QSKIP("needs the test sound server (MIRELO_TEST_SOUND)");
        }
    }

    void init() {
        m_monitor = std::make_unique<SoundMonitor>();
        // A monitor that fails to start fails the test before any output exists.
        QVERIFY(m_monitor->start());
        m_output = std::make_unique<PulseAudioOutput>();
    }

    void cleanup() {
        m_output.reset();
        m_monitor.reset();
    }

    // One row sets the volume before playing; two set it mid-tone, and the last of those must
    // bring the heard peak to zero.
    void volumeIsLinearAndTakesEffectWhilePlaying_data() {
        QTest::addColumn<bool>("changeWhilePlaying");
        QTest::addColumn<double>("volume");
        QTest::newRow("half, set before playing") << false << 0.5;
        QTest::newRow("a quarter, set while playing") << true << 0.25;
        QTest::newRow("silent, set while playing") << true << 0.0;
    }

    void volumeIsLinearAndTakesEffectWhilePlaying() {
        QFETCH(bool, changeWhilePlaying);
        QFETCH(double, volume);
        // Long enough to outlast the change however late a busy machine makes it.
        constexpr double toneSeconds = 6.0;
        const QByteArray mp3 = makeToneMp3({toneSeconds, 440, 0.8, 48000, 1});
        // The encoder shaves the tone a little; full volume is what the decoder gives.
        const float fullPeak = peakOf([&] {
            Mp3Decoder decoder(mp3);
            return readAll(decoder);
        }());
        auto player = m_output->playerWithData(mp3);
        if (!changeWhilePlaying) {
            player->setVolume(volume);
        }
        // Frames before this are ignored, so earlier sound cannot pass for this tone.
        const qint64 from = m_monitor->frameCount();
        QVERIFY(player->play());
        // Waits for the tone to reach the monitor, then records 0.4 s more so there is a stretch
        // of it to measure.
        QVERIFY(m_monitor->waitUntil([&] { return m_monitor->firstSoundFrame(from).has_value(); }));
        QVERIFY(m_monitor->recordFor(0.4));
        // Skips the first 0.1 s of sound so that only the steady part of the tone is measured.
        qint64 measureFrom = *m_monitor->firstSoundFrame(from) + SoundMonitor::frames(0.1);
        if (changeWhilePlaying) {
            const float before = m_monitor->peak(measureFrom, m_monitor->frameCount());
            // Before the change, the heard peak must match the decoded peak within 0.02, which
            // shows playback started at full volume.
            QVERIFY2(std::abs(before - fullPeak) < 0.02, qPrintable(QString::number(before)));
            const qint64 changedFrom = m_monitor->frameCount();
            player->setVolume(volume);
            // What was already on its way to the monitor arrives at the old level, as much as
            // the machine's load has held back, so the new level is looked for: 0.4 s of it.
            const qint64 window = SoundMonitor::frames(0.4);
            QVERIFY(m_monitor->waitUntil([&] {
                const qint64 end = m_monitor->frameCount();
                // The 0.4 s window must lie wholly after the change, and its peak must be fullPeak
                // times volume within 0.02; with a fullPeak of 0.78 and a volume of 0.25, that is
                // about 0.195.
                return end - window >= changedFrom &&
                       std::abs(m_monitor->peak(end - window, end) - fullPeak * volume) < 0.02;
            }));
            // The final check below then measures only that window.
            measureFrom = m_monitor->frameCount() - window;
            // Within the tone: once it has ended, the monitor is quiet whatever the volume.
            QVERIFY(m_monitor->frameCount() - *m_monitor->firstSoundFrame(from) <
                    SoundMonitor::frames(toneSeconds - 0.5));
        }
        QCOMPARE(player->volume(), volume);
        const float peak = m_monitor->peak(measureFrom, m_monitor->frameCount());
        // The scale is linear: the heard peak must equal the decoded peak times the volume, within
        // 0.02.
        QVERIFY2(std::abs(peak - fullPeak * volume) < 0.02, qPrintable(QString::number(peak)));
        // Playback must still be going, so the silence in the zero-volume row comes from the
        // volume and not from the tone ending.
        QVERIFY(player->isPlaying());
    }

    void soundShorterThanTheBufferPlaysAndEnds() {
        // A 0.03 s tone.
        auto player = m_output->playerWithData(makeToneMp3({0.03, 440, 0.5, 44100, 1}));
        const qint64 from = m_monitor->frameCount();
        QVERIFY(player->play());
        // The player must report that it has finished within 5 s; the heard span must then be 0.03
        // s within 5 ms, neither cut short nor padded with audible data.
        QVERIFY(m_monitor->waitUntil([&] { return !player->isPlaying(); }, 5));
        QVERIFY(recordUntilQuietAfterSound(from, 0.2));
        QVERIFY2(std::abs(heardSeconds(from) - 0.03) < 0.005,
                 qPrintable(QString::number(heardSeconds(from))));
    }

    void playingAgainAfterTheEndStartsOver() {
        // A 0.2 s tone, played to its end twice with the same player.
        auto player = m_output->playerWithData(makeToneMp3({0.2, 440, 0.5, 44100, 1}));
        qint64 from = m_monitor->frameCount();
        QVERIFY(player->play());
        QVERIFY(m_monitor->waitUntil([&] { return !player->isPlaying(); }, 5));
        QVERIFY(recordUntilQuietAfterSound(from, 0.2));

        from = m_monitor->frameCount();
        QVERIFY(player->play());
        // A second play() after the end must report playing at once and be heard for the full 0.2
        // s again, within 10 ms.
        QVERIFY(player->isPlaying());
        QVERIFY(m_monitor->waitUntil([&] { return !player->isPlaying(); }, 5));
        QVERIFY(recordUntilQuietAfterSound(from, 0.2));
        QVERIFY2(std::abs(m_monitor->audibleSeconds(from) - 0.2) < 0.01,
                 qPrintable(QString::number(m_monitor->audibleSeconds(from))));
    }

    void apologyLineIsHeardAsSpeechWhileSpeakReturnsAtOnce() {
        EspeakSpeechSynthesizer synthesizer(*m_output);
        const qint64 from = m_monitor->frameCount();
        synthesizer.speak(kApologyLine);
        // Taken right after speak() returns; the first sound must come at or after this frame, so
        // speak() did not wait for the line to be heard.
        const qint64 returnedAt = m_monitor->frameCount();
        QVERIFY(recordUntilQuietAfterSound(from, 1.0));

        // What was spoken, without the gaps of a stream starved on a loaded machine.
        const double heard = m_monitor->audibleSeconds(from);
        QVERIFY2(heard > 2.5 && heard < 6.0, qPrintable(QString::number(heard)));
        QVERIFY(*m_monitor->firstSoundFrame(from) >= returnedAt);
        // Speech is not a tone: its loudness moves, with pauses between words.
        const qint64 first = *m_monitor->firstSoundFrame(from);
        int quietStretches = 0;
        // Counts the 0.05 s slices between the first and last sound whose peak is under the
        // threshold; a steady tone gives none, and the test requires at least 3.
        for (qint64 at = first; at + SoundMonitor::frames(0.05) < *m_monitor->lastSoundFrame(from);
             at += SoundMonitor::frames(0.05)) {
            // The comparison adds 1 or 0.
            quietStretches +=
                m_monitor->peak(at, at + SoundMonitor::frames(0.05)) < SoundMonitor::kSoundThreshold;
        }
        QVERIFY2(quietStretches >= 3, qPrintable(QString::number(quietStretches)));
    }

    void aNewLineDoesNotWaitForThePreviousOne() {
        EspeakSpeechSynthesizer synthesizer(*m_output);
        const QString line = QStringLiteral("Hello there, this is a test.");
        qint64 from = m_monitor->frameCount();
        synthesizer.speak(line);
        QVERIFY(recordUntilQuietAfterSound(from, 0.6));
        const double once = m_monitor->audibleSeconds(from);
        // A single line must last over 0.8 s, so that the 1.5 limit below can tell one line from
        // two.
        QVERIFY(once > 0.8);

        from = m_monitor->frameCount();
        synthesizer.speak(line);
        synthesizer.speak(line);
        QVERIFY(recordUntilQuietAfterSound(from, 0.6));
        const double twice = m_monitor->audibleSeconds(from);
        // Two quick speak() calls must take less than 1.5 times one line, not the roughly double
        // that queuing the second behind the first would give.
        QVERIFY2(twice < 1.5 * once, qPrintable(QStringLiteral("%1 vs %2").arg(twice).arg(once)));
    }

    // Each way of silencing is tried both before any sound has been heard and while sound is
    // heard.
    void stoppingOrDestroyingTheSynthesizerSilencesIt_data() {
        QTest::addColumn<bool>("waitForSound");
        QTest::addColumn<bool>("stops");
        QTest::newRow("destroyed while the line is being made") << false << false;
        QTest::newRow("destroyed while it speaks") << true << false;
        QTest::newRow("stopped while the line is being made") << false << true;
        QTest::newRow("stopped while it speaks") << true << true;
    }

    void stoppingOrDestroyingTheSynthesizerSilencesIt() {
        QFETCH(bool, waitForSound);
        QFETCH(bool, stops);
        const qint64 from = m_monitor->frameCount();
        auto synthesizer = std::make_unique<EspeakSpeechSynthesizer>(*m_output);
        synthesizer->speak(kApologyLine);
        if (waitForSound) {
            QVERIFY(m_monitor->waitUntil([&] { return m_monitor->firstSoundFrame(from).has_value(); }));
        }
        const qint64 silencedAt = m_monitor->frameCount();
        if (stops) {
            synthesizer->stop();
        } else {
            synthesizer.reset();
        }
        QVERIFY(m_monitor->recordFor(1.0));

        const auto last = m_monitor->lastSoundFrame(from);
        // Nothing may be heard more than 0.03 s after the silencing frame.
        QVERIFY(!last || SoundMonitor::seconds(*last - silencedAt) < 0.03);
        // Sound must have been heard exactly when the test waited for it, so silencing before any
        // sound must leave the whole line unheard.
        QCOMPARE(last.has_value(), waitForSound);
        if (stops) {
            // Stopped, not broken: the next line is heard.
            const qint64 next = m_monitor->frameCount();
            synthesizer->speak(QStringLiteral("Hello there."));
            QVERIFY(m_monitor->waitUntil([&] { return m_monitor->firstSoundFrame(next).has_value(); }));
        }
    }
};

QTEST_GUILESS_MAIN(AudioPlaybackTests)
#include "AudioPlaybackTests.moc"
