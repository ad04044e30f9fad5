// The streaming provider and session against a loopback proxy and speech server.

#include "FakeStreamingSpeechServer.h"
#include "Support/Executor.h"
#include "Support/HttpClient.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"
#include "Support/VirtualClock.h"
#include "TestSupport/ExecutorWaits.h"
#include "TestSupport/LogCapture.h"
#include "Voice/AssemblyAIStreamingTranscriptionProvider.h"
#include "Voice/AssemblyAIStreamingTranscriptionSession.h"
#include "fakes/FakeBackend.h"
#include "fakes/FakeForwardProxy.h"

#include <QMutex>
#include <QScopeGuard>
#include <QTcpServer>
#include <QtTest>
#include <algorithm>
#include <vector>

using namespace mirelo;
using namespace mirelo::testing;

namespace {

// What the session reported, from whichever thread.
struct Reports {
    // Guards the three lists, because the session's callbacks may append from its queue threads
    // while the test thread reads them; it is mutable so that the const get() can still lock it.
    mutable QMutex mutex;
    QStringList updates;
    QStringList finals;
    QStringList errors;

    // Picks one of the three lists through a pointer to member and copies it under the lock. The
    // caller gets a snapshot that later appends cannot change while a comparison runs.
    QStringList get(QStringList Reports::*list) const {
        QMutexLocker lock(&mutex);
        return this->*list;
    }
};

// Awaits the task and stores either its result or the describeError text of whatever it threw,
// then sets done in both cases. Callers poll done with qWaitFor or QTRY_VERIFY. The three
// references point at the caller's locals, and each caller keeps the returned task in a local
// while it waits.
template <typename T> Task<void> capture(Task<T> task, std::optional<T>& value, QString& error, bool& done) {
    try {
        value = co_await task;
    } catch (...) {
        error = describeError(std::current_exception());
    }
    done = true;
}

} // namespace

// Each test gets a fresh virtual clock, fake token backend, fake speech server, provider and
// report lists from init(). Sessions are started through start(), which records them so cleanup()
// can wait for their release before tearing the fixtures down.
class AssemblyAIStreamingTranscriptionTests : public QObject {
    Q_OBJECT

    std::unique_ptr<ScopedVirtualClock> m_clock;
    // Serves the token route the provider posts to. respondToken() sets its answer, and requests()
    // shows what the provider actually sent.
    std::unique_ptr<fakes::FakeBackend> m_proxy;
    // Plays the streaming service: it can answer or withhold Begin and Terminate, send text
    // frames, turns and terminations, drop the connection, and record the frames and close code it
    // received.
    std::unique_ptr<FakeStreamingSpeechServer> m_speech;
    HttpClient m_network;
    // Built in init() from the token backend's base URL and the speech server's address;
    // aHandshakeThatNeverEndsTimesOut replaces it with one aimed at a silent server.
    std::unique_ptr<AssemblyAIStreamingTranscriptionProvider> m_provider;
    // Held by shared pointer so the callback lambdas can capture a copy and keep the lists alive
    // for as long as the session holds its callbacks, independent of the fixture.
    std::shared_ptr<Reports> m_reports;
    // The sessions a test started: its blocks on the session's queues hand it back to this
    // thread when they end, so a test is over only once each is gone (a session still held at
    // the process's end would leave its queues' threads behind).
    std::vector<std::weak_ptr<DovanStreamingTranscriptionSession>> m_started;

    // Routes POST /transcribe-token to a fixed status and body. init() installs a 200 answer with
    // a token, and tests that call this again rely on the later route being the one served.
    void respondToken(int status, const QByteArray& body) {
        m_proxy->route("POST", QStringLiteral("/transcribe-token"), fakes::FakeResponse::text(status, body));
    }

    // Starts a session and waits for the start to end; the error text when it failed.
    std::shared_ptr<DovanStreamingTranscriptionSession> start(QString* error = nullptr,
                                                              QStringList keyterms = {}) {
        // A copy of the shared pointer, so the lambdas below capture the lists by value rather
        // than capturing this.
        auto reports = m_reports;
        std::optional<std::shared_ptr<DovanStreamingTranscriptionSession>> session;
        QString failure;
        bool done = false;
        // Each callback appends to its list under the mutex, since it may run on a thread other
        // than the test's.
        auto task = capture(m_provider->startStreamingSession(
                                keyterms,
                                [reports](const QString& t) {
                                    QMutexLocker l(&reports->mutex);
                                    reports->updates << t;
                                },
                                [reports](const QString& t) {
                                    QMutexLocker l(&reports->mutex);
                                    reports->finals << t;
                                },
                                [reports](std::exception_ptr e) {
                                    QMutexLocker l(&reports->mutex);
                                    reports->errors << describeError(e);
                                }),
                            session, failure, done);
        // Waits up to 10 s of real time. A start that never ends only logs a warning here, so the
        // caller receives null and its own QVERIFY reports the failure.
        if (!QTest::qWaitFor([&] { return done; }, 10000)) {
            qWarning("session start did not end");
        }
        if (error) {
            *error = failure;
        }
        // Only a session that was actually returned is recorded, and only as a weak pointer, so
        // cleanup() can see when it is released without holding it.
        if (session && *session) {
            m_started.push_back(*session);
        }
        // Null when the start threw; the error text is then in failure and, if asked for, copied
        // to *error.
        return session.value_or(nullptr);
    }

    // Each of these returns a locked snapshot, which is what QTRY_COMPARE re-reads on every poll.
    QStringList updates() const { return m_reports->get(&Reports::updates); }
    QStringList finals() const { return m_reports->get(&Reports::finals); }
    QStringList errors() const { return m_reports->get(&Reports::errors); }

private slots:
    // The virtual clock is created first and reset last in cleanup(), so it spans the life of the
    // servers, the provider and the sessions it starts. The default token answer lets tests that
    // are not about tokens open sessions without any setup.
    void init() {
        m_clock = std::make_unique<ScopedVirtualClock>();
        m_proxy = std::make_unique<fakes::FakeBackend>();
        QVERIFY(m_proxy->listen());
        m_speech = std::make_unique<FakeStreamingSpeechServer>();
        QVERIFY(m_speech->listen());
        m_provider = std::make_unique<AssemblyAIStreamingTranscriptionProvider>(m_network, m_proxy->baseURL(),
                                                                                m_speech->baseAddress());
        m_reports = std::make_shared<Reports>();
        respondToken(200, R"({"token":"tmp-123","expires_in":60})");
    }
    // Waits up to 10 s for every recorded session to expire before resetting fixtures in the
    // reverse order of init(). The list is cleared before QVERIFY2, because a failing QVERIFY2
    // returns from cleanup() and the stale entries would otherwise reach the next test.
    void cleanup() {
        const bool released = QTest::qWaitFor(
            [this] {
                return std::all_of(m_started.begin(), m_started.end(),
                                   [](const auto& session) { return session.expired(); });
            },
            10000);
        m_started.clear();
        QVERIFY2(released, "a session was still held after its test");
        m_provider.reset();
        m_speech.reset();
        m_proxy.reset();
        m_clock.reset();
    }

    // A 2xx status with a string token succeeds even when other fields are present, and 201 is
    // treated like 200. A non-2xx status produces the HTTP error with its body text, and a body
    // that is not valid UTF-8 becomes "unknown".
    void tokenResponses_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("error");
        QTest::newRow("token") << 200 << QByteArray(R"({"token":"abc","other":1})") << "abc"
                               << "";
        // An empty string is still a token: the fetch succeeds and returns it rather than failing.
        QTest::newRow("empty token") << 200 << QByteArray(R"({"token":""})") << ""
                                     << "";
        QTest::newRow("no token") << 200 << QByteArray(R"({"expires_in":60})") << ""
                                  << "Invalid token response from proxy.";
        // Status 201 reaches the body check, so the error comes from the token not being a string
        // rather than from the status.
        QTest::newRow("token not a string") << 201 << QByteArray(R"({"token":5})") << ""
                                            << "Invalid token response from proxy.";
        QTest::newRow("plain text") << 200 << QByteArray("tmp-123") << ""
                                    << "Invalid token response from proxy.";
        QTest::newRow("busy") << 503 << QByteArray("busy") << ""
                              << "Failed to fetch AssemblyAI token (HTTP 503): busy";
        QTest::newRow("not UTF-8") << 500 << QByteArray("\xff\xfe") << ""
                                   << "Failed to fetch AssemblyAI token (HTTP 500): unknown";
        // A huge refusal's body is cut to a few kilobytes in the error, and in every log line
        // and message made of it.
        QTest::newRow("a refusal of 10 MB")
            << 500 << QByteArray("busy ").repeated(2 * 1024 * 1024) << ""
            << QStringLiteral("Failed to fetch AssemblyAI token (HTTP 500): ") + QStringLiteral("busy ").repeated(819) +
                   QStringLiteral("b…");
        // The body is 10,485,761 bytes and only its final byte is invalid. The result is
        // "unknown", so UTF-8 validity is judged on the whole body, not just on the prefix kept
        // for the message.
        QTest::newRow("a refusal of 10 MB, not UTF-8 at its end")
            << 500 << QByteArray("busy ").repeated(2 * 1024 * 1024) + "\xff" << ""
            << "Failed to fetch AssemblyAI token (HTTP 500): unknown";
    }
    // Beyond the returned value or error, checks the request itself: exactly one POST to the token
    // path, with no body and no authorization header.
    void tokenResponses() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, token);
        QFETCH(QString, error);
        respondToken(status, body);
        std::optional<QString> value;
        QString failure;
        bool done = false;
        // fetchTemporaryToken is driven on its own here, without starting a session.
        auto task = capture(m_provider->fetchTemporaryToken(), value, failure, done);
        QTRY_VERIFY(done);
        QCOMPARE(failure, error);
        QCOMPARE(value.value_or(QString()), token);
        const auto requests = m_proxy->requests("POST", QStringLiteral("/transcribe-token"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        QVERIFY(requests[0].body.isEmpty());
        QVERIFY(!requests[0].hasHeader("authorization"));
    }

    void socketAddressUsesSecureSocketsUnlessTheHostNamesAScheme() {
        QCOMPARE(
            AssemblyAIStreamingTranscriptionProvider::webSocketBaseAddress(QStringLiteral("speech.example")),
            QStringLiteral("wss://speech.example/v3/ws"));
        QCOMPARE(AssemblyAIStreamingTranscriptionProvider::webSocketBaseAddress(
                     QStringLiteral("ws://127.0.0.1:7070")),
                 QStringLiteral("ws://127.0.0.1:7070/v3/ws"));
    }

    // The fixed parameters always come first in the same order, and the token comes last. Keyterms
    // are trimmed and empties dropped, but order and duplicates are kept. They are sent as a JSON
    // array whose text is percent-encoded, with a slash escaped as \/. An absent token omits the
    // parameter, whereas an empty token still writes "token=".
    void webSocketURL_data() {
        QTest::addColumn<QStringList>("keyterms");
        QTest::addColumn<QVariant>("token");
        QTest::addColumn<QString>("query");
        const QString fixed =
            QStringLiteral("sample_rate=16000&encoding=pcm_s16le&format_turns=true&speech_model=u3-rt-pro");
        QTest::newRow("no keyterms") << QStringList{} << QVariant(QStringLiteral("t")) << fixed + "&token=t";
        QTest::newRow("all empty after trimming")
            << QStringList{" ", "\n\t", ""} << QVariant(QStringLiteral("t")) << fixed + "&token=t";
        QTest::newRow("trimmed, order and duplicates kept")
            << QStringList{" Mirelo ", "", "b", "Mirelo"} << QVariant(QStringLiteral("t"))
            << fixed + "&keyterms_prompt=%5B%22Mirelo%22,%22b%22,%22Mirelo%22%5D&token=t";
        QTest::newRow("slash escaped") << QStringList{"a/b"} << QVariant(QStringLiteral(""))
                                       << fixed + "&keyterms_prompt=%5B%22a%5C/b%22%5D&token=";
        // "&", "=", the space and "é" are percent-encoded inside the keyterm, but the "+" in the
        // token is written unchanged.
        QTest::newRow("separators and UTF-8")
            << QStringList{"x&y=z é"} << QVariant(QStringLiteral("a+b"))
            << fixed + "&keyterms_prompt=%5B%22x%26y%3Dz%20%C3%A9%22%5D&token=a+b";
        QTest::newRow("no token") << QStringList{} << QVariant() << fixed;
    }
    void webSocketURL() {
        QFETCH(QStringList, keyterms);
        QFETCH(QVariant, token);
        QFETCH(QString, query);
        // An invalid QVariant in the row stands for no token at all, which is a different case
        // from an empty one.
        const std::optional<QString> temporaryToken =
            token.isValid() ? std::optional<QString>(token.toString()) : std::nullopt;
        const QUrl url = AssemblyAIStreamingTranscriptionSession::makeWebSocketURL(
            "wss://speech.example/v3/ws", temporaryToken, keyterms);
        QCOMPARE(url.toEncoded(), QByteArray("wss://speech.example/v3/ws?") + query.toUtf8());
    }

    // A base address that does not parse makes makeWebSocketURL throw the provider error, so the
    // test fails if the call returns normally.
    void invalidBaseAddress() {
        try {
            AssemblyAIStreamingTranscriptionSession::makeWebSocketURL("not a url", QStringLiteral("t"), {});
            QFAIL("no error");
        } catch (const AssemblyAIStreamingTranscriptionProviderError& error) {
            QCOMPARE(error.message(), QStringLiteral("AssemblyAI websocket URL is invalid."));
        }
    }

    // Overrides init()'s token with an empty one to show the session still opens and sends
    // "token=" with an empty value. It also checks the token log line, that the server found no
    // fault in the query, and the 2.8 s fallback delay the session reports.
    void opensOnBeginWithTheTokenInTheQuery() {
        respondToken(200, R"({"token":""})");
        LogCapture log;
        auto session = start();
        QVERIFY(session);
        QVERIFY(log.contains(QStringLiteral("🎙️ AssemblyAI: fetched temporary token")));
        QCOMPARE(m_speech->queryProblem(), QString());
        QVERIFY(m_speech->query().endsWith(QStringLiteral("&token=")));
        QCOMPARE(session->finalTranscriptFallbackDelaySeconds(), 2.8);
    }

    // The server withholds Begin, and a Termination is sent as soon as the socket connects. The
    // start still resolves to a session instead of failing or hanging.
    void terminationBeforeBeginOpens() {
        m_speech->setAnswersBegin(false);
        auto speech = m_speech.get();
        bool sent = false;
        auto session = [&] {
            QString error;
            std::optional<std::shared_ptr<DovanStreamingTranscriptionSession>> value;
            bool done = false;
            auto task =
                capture(m_provider->startStreamingSession(
                            {}, [](const QString&) {}, [](const QString&) {}, [](std::exception_ptr) {}),
                        value, error, done);
            (void)QTest::qWaitFor(
                [&] {
                    // The wait predicate runs repeatedly, so the flag keeps the termination to a
                    // single send once the connection exists.
                    if (!sent && speech->isConnected()) {
                        speech->sendTermination();
                        sent = true;
                    }
                    return done;
                },
                10000);
            return value.value_or(nullptr);
        }();
        QVERIFY(session);
    }

    // The "error" field is preferred over "message", with a fixed text when neither is present,
    // and the type is matched regardless of case. A 512 KB error is cut to 4096 characters plus an
    // ellipsis. A frame past a megabyte closes the socket with code 1009 instead, and a message
    // with no type fails as unreadable data.
    void failureBeforeBeginFailsTheStart_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("error");
        QTest::newRow("error and message")
            << QByteArray(R"({"type":"Error","error":"bad token","message":"m"})") << "bad token";
        QTest::newRow("message only") << QByteArray(R"({"type":"error","message":"m"})") << "m";
        QTest::newRow("neither") << QByteArray(R"({"type":"Error","error_code":3005})")
                                 << "AssemblyAI returned an error.";
        QTest::newRow("an error of 512 KB")
            << QByteArray(R"({"type":"Error","error":")") + QByteArray(512 * 1024, 'e') + QByteArray(R"("})")
            << QString(4096, u'e') + QStringLiteral("…");
        // A message larger than any the service sends is not gathered: the socket closes.
        QTest::newRow("a message past a megabyte")
            << QByteArray(R"({"type":"Error","error":")") + QByteArray(2 * 1024 * 1024, 'e') + QByteArray(R"("})")
            << "The connection was closed (code 1009).";
        QTest::newRow("no type") << QByteArray(R"({"error":"x"})")
                                 << "The data couldn’t be read because it isn’t in the correct format.";
    }
    // Without Begin, the first message decides the start. The start must fail with the expected
    // text and return no session. The same text also reaches the error callback exactly once,
    // along with a failure log line.
    void failureBeforeBeginFailsTheStart() {
        QFETCH(QByteArray, message);
        QFETCH(QString, error);
        m_speech->setAnswersBegin(false);
        LogCapture log;
        bool sent = false;
        std::optional<std::shared_ptr<DovanStreamingTranscriptionSession>> value;
        QString failure;
        bool done = false;
        auto reports = m_reports;
        auto task = capture(m_provider->startStreamingSession(
                                {}, [](const QString&) {}, [](const QString&) {},
                                [reports](std::exception_ptr e) {
                                    QMutexLocker l(&reports->mutex);
                                    reports->errors << describeError(e);
                                }),
                            value, failure, done);
        // The message is sent only after the socket is connected, and only once, from inside the
        // polling predicate.
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (!sent && m_speech->isConnected()) {
                    m_speech->sendText(message);
                    sent = true;
                }
                return done;
            },
            10000));
        QCOMPARE(failure, error);
        QVERIFY(!value);
        QTRY_COMPARE(errors(), QStringList{error});
        QVERIFY(log.contains(QStringLiteral("[AssemblyAI] ❌ Session failed with error: ") + error));
    }

    // Turns as they arrive, then the final transcript that the deadline gives.
    void turns_data() {
        QTest::addColumn<QByteArrayList>("messages");
        QTest::addColumn<QStringList>("expectedUpdates");
        QTest::addColumn<QString>("expectedFinal");
        QTest::newRow("without order: the active turn's, else the next after the stored")
            << QByteArrayList{R"({"type":"Turn","transcript":"one","end_of_turn":false})",
                              R"({"type":"Turn","transcript":" one two ","end_of_turn":true})",
                              R"({"type":"Turn","transcript":"three","end_of_turn":true})",
                              R"({"type":"Turn","transcript":"Three.","turn_order":1,"turn_is_formatted":true})"}
            << QStringList{"one", "one two", "one two three", "one two Three."} << "one two Three.";
        QTest::newRow("formatted replaces unformatted, not the reverse")
            << QByteArrayList{R"({"type":"Turn","transcript":"hi there","turn_order":0,"end_of_turn":true})",
                              R"({"type":"Turn","transcript":"Hi there.","turn_order":0,"end_of_turn":true,"turn_is_formatted":true})",
                              R"({"type":"Turn","transcript":"hi there","turn_order":0,"end_of_turn":true})"}
            << QStringList{"hi there", "Hi there.", "Hi there."} << "Hi there.";
        QTest::newRow("composition in turn order with the active turn last")
            << QByteArrayList{R"({"type":"Turn","transcript":"world.","turn_order":2,"end_of_turn":true})",
                              R"({"type":"Turn","transcript":"Hello,","turn_order":1,"end_of_turn":true})",
                              R"({"type":"Turn","transcript":"again","end_of_turn":false})"}
            << QStringList{"world.", "Hello, world.", "Hello, world. again"} << "Hello, world. again";
        QTest::newRow("composition of a partial after a formatted turn")
            << QByteArrayList{R"({"type":"Turn","transcript":"hello world","turn_order":0,"end_of_turn":true})",
                              R"({"type":"Turn","transcript":"Hello, world.","turn_order":0,"end_of_turn":true,"turn_is_formatted":true})",
                              R"({"type":"Turn","transcript":"again","turn_order":1,"end_of_turn":false})"}
            << QStringList{"hello world", "Hello, world.", "Hello, world. again"} << "Hello, world. again";
        QTest::newRow("type in any case, unknown types ignored")
            << QByteArrayList{R"({"type":"SpeechStarted","timestamp":12})",
                              R"({"type":"TURN","transcript":"a","turn_order":0,"end_of_turn":true})",
                              R"({"type":"Something","transcript":"ignored"})",
                              R"({"type":"turn","transcript":"b","turn_order":1,"end_of_turn":false})"}
            << QStringList{"a", "a b"} << "a b";
        // The blank finished turn is stored at 0 but contributes nothing and produces no update.
        // "x", which has no order, is placed at 1, and the composition is just "x".
        QTest::newRow("empty finished turn stored as nothing")
            << QByteArrayList{R"({"type":"Turn","transcript":"  ","turn_order":0,"end_of_turn":true})",
                              R"({"type":"Turn","transcript":"x","end_of_turn":true})"}
            << QStringList{"x"} << "x";
        // A turn with no order that follows order 2147483647 is still composed after it rather
        // than before.
        QTest::newRow("without order after the largest order")
            << QByteArrayList{R"({"type":"Turn","transcript":"last","turn_order":2147483647,"end_of_turn":true})",
                              R"({"type":"Turn","transcript":"after","end_of_turn":true})"}
            << QStringList{"last", "last after"} << "last after";
        // An empty partial produces no update, yet the deadline still delivers a final transcript,
        // and it is the empty string.
        QTest::newRow("no text: the deadline gives an empty transcript")
            << QByteArrayList{R"({"type":"Turn","transcript":"","turn_order":0,"end_of_turn":false})"}
            << QStringList{} << "";
    }
    // Turn orders are whole numbers of the int range; anything else fails the message.
    void turnOrderRange_data() {
        QTest::addColumn<QByteArray>("order");
        QTest::addColumn<QVariant>("decoded");
        QTest::newRow("largest") << QByteArray("2147483647") << QVariant(2147483647);
        QTest::newRow("smallest") << QByteArray("-2147483648") << QVariant(int(-2147483648LL));
        QTest::newRow("written as a real") << QByteArray("3.0") << QVariant(3);
        QTest::newRow("one beyond the largest") << QByteArray("2147483648") << QVariant();
        QTest::newRow("one below the smallest") << QByteArray("-2147483649") << QVariant();
        QTest::newRow("a fraction") << QByteArray("1.5") << QVariant();
        QTest::newRow("far beyond any integer") << QByteArray("1e300") << QVariant();
        QTest::newRow("far below any integer") << QByteArray("-1e300") << QVariant();
    }
    // An invalid decoded value means decodeTurnMessage must return no message; otherwise the order
    // must equal the decoded int.
    void turnOrderRange() {
        QFETCH(QByteArray, order);
        QFETCH(QVariant, decoded);
        const auto message = AssemblyAIStreamingTranscriptionSession::decodeTurnMessage(
            R"({"type":"Turn","transcript":"x","turn_order":)" + order + "}");
        QCOMPARE(message.has_value(), decoded.isValid());
        if (message) {
            QCOMPARE(message->turnOrder, std::optional<int>(decoded.toInt()));
        }
    }

    // Every update is reported as the messages arrive, but no final transcript is. The request
    // sends ForceEndpoint, and the deadline falls 1.4 s later on the virtual clock: nothing is
    // delivered at 1.39 s, and the final arrives at 1.40 s. The final is followed by a Terminate
    // frame, and no error is reported.
    void turns() {
        QFETCH(QByteArrayList, messages);
        QFETCH(QStringList, expectedUpdates);
        QFETCH(QString, expectedFinal);
        auto session = start();
        QVERIFY(session);
        for (const QByteArray& message : messages) {
            m_speech->sendText(message);
        }
        QTRY_COMPARE(updates(), expectedUpdates);
        // Finished turns alone deliver nothing until asked.
        QVERIFY(finals().isEmpty());
        session->requestFinalTranscript();
        QTRY_COMPARE(m_speech->textFrames(), QByteArrayList{R"({"type":"ForceEndpoint"})"});
        // Moving only the virtual clock lets the test put the deadline between two exact instants
        // without waiting in real time.
        m_clock->advance(1.39);
        // A deadline that fired early would have reached the state queue by now.
        drainAllExecutors();
        QVERIFY(finals().isEmpty());
        m_clock->advance(0.01);
        QTRY_COMPARE(finals(), QStringList{expectedFinal});
        QTRY_COMPARE(m_speech->textFrames(),
                     (QByteArrayList{R"({"type":"ForceEndpoint"})", R"({"type":"Terminate"})"}));
        QCOMPARE(errors(), QStringList{});
    }

    // After the request the first finished turn delivers; later requests and turns do not.
    void finalTranscriptIsDeliveredOnce() {
        auto session = start();
        QVERIFY(session);
        m_speech->sendTurn(0, QStringLiteral("open the"), false, false);
        QTRY_COMPARE(updates(), QStringList{"open the"});
        session->requestFinalTranscript();
        m_clock->advance(1.0);
        // The second request restarts the deadline.
        session->requestFinalTranscript();
        m_clock->advance(0.5);
        QTRY_COMPARE(m_speech->textFrames().size(), 2);
        QVERIFY(finals().isEmpty());
        m_speech->sendTurn(0, QStringLiteral("open the menu"), true, false);
        QTRY_COMPARE(finals(), QStringList{"open the menu"});
        m_speech->sendTurn(0, QStringLiteral("Open the menu."), true, true);
        QTRY_COMPARE(updates().size(), 3);
        session->requestFinalTranscript();
        m_clock->advance(3);
        QTRY_COMPARE(m_speech->textFrames(),
                     (QByteArrayList{R"({"type":"ForceEndpoint"})", R"({"type":"ForceEndpoint"})",
                                     R"({"type":"Terminate"})", R"({"type":"ForceEndpoint"})"}));
        QCOMPARE(finals(), QStringList{"open the menu"});
        QCOMPARE(errors(), QStringList{});
    }

    // A termination before the request delivers nothing, and updates keep flowing after it. Once
    // the final transcript is requested, a termination delivers the current unfinished text,
    // "hello there", without waiting for the deadline.
    void terminationDeliversWhenAwaited() {
        auto session = start();
        QVERIFY(session);
        m_speech->sendTurn(0, QStringLiteral("hello"), false, false);
        QTRY_COMPARE(updates(), QStringList{"hello"});
        m_speech->sendTermination();
        // Termination alone, before the request, delivers nothing.
        m_speech->sendTurn(0, QStringLiteral("hello there"), false, false);
        QTRY_COMPARE(updates().size(), 2);
        QVERIFY(finals().isEmpty());
        session->requestFinalTranscript();
        m_speech->sendTermination();
        QTRY_COMPARE(finals(), QStringList{"hello there"});
    }

    // The partial transcript is delivered only when the final transcript was requested and some
    // text exists. Every other case reports an error instead. The error column is left empty for
    // drops, whose text is not fixed.
    void failuresDuringSession_data() {
        QTest::addColumn<QString>("partial");
        QTest::addColumn<bool>("requested");
        QTest::addColumn<QByteArray>("failure"); // a message, or "drop"
        QTest::addColumn<QString>("error");      // the error text; empty for any
        QTest::addColumn<bool>("delivers");
        QTest::newRow("drop after the request with text")
            << "open the menu" << true << QByteArray("drop") << "" << true;
        QTest::newRow("drop after the request without text")
            << "" << true << QByteArray("drop") << "" << false;
        QTest::newRow("drop with text before the request")
            << "open the menu" << false << QByteArray("drop") << "" << false;
        QTest::newRow("error message with text")
            << "open" << true << QByteArray(R"({"type":"Error","error":"Session expired"})")
            << "Session expired" << true;
        QTest::newRow("error message text")
            << "" << false << QByteArray(R"({"type":"error","message":"Too many sessions"})")
            << "Too many sessions" << false;
        QTest::newRow("error message without text")
            << "" << true << QByteArray(R"({"type":"Error"})") << "AssemblyAI returned an error." << false;
        QTest::newRow("turn order as a string")
            << "" << true << QByteArray(R"({"type":"Turn","transcript":"x","turn_order":"1"})")
            << "The data couldn’t be read because it isn’t in the correct format." << false;
        QTest::newRow("not JSON") << "" << false << QByteArray("{")
                                  << "The data couldn’t be read because it isn’t in the correct format."
                                  << false;
    }
    // The log is captured only after the start, so it holds just this session's failure handling.
    // With a request, the test waits until the ForceEndpoint frame has arrived before the failure
    // is caused.
    void failuresDuringSession() {
        QFETCH(QString, partial);
        QFETCH(bool, requested);
        QFETCH(QByteArray, failure);
        QFETCH(QString, error);
        QFETCH(bool, delivers);
        auto session = start();
        QVERIFY(session);
        LogCapture log;
        if (!partial.isEmpty()) {
            m_speech->sendTurn(0, partial, false, false);
            QTRY_COMPARE(updates(), QStringList{partial});
        }
        if (requested) {
            session->requestFinalTranscript();
            QTRY_COMPARE(m_speech->textFrames().size(), 1);
        }
        // The ternary is used as a statement: "drop" closes the connection, and anything else is
        // sent as a text frame.
        failure == "drop" ? m_speech->drop() : m_speech->sendText(failure);
        const QString warning =
            QStringLiteral("[AssemblyAI] ⚠️ WebSocket error during active session, delivering partial "
                           "transcript as fallback: ");
        const QString failed = QStringLiteral("[AssemblyAI] ❌ Session failed with error: ");
        // On delivery, exactly one fallback warning must appear, carrying the error text, and no
        // failure line may come before it. On failure, exactly one error is reported, with one
        // failure log line, no warning and no final transcript.
        if (delivers) {
            QTRY_COMPARE(finals(), QStringList{partial});
            QCOMPARE(log.linesStartingWith(warning).size(), 1);
            QVERIFY(log.linesStartingWith(warning + error).size() == 1);
            // The Terminate that follows the delivery may fail on a dropped socket and be
            // reported then; that is after the delivery, not instead of it.
            const QStringList lines = log.lines();
            const auto warned = std::find_if(lines.begin(), lines.end(),
                                             [&](const QString& line) { return line.startsWith(warning); });
            QVERIFY(std::none_of(lines.begin(), warned,
                                 [&](const QString& line) { return line.startsWith(failed); }));
        } else {
            QTRY_COMPARE(errors().size(), 1);
            if (!error.isEmpty()) {
                QCOMPARE(errors(), QStringList{error});
            }
            // When the error column is empty, the prefix alone is matched, so any single failure
            // line passes.
            QCOMPARE(log.linesStartingWith(failed + error).size(), 1);
            QVERIFY(log.linesStartingWith(warning).isEmpty());
            QCOMPARE(finals(), QStringList{});
        }
    }

    // A server that takes the connection and never answers the upgrade: the socket's
    // request time-out ends the start through the session's failure path.
    void aHandshakeThatNeverEndsTimesOut() {
        // The silent server accepts TCP but never answers the upgrade. The provider is rebuilt to
        // aim at it, which destroys the one made in init().
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        m_provider = std::make_unique<AssemblyAIStreamingTranscriptionProvider>(
            m_network, m_proxy->baseURL(), QStringLiteral("ws://127.0.0.1:%1/v3/ws").arg(silent.serverPort()));
        LogCapture log;
        std::optional<std::shared_ptr<DovanStreamingTranscriptionSession>> value;
        QString failure;
        bool done = false;
        auto reports = m_reports;
        auto task = capture(m_provider->startStreamingSession(
                                {}, [](const QString&) {}, [](const QString&) {},
                                [reports](std::exception_ptr e) {
                                    QMutexLocker l(&reports->mutex);
                                    reports->errors << describeError(e);
                                }),
                            value, failure, done);
        QTRY_VERIFY(silent.hasPendingConnections());
        // At 0.1 s before the socket's request time-out nothing has ended, even after queued work
        // is drained. The last 0.1 s ends the start with the time-out error, which is reported to
        // both the start and the error callback.
        m_clock->advance(AssemblyAIStreamingTranscriptionSession::socketRequestTimeoutSeconds - 0.1);
        drainAllExecutors();
        QVERIFY(!done);
        m_clock->advance(0.1);
        QTRY_VERIFY(done);
        QCOMPARE(failure, QStringLiteral("The request timed out."));
        QVERIFY(!value);
        QTRY_COMPARE(errors(), QStringList{QStringLiteral("The request timed out.")});
        QVERIFY(
            log.contains(QStringLiteral("[AssemblyAI] ❌ Session failed with error: The request timed out.")));
    }

    // A session released after its test's clock is gone touches nothing of it.
    void aSessionReleasedAfterItsClockIsGoneIsHarmless() {
        // The request arms the deadline timer on the test's clock. The clock is then destroyed
        // before the session, and drainAllExecutors runs whatever the release queued while no
        // clock exists.
        auto session = start();
        QVERIFY(session);
        session->requestFinalTranscript(); // arms the deadline timer on the test's clock
        m_clock.reset();
        session.reset();
        drainAllExecutors();
    }

    // The close after a delivered transcript, the service's answer to Terminate or our own
    // cancel, is the session's end: logged as one, not as a failure, and not reported.
    void theCloseAfterTheTranscriptIsTheSessionsEnd_data() {
        QTest::addColumn<bool>("serviceCloses");
        QTest::newRow("closed by the cancel") << false;
        QTest::newRow("closed by the service after Terminate") << true;
    }
    // setAnswersTerminate chooses whether the service closes the socket on Terminate. When it does
    // not, the test's cancel closes it instead, with close code 1001 and a second Terminate frame.
    // Either way the log shows exactly one "Session ended" line, with no failure line and no
    // error.
    void theCloseAfterTheTranscriptIsTheSessionsEnd() {
        QFETCH(bool, serviceCloses);
        m_speech->setAnswersTerminate(serviceCloses);
        auto session = start();
        QVERIFY(session);
        LogCapture log;
        session->requestFinalTranscript();
        m_speech->sendTurn(0, QStringLiteral("Done."), true, true);
        QTRY_COMPARE(finals(), QStringList{"Done."});
        if (!serviceCloses) {
            // The delivery queues its Terminate right after the callback; cancel after that.
            drainAllExecutors();
            session->cancel();
            QTRY_COMPARE(m_speech->clientCloseCode(), 1001);
            QCOMPARE(m_speech->textFrames(),
                     (QByteArrayList{R"({"type":"ForceEndpoint"})", R"({"type":"Terminate"})",
                                     R"({"type":"Terminate"})"}));
        }
        QTRY_COMPARE(log.linesStartingWith(QStringLiteral("[AssemblyAI] Session ended: ")).size(), 1);
        QVERIFY(log.linesStartingWith(QStringLiteral("[AssemblyAI] ❌")).isEmpty());
        QCOMPARE(errors(), QStringList{});
        QCOMPARE(finals(), QStringList{"Done."});
        session->cancel();
    }

    // Whatever the service still sends once the session was cancelled is dropped: no update, no
    // final transcript (not at its termination, not from the deadline), no error.
    void aCancelledSessionReportsNothing_data() {
        QTest::addColumn<bool>("requested");
        QTest::addColumn<QByteArrayList>("messages");
        const QByteArray partial = R"({"type":"Turn","transcript":"cancel this","turn_order":0,"end_of_turn":false})";
        QTest::newRow("a turn") << false << QByteArrayList{partial};
        QTest::newRow("a finished turn after the request")
            << true << QByteArrayList{R"({"type":"Turn","transcript":"cancel this","turn_order":0,"end_of_turn":true})"};
        QTest::newRow("the termination after the request")
            << true << QByteArrayList{partial, R"({"type":"Termination","audio_duration_seconds":1})"};
        QTest::newRow("an error after the request")
            << true << QByteArrayList{partial, R"({"type":"Error","error":"Session expired"})"};
    }
    // The messages are sent after cancel() returns. Waiting for the "Session ended" log line is
    // enough to know they were handled, because they are queued ahead of the close. Advancing by
    // the full explicit deadline then shows that a timer armed by the request delivers nothing
    // either.
    void aCancelledSessionReportsNothing() {
        QFETCH(bool, requested);
        QFETCH(QByteArrayList, messages);
        auto session = start();
        QVERIFY(session);
        LogCapture log;
        if (requested) {
            session->requestFinalTranscript();
            QTRY_COMPARE(m_speech->textFrames().size(), 1);
        }
        session->cancel();
        // Sent before the cancel's close reaches the service, so they arrive all the same.
        for (const QByteArray& message : messages) {
            m_speech->sendText(message);
        }
        // The session's end (the socket's close, or the service's error when it came first) is
        // handled after the messages sent before it, on the same queue.
        QTRY_VERIFY(!log.linesStartingWith(QStringLiteral("[AssemblyAI] Session ended: ")).isEmpty());
        m_clock->advance(AssemblyAIStreamingTranscriptionSession::explicitFinalTranscriptDeadlineSeconds);
        drainAllExecutors();
        QCOMPARE(updates(), QStringList{});
        QCOMPARE(finals(), QStringList{});
        QCOMPARE(errors(), QStringList{});
        QVERIFY(log.linesStartingWith(QStringLiteral("[AssemblyAI] ❌")).isEmpty());
        QVERIFY(log.linesStartingWith(QStringLiteral("[AssemblyAI] ⚠️")).isEmpty());
    }

    // The socket honours the proxy variables as the token request does: through the proxy as
    // a CONNECT tunnel when the variable of its scheme (ws: http_proxy) or all_proxy names one,
    // straight to the server when no_proxy covers the host or only another scheme's is set.
    void theSocketGoesThroughTheProxyTheEnvironmentNames_data() {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("noProxy");
        QTest::addColumn<bool>("tunnelled");
        QTest::newRow("http_proxy") << QByteArray("http_proxy") << QByteArray() << true;
        QTest::newRow("all_proxy") << QByteArray("all_proxy") << QByteArray() << true;
        QTest::newRow("https_proxy only") << QByteArray("https_proxy") << QByteArray() << false;
        QTest::newRow("http_proxy, no_proxy covers the host")
            << QByteArray("http_proxy") << QByteArray("example.com, 127.0.0.1") << false;
    }
    // The scope guard unsets both variables on every exit path, including a failing QVERIFY, so
    // later tests see an unchanged environment.
    void theSocketGoesThroughTheProxyTheEnvironmentNames() {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, noProxy);
        QFETCH(bool, tunnelled);
        fakes::FakeForwardProxy proxy;
        QVERIFY(proxy.listen());
        const auto restore = qScopeGuard([variable] {
            qunsetenv(variable.constData());
            qunsetenv("no_proxy");
        });
        qputenv(variable.constData(), proxy.url().toUtf8());
        if (!noProxy.isEmpty()) {
            qputenv("no_proxy", noProxy);
        }
        auto session = start();
        QVERIFY(session);
        m_speech->sendTurn(0, QStringLiteral("through"), false, false);
        QTRY_COMPARE(updates(), QStringList{"through"});

        QByteArrayList tunnels;
        // Only CONNECT lines are kept, because the token request goes through the same proxy as a
        // plain POST line.
        for (const QByteArray& line : proxy.requestLines()) {
            if (line.startsWith("CONNECT ")) {
                tunnels.append(line);
            }
        }
        const QByteArray speechTunnel =
            "CONNECT 127.0.0.1:" + QByteArray::number(QUrl(m_speech->baseAddress()).port()) + " HTTP/1.1";
        QCOMPARE(tunnels, tunnelled ? QByteArrayList{speechTunnel} : QByteArrayList{});
        // The token request goes the same way over plain HTTP.
        const QByteArray tokenLine = "POST " + m_proxy->baseURL().toUtf8() + "/transcribe-token HTTP/1.1";
        QCOMPARE(proxy.requestLines().contains(tokenLine), tunnelled);
        if (!tunnelled) {
            // When nothing is proxied, the proxy must see no connection at all, not just no
            // CONNECT line.
            QCOMPARE(proxy.connectionCount(), 0);
        }
        session->cancel();
    }
};

// Runs the tests with a non-GUI application object, which provides the event loop that qWaitFor
// and QTRY_* spin.
QTEST_GUILESS_MAIN(AssemblyAIStreamingTranscriptionTests)
#include "AssemblyAIStreamingTranscriptionTests.moc"
