// A whole dictation: the real manager, provider, session and converter against a loopback
// proxy and speech server, with generated microphone audio.

#include "FakeAudioInput.h"
#include "Support/HttpClient.h"
#include "FakeMicrophoneAuthorization.h"
#include "FakeStreamingSpeechServer.h"
#include "Support/Executor.h"
#include "Support/VirtualClock.h"
#include "TestSupport/ExecutorWaits.h"
#include "Voice/AssemblyAIStreamingTranscriptionProvider.h"
#include "Voice/DovanDictationManager.h"
#include "fakes/FakeBackend.h"

#include <QSemaphore>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <numbers>

using namespace mirelo;
using namespace mirelo::testing;

namespace {

// The real provider, keeping an eye on the sessions it opened (a test is over only once each
// is gone) and counting what they report, on the thread they report it from: a test can wait
// for a report that is still on its way to the manager.
class WatchedProvider final : public DovanTranscriptionProvider {
public:
    WatchedProvider(HttpClient& network, const QString& proxyURL, const QString& speechAddress)
        : m_provider(network, proxyURL, speechAddress) {}

    QString displayName() const override { return m_provider.displayName(); }
    bool requiresSpeechRecognitionPermission() const override { return false; }
    bool isConfigured() const override { return true; }
    std::optional<QString> unavailableExplanation() const override { return std::nullopt; }
    Task<std::shared_ptr<DovanStreamingTranscriptionSession>>
    startStreamingSession(QStringList keyterms, TextCallback onTranscriptUpdate, TextCallback onFinalTranscriptReady,
                          ErrorCallback onError) override {
        auto reported = m_reported;
        auto update = [reported, onTranscriptUpdate](const QString& text) {
            onTranscriptUpdate(text);
            reported->release();
        };
        auto final = [reported, onFinalTranscriptReady](const QString& text) {
            onFinalTranscriptReady(text);
            reported->release();
        };
        auto starting = m_provider.startStreamingSession(std::move(keyterms), std::move(update), std::move(final),
                                                         std::move(onError));
        auto session = co_await starting;
        sessions.push_back(session);
        co_return session;
    }

    // Blocks until the sessions have made `count` more reports.
    bool waitForReports(int count) { return m_reported->tryAcquire(count, 10000); }
    bool allSessionsGone() const {
        return std::all_of(sessions.begin(), sessions.end(), [](const auto& session) { return session.expired(); });
    }

    std::vector<std::weak_ptr<DovanStreamingTranscriptionSession>> sessions;

private:
    AssemblyAIStreamingTranscriptionProvider m_provider;
    std::shared_ptr<QSemaphore> m_reported = std::make_shared<QSemaphore>();
};

// The proxy, the speech service, the microphone and the manager over the real provider, in
// virtual time. The manager is made once both services listen.
struct DictationRoad {
    explicit DictationRoad(HttpClient& network)
        : network(network) {
        audio.setFormat({48000, 1});
    }

    bool listen() {
        if (!proxy.listen() || !speech.listen()) {
            return false;
        }
        proxy.route("POST", QStringLiteral("/transcribe-token"),
                    fakes::FakeResponse::json(200, {{QStringLiteral("token"), QStringLiteral("tmp-e2e")}}));
        TranscriptionProviderFactories factories;
        factories.streaming = [this] {
            auto made = std::make_unique<WatchedProvider>(this->network, proxy.baseURL(), speech.baseAddress());
            provider = made.get();
            return made;
        };
        manager = std::make_unique<DovanDictationManager>(factories, audio, authorization);
        return true;
    }

    HttpClient& network;
    ScopedVirtualClock clock;
    fakes::FakeBackend proxy;
    FakeStreamingSpeechServer speech;
    FakeAudioInput audio;
    FakeMicrophoneAuthorization authorization;
    WatchedProvider* provider = nullptr;
    std::unique_ptr<DovanDictationManager> manager;
};

} // namespace

class StreamingDictationEndToEndTests : public QObject {
    Q_OBJECT
    HttpClient m_network;

private slots:
    // Press, say "cancel this question", cancel, press again and let go at once: what the
    // cancelled session heard before the cancel and reports just after it (a turn, or its
    // final transcript) reaches the manager during the new recording, and must not become
    // its question.
    void aCancelledRecordingReportsNothingIntoTheNextOne_data() {
        QTest::addColumn<bool>("releasedBeforeCancel");
        QTest::addColumn<QByteArrayList>("heard");
        QTest::addColumn<int>("reports");
        const QByteArray partial = R"({"type":"Turn","transcript":"cancel this question","turn_order":0,"end_of_turn":false})";
        QTest::newRow("a turn while recording") << false << QByteArrayList{partial} << 1;
        QTest::newRow("the final transcript of a finished turn")
            << true
            << QByteArrayList{R"({"type":"Turn","transcript":"cancel this question","turn_order":0,"end_of_turn":true})"}
            << 2;
        QTest::newRow("the final transcript at the termination")
            << true << QByteArrayList{partial, R"({"type":"Termination","audio_duration_seconds":1})"} << 2;
    }
    void aCancelledRecordingReportsNothingIntoTheNextOne() {
        QFETCH(bool, releasedBeforeCancel);
        QFETCH(QByteArrayList, heard);
        QFETCH(int, reports);
        DictationRoad road(m_network);
        QVERIFY(road.listen());
        auto& speech = road.speech;
        auto& manager = *road.manager;
        auto& provider = road.provider;
        QStringList submissions;
        const auto press = [&] {
            return manager.startKeyboardShortcutSession(
                QString(), [](const QString&) {}, [&](const QString& text) { submissions << text; });
        };

        auto first = press();
        QTRY_VERIFY(first.isFinished());
        QVERIFY(manager.isRecordingFromKeyboardShortcut());
        if (releasedBeforeCancel) {
            manager.stopDictation(DovanDictationStartSource::keyboardShortcut);
            QTRY_VERIFY(speech.textFrames().contains(R"({"type":"ForceEndpoint"})"));
        }
        for (const QByteArray& message : heard) {
            speech.sendText(message);
        }
        // The session has reported; its reports are still on their way to the main thread.
        QVERIFY(provider->waitForReports(reports));
        manager.cancelCurrentDictation(false);
        // The next press, released before its session is open: it ends by the fallback.
        auto second = press();
        QTRY_VERIFY(manager.isRecordingFromKeyboardShortcut());
        manager.stopDictation(DovanDictationStartSource::keyboardShortcut);
        QTRY_VERIFY(second.isFinished());
        QVERIFY(manager.isFinalizingTranscript());
        road.clock.advance(2.4);
        QTRY_VERIFY(!manager.isDictationActive());
        QCOMPARE(submissions, QStringList{});

        // The recording after them is heard as usual.
        speech.setTurnsForForceEndpoint(
            {R"({"type":"Turn","transcript":"Open the menu.","turn_order":0,"end_of_turn":true,"turn_is_formatted":true})"});
        auto third = press();
        QTRY_VERIFY(third.isFinished());
        manager.stopDictation(DovanDictationStartSource::keyboardShortcut);
        QTRY_COMPARE(submissions, QStringList{QStringLiteral("Open the menu.")});
        QTRY_VERIFY(provider->allSessionsGone());
    }

    void aDictationStreamsTheRecordingAndSubmitsTheFinalTranscriptOnce() {
        DictationRoad road(m_network);
        QVERIFY(road.listen());
        auto& speech = road.speech;
        auto& audio = road.audio;
        auto& manager = *road.manager;
        speech.setTurnsForAudio(
            {R"({"type":"Turn","transcript":"open","turn_order":0,"end_of_turn":false})",
             R"({"type":"Turn","transcript":"open the","turn_order":0,"end_of_turn":false})"});
        speech.setAnswersTerminate(true);
        speech.setTurnsForForceEndpoint(
            {R"({"type":"Turn","transcript":"open the menu","turn_order":0,"end_of_turn":true})",
             R"({"type":"Turn","transcript":"Open the menu.","turn_order":0,"end_of_turn":true,"turn_is_formatted":true})"});

        QStringList updates;
        QStringList submissions;
        auto start = manager.startKeyboardShortcutSession(
            QString(), [&](const QString& text) { updates << text; },
            [&](const QString& text) { submissions << text; });
        QTRY_VERIFY(start.isFinished());
        QVERIFY(manager.isRecordingFromKeyboardShortcut());
        QCOMPARE(speech.queryProblem(), QString());
        QVERIFY(speech.query().endsWith(QStringLiteral("&token=tmp-e2e")));

        // Half a second of a 440 Hz tone at half scale, in the tap's 1024-frame buffers.
        constexpr int bufferCount = 24;
        constexpr quint32 framesPerBuffer = 1024;
        constexpr double amplitude = 0.5;
        for (int b = 0; b < bufferCount; ++b) {
            std::vector<float> samples(framesPerBuffer);
            for (quint32 i = 0; i < framesPerBuffer; ++i) {
                const double t = (b * framesPerBuffer + i) / 48000.0;
                samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440 * t));
            }
            QVERIFY(audio.deliver(samples));
        }
        // The partial turns arrive while recording; the manager keeps them to itself.
        QTRY_VERIFY(speech.binaryFrameCount() >= bufferCount - 1);
        manager.stopDictation(DovanDictationStartSource::keyboardShortcut);

        QTRY_COMPARE(submissions, QStringList{QStringLiteral("open the menu")});
        QCOMPARE(updates, QStringList{});

        // 16 kHz 16-bit mono: two bytes per output frame, a third of the input frames.
        const qint64 expectedBytes = qint64(bufferCount) * framesPerBuffer / 3 * 2;
        const qint64 oneBufferBytes = framesPerBuffer / 3 * 2 + 2;
        QTRY_VERIFY(speech.textFrames().contains(R"({"type":"Terminate"})"));
        QVERIFY2(std::abs(speech.binaryByteCount() - expectedBytes) <= oneBufferBytes,
                 qPrintable(QString::number(speech.binaryByteCount())));
        QVERIFY(speech.binaryFrameCount() >= bufferCount - 1);
        qint16 peak = 0;
        for (const auto& frame : speech.frames()) {
            QVERIFY(frame.isBinary || frame.data.startsWith("{"));
            QCOMPARE(frame.data.size() % (frame.isBinary ? 2 : 1), 0);
            if (frame.isBinary) {
                const auto* pcm = reinterpret_cast<const qint16*>(frame.data.constData());
                for (qsizetype i = 0; i < frame.data.size() / 2; ++i) {
                    peak = std::max<qint16>(peak, qFromLittleEndian(pcm[i]));
                }
            }
        }
        QVERIFY2(std::abs(peak - amplitude * 32767) < 0.05 * 32767, qPrintable(QString::number(peak)));
        // Audio first, then the end of speech, in the order queued.
        QCOMPARE(speech.textFrames().first(), QByteArray(R"({"type":"ForceEndpoint"})"));
        QVERIFY(!speech.frames().constLast().isBinary);

        // The fallback and the service's closing do not submit again.
        road.clock.advance(5);
        drainAllExecutors();
        QCOMPARE(submissions.size(), 1);
        QVERIFY(!manager.isKeyboardShortcutSessionActiveOrFinalizing());
    }
};

QTEST_GUILESS_MAIN(StreamingDictationEndToEndTests)
#include "StreamingDictationEndToEndTests.moc"
