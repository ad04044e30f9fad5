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

#include <QtTest>
#include <cmath>
#include <numbers>

using namespace mirelo;
using namespace mirelo::testing;

class StreamingDictationEndToEndTests : public QObject {
    Q_OBJECT
    HttpClient m_network;

private slots:
    void aDictationStreamsTheRecordingAndSubmitsTheFinalTranscriptOnce() {
        ScopedVirtualClock clock;
        fakes::FakeBackend proxy;
        QVERIFY(proxy.listen());
        proxy.route("POST", QStringLiteral("/transcribe-token"),
                    fakes::FakeResponse::json(200, {{QStringLiteral("token"), QStringLiteral("tmp-e2e")}}));
        FakeStreamingSpeechServer speech;
        QVERIFY(speech.listen());
        speech.setTurnsForAudio(
            {R"({"type":"Turn","transcript":"open","turn_order":0,"end_of_turn":false})",
             R"({"type":"Turn","transcript":"open the","turn_order":0,"end_of_turn":false})"});
        speech.setAnswersTerminate(true);
        speech.setTurnsForForceEndpoint(
            {R"({"type":"Turn","transcript":"open the menu","turn_order":0,"end_of_turn":true})",
             R"({"type":"Turn","transcript":"Open the menu.","turn_order":0,"end_of_turn":true,"turn_is_formatted":true})"});

        TranscriptionProviderFactories factories;
        factories.streaming = [&] {
            return std::make_unique<AssemblyAIStreamingTranscriptionProvider>(m_network, proxy.baseURL(),
                                                                              speech.baseAddress());
        };
        FakeAudioInput audio;
        audio.setFormat({48000, 1});
        FakeMicrophoneAuthorization authorization;
        DovanDictationManager manager(factories, audio, authorization);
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
        clock.advance(5);
        drainAllExecutors();
        QCOMPARE(submissions.size(), 1);
        QVERIFY(!manager.isKeyboardShortcutSessionActiveOrFinalizing());
    }
};

QTEST_GUILESS_MAIN(StreamingDictationEndToEndTests)
#include "StreamingDictationEndToEndTests.moc"
