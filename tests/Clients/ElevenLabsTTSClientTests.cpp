/*
 * Drives the TTS client against a local fake HTTP backend and a fake audio output, and checks the
 * JSON it posts, how it plays or declines a reply, and what failures, cancellation, client
 * destruction and timeouts do to playback state. init() gives each test a fresh backend, output
 * and client. cleanup() destroys the client first, then the output, then the backend. Each reply
 * is scripted per route. Held replies let a test act while the request is in flight, and a virtual
 * clock lets the timeout tests move time without real waiting. playFirstReply() leaves a player
 * already playing, so later tests can show whether it survives a second call.
 */
#include "Clients/ElevenLabsTTSClient.h"
#include "Support/HttpClient.h"
#include "Clients/FakeAudioOutput.h"
#include "Support/Log.h"
#include "Support/VirtualClock.h"
#include "TestSupport/LogCapture.h"
#include "fakes/FakeBackend.h"
#include "fakes/PlatformErrorOf.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace mirelo;
using namespace mirelo::test;
using mirelo::fakes::FakeBackend;
using mirelo::fakes::FakeResponse;
using mirelo::fakes::RecordedRequest;

namespace {

// Returns a body exactly `size` bytes long that starts with the fake output's audio magic and is
// padded with 'a'. For example, size 2000 gives the magic followed by (2000 minus the magic's
// length) 'a' bytes. The player's data is compared against a fresh call with the same size.
QByteArray audioBody(qsizetype size) {
    QByteArray body = FakeAudioOutput::kAudioMagic;
    body.append(size - body.size(), 'a');
    return body;
}

// Defaults Content-Type to audio/mpeg so that most routes look like audio. The failure rows pass
// text/plain instead.
FakeResponse reply(int status, const QByteArray& body, const QByteArray& contentType = "audio/mpeg") {
    return FakeResponse::text(status, body, contentType);
}

// A reply the server holds back, status line and all, until the test releases it.
FakeResponse heldReply(const QByteArray& body) {
    // stall() comes before send(), so the client sees no headers at all until the test calls
    // releaseStalled().
    return FakeResponse(200).header("Content-Type", "audio/mpeg").stall().send(body);
}

// Unwraps a task's exception into the platform error it carries. The callers QVERIFY the optional
// before reading domain and code.
std::optional<PlatformError> platformError(const std::exception_ptr& error) {
    return mirelo::testing::platformErrorOf(error);
}

// Lets bytes the backend has written reach the client's reply. Network delivery is not
// a timing of ours, and there is nothing the test could wait on instead.
void letTheLoopbackDeliver() {
    // Measures real elapsed time, pumping events in slices of up to 10 ms until 300 ms have
    // passed.
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < 300) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

} // namespace

class ElevenLabsTTSClientTests : public QObject {
    Q_OBJECT

private:
    // The backend is rebuilt in every init(). The server-gone row resets it in the middle of a
    // test.
    std::unique_ptr<FakeBackend> m_backend;
    // A single HttpClient for the whole test object, handed to each new client.
    HttpClient m_network;
    std::unique_ptr<FakeAudioOutput> m_output;
    // The client is pointed at the backend's base URL plus /tts, so every route in these tests is
    // registered on that path.
    std::unique_ptr<ElevenLabsTTSClient> m_client;

    // A first reply that plays, so that a later call can show it leaves the player alone.
    FakeAudioPlayer* playFirstReply() {
        m_backend->route("POST", QStringLiteral("/tts"), reply(200, audioBody(3000)));
        auto task = m_client->speakText(QStringLiteral("first"));
        // Returns null rather than using QVERIFY, because QVERIFY returns from the enclosing
        // function and this helper returns a pointer. The callers QVERIFY the result instead.
        if (!QTest::qWaitFor([&] { return task.isFinished(); }) || task.error() ||
            m_output->livePlayers().size() != 1) {
            return nullptr;
        }
        return m_output->livePlayers().first();
    }

private slots:
    void init() {
        m_backend = std::make_unique<FakeBackend>();
        QVERIFY(m_backend->listen());
        m_output = std::make_unique<FakeAudioOutput>();
        m_client =
            std::make_unique<ElevenLabsTTSClient>(m_network, m_backend->baseURL() + QStringLiteral("/tts"), *m_output);
    }

    void cleanup() {
        // Destroys the client before the output and backend it was built with.
        m_client.reset();
        m_output.reset();
        m_backend.reset();
    }

    // The rows exercise JSON escaping of quotes, backslashes, tabs and newlines, plus non-ASCII
    // text that includes a character outside the Basic Multilingual Plane.
    void requestPostsTheTextAsJsonForAudio_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QStringLiteral("The color inspector is on the right.");
        QTest::newRow("quotes, tabs and lines") << QStringLiteral("She said \"hi\"\n\tthen left.\\ ");
        QTest::newRow("beyond ASCII") << QStringLiteral("Grüße — 👋 ✓");
    }

    void requestPostsTheTextAsJsonForAudio() {
        QFETCH(QString, text);
        m_backend->route("POST", QStringLiteral("/tts"), reply(200, audioBody(2000)));
        auto task = m_client->speakText(text);
        QTRY_VERIFY(task.isFinished());
        QVERIFY(!task.error());

        // Exactly one request is expected, with no retries.
        QCOMPARE(m_backend->requests().size(), 1);
        const RecordedRequest request = m_backend->requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/tts"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Accept"), QByteArray("audio/mpeg"));
        QVERIFY(!request.hasHeader("Authorization"));
        // A raw newline would mean either indented JSON or an unescaped newline from the "quotes,
        // tabs and lines" row.
        QVERIFY(!request.body.contains('\n'));

        QJsonParseError parseError;
        const QJsonObject body = QJsonDocument::fromJson(request.body, &parseError).object();
        QCOMPARE(parseError.error, QJsonParseError::NoError);
        // QJsonObject::keys() comes back sorted. This therefore checks the exact set of keys, not
        // their order in the body.
        QCOMPARE(body.keys(), (QStringList{"model_id", "text", "voice_settings"}));
        QCOMPARE(body.value("text").toString(), text);
        QCOMPARE(body.value("model_id").toString(), QStringLiteral("eleven_flash_v2_5"));
        const QJsonObject voiceSettings = body.value("voice_settings").toObject();
        QCOMPARE(voiceSettings.keys(), (QStringList{"similarity_boost", "stability"}));
        // isDouble() checks that stability is sent as a JSON number and not as the string "0.5".
        QVERIFY(voiceSettings.value("stability").isDouble());
        QCOMPARE(voiceSettings.value("stability").toDouble(), 0.5);
        QCOMPARE(voiceSettings.value("similarity_boost").toDouble(), 0.75);
    }

    // The logged size is the whole number of kilobytes, rounded down: 2500/1024 = 2, 1023 gives 0,
    // 1024 gives 1 and 5000 gives 4. Status 203 shows that any 2xx reply is played.
    void successfulReplyPlaysAndLogsWholeKilobytes_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("2,500 bytes") << 200 << 2500 << QStringLiteral("🔊 ElevenLabs TTS: playing 2KB audio");
        QTest::newRow("under 1024") << 200 << 1023 << QStringLiteral("🔊 ElevenLabs TTS: playing 0KB audio");
        QTest::newRow("exactly 1024") << 200 << 1024 << QStringLiteral("🔊 ElevenLabs TTS: playing 1KB audio");
        QTest::newRow("other 2xx") << 203 << 5000 << QStringLiteral("🔊 ElevenLabs TTS: playing 4KB audio");
    }

    void successfulReplyPlaysAndLogsWholeKilobytes() {
        QFETCH(int, status);
        QFETCH(int, size);
        QFETCH(QString, logLine);
        // Captures only the log lines written while it is alive.
        LogCapture log;
        m_backend->route("POST", QStringLiteral("/tts"), reply(status, audioBody(size)));
        auto task = m_client->speakText(QStringLiteral("Hello"));
        QTRY_VERIFY(task.isFinished());
        QVERIFY(!task.error());

        QCOMPARE(m_output->livePlayers().size(), 1);
        FakeAudioPlayer* player = m_output->livePlayers().first();
        QCOMPARE(player->data(), audioBody(size));
        QCOMPARE(player->playCount(), 1);
        QCOMPARE(log.lines(), QStringList{logLine});
        // isPlaying() stays true until the player reports that it has finished.
        QVERIFY(m_client->isPlaying());

        player->finishPlaying();
        QVERIFY(!m_client->isPlaying());
    }

    void audioThatCannotBePlayedIsLoggedAsNotPlaying() {
        LogCapture log;
        // Makes the fake player refuse playback. The client still creates the player and calls
        // play once, and the task still succeeds.
        m_output->setCanPlay(false);
        m_backend->route("POST", QStringLiteral("/tts"), reply(200, audioBody(8192)));
        auto task = m_client->speakText(QStringLiteral("Hello"));
        QTRY_VERIFY(task.isFinished());
        QVERIFY(!task.error());
        QCOMPARE(m_output->livePlayers().size(), 1);
        QCOMPARE(m_output->livePlayers().first()->playCount(), 1);
        // 8192 / 1024 = 8, so the warning reads 8KB.
        QCOMPARE(log.lines(),
                 QStringList{QStringLiteral("⚠️ ElevenLabs TTS: 8KB audio not played: no audio output")});
        // Playback that was refused does not count as playing.
        QVERIFY(!m_client->isPlaying());
    }

    // Each row gives the expected error domain, code and description. A null description (the
    // server-gone row) skips the description check. Bytes that are not UTF-8 produce "Unknown
    // error", and an empty body leaves nothing after the colon.
    void failedCallKeepsThePreviousPlayerAndLogsNothing_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("serverGone");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");
        QTest::newRow("500 with a plain body")
            << 500 << QByteArray("quota exceeded") << false << "ElevenLabsTTS" << 500
            << QStringLiteral("TTS API error (500): quota exceeded");
        QTest::newRow("body not UTF-8") << 401 << QByteArray("\xff\xfe\xfd") << false << "ElevenLabsTTS"
                                        << 401 << QStringLiteral("TTS API error (401): Unknown error");
        QTest::newRow("empty body") << 404 << QByteArray() << false << "ElevenLabsTTS" << 404
                                    << QStringLiteral("TTS API error (404): ");
        // A 2xx reply whose body is not audio fails with the fake output's own error, yet no
        // second player is counted.
        QTest::newRow("2xx that is not audio")
            << 200 << QByteArray(R"({"detail":"no audio"})") << false << FakeAudioOutput::kErrorDomain
            << FakeAudioOutput::kErrorCode << FakeAudioOutput::kErrorDescription;
        // The code the test expects when no server accepts the connection.
        QTest::newRow("nobody listening")
            << 0 << QByteArray() << true << "NSURLErrorDomain" << -1004 << QString();
    }

    void failedCallKeepsThePreviousPlayerAndLogsNothing() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, serverGone);
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(QString, description);
        // Sets up a first player that is playing, so the failed second call can be shown to leave
        // it alone.
        FakeAudioPlayer* previous = playFirstReply();
        QVERIFY(previous);

        if (serverGone) {
            // Closes the listening socket and every open connection.
            m_backend.reset();
        } else {
            m_backend->route("POST", QStringLiteral("/tts"), reply(status, body, "text/plain"));
        }
        // Created after playFirstReply(), so the first reply's log line is not captured.
        LogCapture log;
        auto task = m_client->speakText(QStringLiteral("second"));
        QTRY_VERIFY(task.isFinished());

        const auto error = platformError(task.error());
        QVERIFY(error);
        QCOMPARE(error->domain(), domain);
        QCOMPARE(error->code(), code);
        // isNull() separates the QString() row from the empty-body row's empty-but-set
        // description.
        if (!description.isNull()) {
            QCOMPARE(error->localizedDescription(), description);
        }
        QVERIFY(log.lines().isEmpty());
        QCOMPARE(m_output->createdCount(), 1);
        QCOMPARE(m_output->livePlayers(), QList<FakeAudioPlayer*>{previous});
        // The earlier player was never stopped, not even briefly.
        QCOMPARE(previous->stopCount(), 0);
        QVERIFY(m_client->isPlaying());
    }

    void cancellingOnceTheResponseIsInPlaysNothing() {
        FakeAudioPlayer* previous = playFirstReply();
        QVERIFY(previous);
        m_backend->route("POST", QStringLiteral("/tts"), heldReply(audioBody(4000)));
        QSignalSpy received(m_backend.get(), &FakeBackend::requestReceived);
        auto task = m_client->speakText(QStringLiteral("second"));
        // Waiting for requestReceived makes sure the request is in flight before the test releases
        // or cancels it.
        QVERIFY(received.wait());

        // Release and cancel happen with no event processing between them. The reply can reach the
        // client, but the cancellation still wins and no player is created.
        m_backend->releaseStalled();
        task.cancel();
        QTRY_VERIFY(task.isFinished());

        QVERIFY(isCancellation(task.error()));
        QCOMPARE(m_output->createdCount(), 1);
        QCOMPARE(m_output->livePlayers(), QList<FakeAudioPlayer*>{previous});
        QVERIFY(m_client->isPlaying());
    }

    void cancellingWhileWaitingAbortsTheRequest() {
        m_backend->route("POST", QStringLiteral("/tts"), heldReply(audioBody(4000)));
        QSignalSpy received(m_backend.get(), &FakeBackend::requestReceived);
        auto task = m_client->speakText(QStringLiteral("Hello"));
        QVERIFY(received.wait());

        task.cancel();
        QTRY_VERIFY(task.isFinished());
        QVERIFY(isCancellation(task.error()));
        // QTRY is used because the backend notices the dropped connection only after events run.
        QTRY_COMPARE(m_backend->abandonedResponseCount(), 1);
        QCOMPARE(m_output->createdCount(), 0);
    }

    void destroyingTheClientWhileWaitingEndsTheCallAsCancelled() {
        m_backend->route("POST", QStringLiteral("/tts"), heldReply(audioBody(4000)));
        QSignalSpy received(m_backend.get(), &FakeBackend::requestReceived);
        auto task = m_client->speakText(QStringLiteral("Hello"));
        QVERIFY(received.wait());

        // Destroying the client in the middle of a request must end the task as cancelled, not
        // leave it pending.
        m_client.reset();
        QTRY_VERIFY(task.isFinished());
        QVERIFY(isCancellation(task.error()));
        QCOMPARE(m_output->createdCount(), 0);
    }

    void serverSilentForThirtySecondsTimesOut() {
        ScopedVirtualClock time;
        m_backend->route("POST", QStringLiteral("/tts"), heldReply(audioBody(4000)));
        QSignalSpy received(m_backend.get(), &FakeBackend::requestReceived);
        auto task = m_client->speakText(QStringLiteral("Hello"));
        QVERIFY(received.wait());
        letTheLoopbackDeliver();

        // Just short of 30 s the request is still waiting. The next 0.1 s crosses the idle limit.
        time.advance(29.9);
        QVERIFY(!task.isFinished());
        time.advance(0.1);
        QTRY_VERIFY(task.isFinished());
        const auto error = platformError(task.error());
        QVERIFY(error);
        QCOMPARE(error->domain(), QStringLiteral("NSURLErrorDomain"));
        QCOMPARE(error->code(), -1001);
        // Code -1001 with the standard timed-out description.
        QCOMPARE(error->localizedDescription(), QStringLiteral("The request timed out."));
        QTRY_COMPARE(m_backend->abandonedResponseCount(), 1);
        QCOMPARE(m_output->createdCount(), 0);
    }

    // Trace of the timing: the status line arrives at t=0, piece 1 at t=20 and piece 2 at t=40. An
    // idle limit alone would expire at t=70. The task instead fails at t=60, so an overall 60 s
    // limit applies even while data keeps arriving.
    void replyStillArrivingAfterSixtySecondsTimesOut() {
        ScopedVirtualClock time;
        const QByteArray audio = audioBody(4000);
        // The status line at once (an empty piece sends it), then a piece each time the test
        // releases the stall before it.
        m_backend->route("POST", QStringLiteral("/tts"),
                         FakeResponse(200)
                             .header("Content-Type", "audio/mpeg")
                             .send({})
                             .stall()
                             .send(audio.mid(0, 100))
                             .stall()
                             .send(audio.mid(100, 100))
                             .stall());
        QSignalSpy received(m_backend.get(), &FakeBackend::requestReceived);
        auto task = m_client->speakText(QStringLiteral("Hello"));
        QVERIFY(received.wait());

        // A piece every 20 s keeps the exchange from going idle for 30 s.
        letTheLoopbackDeliver();
        // Each pass moves the clock 20 s, checks the task is still running, then releases the next
        // piece and lets it arrive.
        for (int piece = 0; piece < 2; ++piece) {
            time.advance(20);
            QVERIFY(!task.isFinished());
            m_backend->releaseStalled();
            letTheLoopbackDeliver();
        }
        // t=59.9: still running. The following 0.1 s reaches t=60.
        time.advance(19.9);
        QVERIFY(!task.isFinished());
        time.advance(0.1);
        QTRY_VERIFY(task.isFinished());
        const auto error = platformError(task.error());
        QVERIFY(error);
        QCOMPARE(error->code(), -1001);
        QCOMPARE(m_output->createdCount(), 0);
    }

    void stopPlaybackWithNothingPlayedDoesNothing() {
        m_client->stopPlayback();
        QVERIFY(!m_client->isPlaying());
        // Stopping with nothing played creates no player.
        QCOMPARE(m_output->createdCount(), 0);
    }

    void stopPlaybackStopsAndForgetsThePlayer() {
        FakeAudioPlayer* player = playFirstReply();
        QVERIFY(player);
        m_client->stopPlayback();
        QVERIFY(!m_client->isPlaying());
        // The player is released after stopping, so releasedWhilePlayingCount stays 0. The second
        // stopPlayback() is a no-op.
        QVERIFY(m_output->livePlayers().isEmpty());
        QCOMPARE(m_output->releasedWhilePlayingCount(), 0);
        m_client->stopPlayback();
        QVERIFY(!m_client->isPlaying());
    }

    void nextReplyReplacesThePlayer() {
        QVERIFY(playFirstReply());
        m_backend->route("POST", QStringLiteral("/tts"), reply(200, audioBody(1500)));
        auto task = m_client->speakText(QStringLiteral("second"));
        QTRY_VERIFY(task.isFinished());
        QVERIFY(!task.error());
        QCOMPARE(m_output->livePlayers().size(), 1);
        QCOMPARE(m_output->livePlayers().first()->data(), audioBody(1500));
        // The new reply releases the old player while it is still playing, rather than stopping it
        // first.
        QCOMPARE(m_output->releasedWhilePlayingCount(), 1);
        QVERIFY(m_client->isPlaying());
    }
};

// Runs with a QCoreApplication only. The .moc include is needed because the Q_OBJECT class is
// defined in this .cpp file.
QTEST_GUILESS_MAIN(ElevenLabsTTSClientTests)
#include "ElevenLabsTTSClientTests.moc"
