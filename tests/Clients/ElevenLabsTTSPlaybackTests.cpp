/*
 * Plays real MP3 tones through the client into a test sound server, and uses SoundMonitor to
 * measure when sound is heard. It checks the heard duration, that isPlaying() ends along with the
 * audio, and that stopPlayback() silences output quickly. initTestCase() skips everything unless
 * MIRELO_TEST_SOUND is set. speakTone() returns the monitor frame counted before the request, and
 * that frame is the origin for every later frame query. init() starts the monitor before anything
 * can play, and cleanup() tears things down in the reverse order.
 */
#include "Clients/ElevenLabsTTSClient.h"
#include "Support/HttpClient.h"
#include "Platform/Linux/PulseAudioOutput.h"
#include "Platform/SoundMonitor.h"
#include "Platform/ToneMp3.h"
#include "fakes/FakeBackend.h"

#include <QTest>

using namespace mirelo;
using namespace mirelo::test;
using mirelo::fakes::FakeBackend;
using mirelo::fakes::FakeResponse;

// Required so that Tone can be used as a QTest data column type.
Q_DECLARE_METATYPE(mirelo::test::Tone)

// The reply's audio as the sound server plays it.
class ElevenLabsTTSPlaybackTests : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SoundMonitor> m_monitor;
    std::unique_ptr<FakeBackend> m_backend;
    HttpClient m_network;
    std::unique_ptr<PulseAudioOutput> m_output;
    std::unique_ptr<ElevenLabsTTSClient> m_client;

    // Speaks a reply whose audio is `tone`; returns the monitor frame it was asked at.
    std::optional<qint64> speakTone(const Tone& tone) {
        const QByteArray mp3 = makeToneMp3(tone);
        // Returns nullopt if the tone could not be encoded or the task failed, so the caller's
        // QVERIFY fails.
        if (mp3.isEmpty()) {
            return std::nullopt;
        }
        m_backend->route("POST", QStringLiteral("/tts"), FakeResponse::text(200, mp3, "audio/mpeg"));
        // Taken before the request, so all sound from this reply falls after `from`.
        const qint64 from = m_monitor->frameCount();
        auto task = m_client->speakText(QStringLiteral("Hello"));
        if (!m_monitor->waitUntil([&] { return task.isFinished(); }) || task.error()) {
            return std::nullopt;
        }
        return from;
    }

private slots:
    void initTestCase() {
        if (!qEnvironmentVariableIsSet("MIRELO_TEST_SOUND")) {
            QSKIP("needs the test sound server (MIRELO_TEST_SOUND)");
        }
    }

    void init() {
        m_monitor = std::make_unique<SoundMonitor>();
        QVERIFY(m_monitor->start());
        m_backend = std::make_unique<FakeBackend>();
        QVERIFY(m_backend->listen());
        m_output = std::make_unique<PulseAudioOutput>();
        m_client =
            std::make_unique<ElevenLabsTTSClient>(m_network, m_backend->baseURL() + QStringLiteral("/tts"), *m_output);
    }

    void cleanup() {
        m_client.reset();
        m_output.reset();
        m_backend.reset();
        m_monitor.reset();
    }

    void replyIsHeardForItsDurationAndPlayingEndsWithIt_data() {
        QTest::addColumn<Tone>("tone");
        QTest::newRow("0.4 s mono 44.1 kHz") << Tone{0.4, 440, 0.5, 44100, 1};
        QTest::newRow("1.2 s stereo 48 kHz") << Tone{1.2, 660, 0.5, 48000, 2};
    }

    void replyIsHeardForItsDurationAndPlayingEndsWithIt() {
        QFETCH(Tone, tone);
        const auto from = speakTone(tone);
        QVERIFY(from);
        QVERIFY(m_client->isPlaying());

        qint64 endedAt = 0;
        QVERIFY(m_monitor->waitUntil(
            [&] {
                // Set on every poll, so it ends up holding the frame at which isPlaying() first
                // became false.
                endedAt = m_monitor->frameCount();
                return !m_client->isPlaying();
            },
            tone.seconds + 5));
        // Records 0.3 s more so that trailing sound is captured before the frames are measured.
        QVERIFY(m_monitor->recordFor(0.3));

        const auto first = m_monitor->firstSoundFrame(*from);
        const auto last = m_monitor->lastSoundFrame(*from);
        QVERIFY(first && last);
        const double heard = m_monitor->audibleSeconds(*from);
        // The heard duration must match the tone to within 10 ms.
        QVERIFY2(std::abs(heard - tone.seconds) < 0.01, qPrintable(QString::number(heard)));
        // Playing until the last sample: not before the end reached the monitor (give or
        // take the monitor's own delay), and not long after.
        const double endedAfterLastSound = SoundMonitor::seconds(endedAt - *last);
        QVERIFY2(endedAfterLastSound > -0.025 && endedAfterLastSound < 0.3,
                 qPrintable(QString::number(endedAfterLastSound)));
    }

    void stopPlaybackSilencesAtOnce() {
        // A 3 s tone, long enough to still be sounding when it is stopped.
        const auto from = speakTone({3.0, 440, 0.5, 44100, 1});
        QVERIFY(from);
        QVERIFY(m_monitor->waitUntil([&] { return m_monitor->firstSoundFrame(*from).has_value(); }));
        // Stops the tone 0.3 s after sound first appeared, partway through the tone.
        QVERIFY(m_monitor->recordFor(0.3));

        const qint64 stoppedAt = m_monitor->frameCount();
        m_client->stopPlayback();
        QVERIFY(!m_client->isPlaying());
        QVERIFY(m_monitor->recordFor(0.5));
        // The last sound frame is measured after 0.5 s of further recording. Anything heard more
        // than 30 ms after the stop fails the test.
        const double heardAfterStop = SoundMonitor::seconds(*m_monitor->lastSoundFrame(*from) - stoppedAt);
        QVERIFY2(heardAfterStop < 0.03, qPrintable(QString::number(heardAfterStop)));
    }
};

QTEST_GUILESS_MAIN(ElevenLabsTTSPlaybackTests)
#include "ElevenLabsTTSPlaybackTests.moc"
