// The streaming provider and session against a loopback proxy and speech server.

#include "FakeStreamingSpeechServer.h"
#include "HttpTestServer.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"
#include "Support/VirtualClock.h"
#include "Voice/AssemblyAIStreamingTranscriptionProvider.h"
#include "Voice/AssemblyAIStreamingTranscriptionSession.h"

#include <QMutex>
#include <QtTest>

using namespace mirelo;
using namespace mirelo::testing;

namespace {

// What the session reported, from whichever thread.
struct Reports {
    mutable QMutex mutex;
    QStringList updates;
    QStringList finals;
    QStringList errors;

    QStringList get(QStringList Reports::*list) const {
        QMutexLocker lock(&mutex);
        return this->*list;
    }
};

template <typename T> Task<void> capture(Task<T> task, std::optional<T>& value, QString& error, bool& done) {
    try {
        value = co_await task;
    } catch (...) {
        error = describeError(std::current_exception());
    }
    done = true;
}

} // namespace

class AssemblyAIStreamingTranscriptionTests : public QObject {
    Q_OBJECT

    std::unique_ptr<ScopedVirtualClock> m_clock;
    std::unique_ptr<HttpTestServer> m_proxy;
    std::unique_ptr<FakeStreamingSpeechServer> m_speech;
    std::unique_ptr<AssemblyAIStreamingTranscriptionProvider> m_provider;
    std::shared_ptr<Reports> m_reports;

    void respondToken(int status, const QByteArray& body) {
        m_proxy->respond(QStringLiteral("/transcribe-token"), {status, body, {}});
    }

    // Starts a session and waits for the start to end; the error text when it failed.
    std::shared_ptr<DovanStreamingTranscriptionSession> start(QString* error = nullptr,
                                                              QStringList keyterms = {}) {
        auto reports = m_reports;
        std::optional<std::shared_ptr<DovanStreamingTranscriptionSession>> session;
        QString failure;
        bool done = false;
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
        if (!QTest::qWaitFor([&] { return done; }, 10000)) {
            qWarning("session start did not end");
        }
        if (error) {
            *error = failure;
        }
        return session.value_or(nullptr);
    }

    QStringList updates() const { return m_reports->get(&Reports::updates); }
    QStringList finals() const { return m_reports->get(&Reports::finals); }
    QStringList errors() const { return m_reports->get(&Reports::errors); }

private slots:
    void init() {
        m_clock = std::make_unique<ScopedVirtualClock>();
        m_proxy = std::make_unique<HttpTestServer>();
        QVERIFY(m_proxy->listen());
        m_speech = std::make_unique<FakeStreamingSpeechServer>();
        QVERIFY(m_speech->listen());
        m_provider = std::make_unique<AssemblyAIStreamingTranscriptionProvider>(m_proxy->baseURL(),
                                                                                m_speech->baseAddress());
        m_reports = std::make_shared<Reports>();
        respondToken(200, R"({"token":"tmp-123","expires_in":60})");
    }
    void cleanup() {
        m_provider.reset();
        m_speech.reset();
        m_proxy.reset();
        m_clock.reset();
    }

    void tokenResponses_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("error");
        QTest::newRow("token") << 200 << QByteArray(R"({"token":"abc","other":1})") << "abc"
                               << "";
        QTest::newRow("empty token") << 200 << QByteArray(R"({"token":""})") << ""
                                     << "";
        QTest::newRow("no token") << 200 << QByteArray(R"({"expires_in":60})") << ""
                                  << "Invalid token response from proxy.";
        QTest::newRow("token not a string") << 201 << QByteArray(R"({"token":5})") << ""
                                            << "Invalid token response from proxy.";
        QTest::newRow("plain text") << 200 << QByteArray("tmp-123") << ""
                                    << "Invalid token response from proxy.";
        QTest::newRow("busy") << 503 << QByteArray("busy") << ""
                              << "Failed to fetch AssemblyAI token (HTTP 503): busy";
        QTest::newRow("not UTF-8") << 500 << QByteArray("\xff\xfe") << ""
                                   << "Failed to fetch AssemblyAI token (HTTP 500): unknown";
    }
    void tokenResponses() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, token);
        QFETCH(QString, error);
        respondToken(status, body);
        std::optional<QString> value;
        QString failure;
        bool done = false;
        auto task = capture(m_provider->fetchTemporaryToken(), value, failure, done);
        QTRY_VERIFY(done);
        QCOMPARE(failure, error);
        QCOMPARE(value.value_or(QString()), token);
        const auto requests = m_proxy->requestsFor(QStringLiteral("/transcribe-token"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        QVERIFY(requests[0].body.isEmpty());
        QVERIFY(!requests[0].headers.contains("authorization"));
    }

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
        QTest::newRow("separators and UTF-8")
            << QStringList{"x&y=z é"} << QVariant(QStringLiteral("a+b"))
            << fixed + "&keyterms_prompt=%5B%22x%26y%3Dz%20%C3%A9%22%5D&token=a+b";
        QTest::newRow("no token") << QStringList{} << QVariant() << fixed;
    }
    void webSocketURL() {
        QFETCH(QStringList, keyterms);
        QFETCH(QVariant, token);
        QFETCH(QString, query);
        const std::optional<QString> temporaryToken =
            token.isValid() ? std::optional<QString>(token.toString()) : std::nullopt;
        const QUrl url = AssemblyAIStreamingTranscriptionSession::makeWebSocketURL(
            "wss://speech.example/v3/ws", temporaryToken, keyterms);
        QCOMPARE(url.toEncoded(), QByteArray("wss://speech.example/v3/ws?") + query.toUtf8());
    }

    void invalidBaseAddress() {
        try {
            AssemblyAIStreamingTranscriptionSession::makeWebSocketURL("not a url", QStringLiteral("t"), {});
            QFAIL("no error");
        } catch (const AssemblyAIStreamingTranscriptionProviderError& error) {
            QCOMPARE(error.message(), QStringLiteral("AssemblyAI websocket URL is invalid."));
        }
    }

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

    void failureBeforeBeginFailsTheStart_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("error");
        QTest::newRow("error and message")
            << QByteArray(R"({"type":"Error","error":"bad token","message":"m"})") << "bad token";
        QTest::newRow("message only") << QByteArray(R"({"type":"error","message":"m"})") << "m";
        QTest::newRow("neither") << QByteArray(R"({"type":"Error","error_code":3005})")
                                 << "AssemblyAI returned an error.";
        QTest::newRow("no type") << QByteArray(R"({"error":"x"})")
                                 << "The data couldn’t be read because it isn’t in the correct format.";
    }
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
};

QTEST_GUILESS_MAIN(AssemblyAIStreamingTranscriptionTests)
#include "AssemblyAIStreamingTranscriptionTests.moc"
