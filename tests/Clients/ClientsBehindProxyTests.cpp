// The proxy variables reach every client, because every client sends through the process's
// one HTTP client: the chat request, the recording's upload, the identity service's sign-in
// and the backend's JSON calls go through the proxy a user names (plain HTTP in absolute
// form with http_proxy, a CONNECT tunnel carrying TLS with https_proxy), and straight to the
// server when no_proxy covers its host. Both ends are loopback fakes: a forwarding proxy in
// front of a fake backend, which serves TLS with a throwaway certificate the client trusts.
// libcurl does not leave 127.0.0.1 out of proxying by itself; the rows without no_proxy
// would fail if it did, as the server would see the request without the proxy seeing it.
// Memory steps also reach the server through a proxy that closes every connection after its
// response without saying so.

#include "Clients/BackendProxyClient.h"
#include "Clients/ClaudeAPI.h"
#include "Clients/RestIdentityClient.h"
#include "Support/Bundle.h"
#include "Support/HttpClient.h"
#include "Support/PlatformError.h"
#include "TestSupport/ScopedUserDefaults.h"
#include "Voice/OpenAIAudioTranscriptionProvider.h"
#include "fakes/FakeBackend.h"
#include "fakes/FakeForwardProxy.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeSecretStore.h"
#include "fakes/TestCertificate.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

using namespace mirelo;
using namespace mirelo::fakes;
using namespace mirelo::testing;

namespace {

enum class Call { Chat, RecordingUpload, IdentitySignIn, BackendJson };

// What a call ended with: the answer it read, or the error it failed with.
struct Outcome {
    bool finished = false;
    QString answer;
    QString error;
};

template <typename T>
Task<void> settle(Task<T> task, Outcome* outcome, std::function<QString(const T&)> describe) {
    try {
        const T value = co_await task;
        outcome->answer = describe(value);
    } catch (...) {
        outcome->error = describeError(std::current_exception());
    }
    outcome->finished = true;
}

Task<void> settleVoid(Task<void> task, Outcome* outcome) {
    try {
        co_await task;
    } catch (...) {
        outcome->error = describeError(std::current_exception());
    }
    outcome->finished = true;
}

// The request line's method and target in origin form, without the query.
QByteArray methodAndPath(const QByteArray& method, const QByteArray& target) {
    return method + ' ' + QUrl::fromEncoded(target).path(QUrl::FullyEncoded).toUtf8();
}

void writePlist(const QString& path, const QMap<QString, QString>& values) {
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n";
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        xml += "<key>" + it.key().toUtf8() + "</key><string>" + it.value().toUtf8() + "</string>\n";
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(xml + "</dict></plist>\n");
}

} // namespace

Q_DECLARE_METATYPE(Call)

class ClientsBehindProxyTests : public QObject {
    Q_OBJECT

private:
    TestCertificate m_certificate;
    QTemporaryDir m_resources;
    std::unique_ptr<Bundle> m_bundle;
    std::unique_ptr<ScopedUserDefaults> m_defaults;
    FakeSecretStore m_keyring;
    std::unique_ptr<HttpClient> m_network;
    std::unique_ptr<FakeBackend> m_backend;
    std::unique_ptr<FakeIdentityService> m_identityService;
    std::unique_ptr<FakeForwardProxy> m_proxy;
    // What the running call needs kept until it ends.
    std::vector<std::shared_ptr<void>> m_keep;
    std::vector<Task<void>> m_tasks;
    Outcome m_outcome;
    // The upload's start; its transcript comes through the session's callbacks into m_outcome.
    Outcome m_startOutcome;

    template <typename T> void keep(std::shared_ptr<T> object) { m_keep.push_back(std::move(object)); }

    // Starts `call` against the backend; its path on the server and the answer it should read.
    std::pair<QByteArray, QString> start(Call call) {
        const QString base = m_backend->baseURL();
        switch (call) {
        case Call::Chat: {
            m_backend->route("POST", QStringLiteral("/chat"),
                             FakeResponse::chatStream({QStringLiteral("over the proxy")}));
            auto api = std::make_shared<ClaudeAPI>(*m_network, base + QStringLiteral("/chat"),
                                                   QStringLiteral("model"));
            keep(api);
            std::function<QString(const ClaudeReply&)> text = [](const ClaudeReply& reply) {
                return reply.text;
            };
            m_tasks.push_back(settle(
                api->analyzeImageStreaming({}, QStringLiteral("be brief"), {}, QStringLiteral("what?")),
                &m_outcome, text));
            return {"/chat", QStringLiteral("over the proxy")};
        }
        case Call::RecordingUpload: {
            m_backend->route("POST", QStringLiteral("/v1/audio/transcriptions"),
                             FakeResponse::json(200, {{"text", "open the menu"}}));
            auto provider = std::make_shared<OpenAIAudioTranscriptionProvider>(*m_network, *m_bundle, base);
            keep(provider);
            auto started = provider->startStreamingSession(
                {}, [](const QString&) {}, [this](const QString& text) { finish(text, {}); },
                [this](std::exception_ptr error) { finish({}, describeError(error)); });
            std::function<QString(const std::shared_ptr<DovanStreamingTranscriptionSession>&)> speak =
                [this](const std::shared_ptr<DovanStreamingTranscriptionSession>& session) {
                    keep(session);
                    const std::vector<float> samples(4000, 0.25f);
                    session->appendAudioBuffer(
                        AudioPCMBuffer{{16000, 1}, samples.data(), quint32(samples.size())});
                    session->requestFinalTranscript();
                    return QString();
                };
            // The session reports its transcript through the callbacks; this only starts it.
            m_tasks.push_back(settle(started, &m_startOutcome, speak));
            return {"/v1/audio/transcriptions", QStringLiteral("open the menu")};
        }
        case Call::IdentitySignIn: {
            m_identityService->addAccount(QStringLiteral("ada@example.com"), QStringLiteral("correct horse"));
            auto client = std::make_shared<RestIdentityClient>(
                *m_network, m_keyring,
                RestIdentityClient::Endpoints{
                    base + QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:"),
                    base + QStringLiteral("/securetoken.googleapis.com/v1/token")},
                *m_bundle);
            keep(client);
            m_tasks.push_back(signIn(client.get()));
            return {"/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword",
                    QStringLiteral("ada@example.com")};
        }
        case Call::BackendJson: {
            m_backend->route("POST", QStringLiteral("/sessions"),
                             FakeResponse::json(200, {{"session", QJsonObject{{"id", "s-1"}}}}));
            auto client = std::make_shared<BackendProxyClient>(*m_network, base);
            keep(client);
            std::function<QString(const QString&)> same = [](const QString& id) {
                return id;
            };
            m_tasks.push_back(
                settle(client->createMemorySession(QStringLiteral("db-1"), QStringLiteral("goal")),
                       &m_outcome, same));
            return {"/sessions", QStringLiteral("s-1")};
        }
        }
        return {};
    }

    Task<void> signIn(RestIdentityClient* client) {
        try {
            const Task<void> configured = client->configure();
            co_await configured;
            const Task<void> signedIn =
                client->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("correct horse"));
            co_await signedIn;
            const auto user = client->currentUser();
            m_outcome.answer =
                user ? user->email.value_or(QStringLiteral("no e-mail")) : QStringLiteral("no user");
        } catch (...) {
            m_outcome.error = describeError(std::current_exception());
        }
        m_outcome.finished = true;
    }

    void finish(const QString& answer, const QString& error) {
        m_outcome.answer = answer;
        m_outcome.error = error;
        m_outcome.finished = true;
    }

private slots:
    void initTestCase() {
        QVERIFY2(m_certificate.isValid(), qPrintable(m_certificate.error()));
        QVERIFY(m_resources.isValid());
        writePlist(m_resources.filePath(QStringLiteral("Info.plist")),
                   {{QStringLiteral("OpenAIAPIKey"), QStringLiteral("sk-test-key")}});
        writePlist(m_resources.filePath(QStringLiteral("GoogleService-Info.plist")),
                   {{QStringLiteral("API_KEY"), QStringLiteral("fake-api-key")}});
        m_bundle = std::make_unique<Bundle>(m_resources.path(), QStringLiteral("com.example.proxy-tests"));
        m_defaults =
            std::make_unique<ScopedUserDefaults>(m_resources.filePath(QStringLiteral("defaults.conf")));
    }

    void cleanup() {
        m_tasks.clear();
        m_keep.clear();
        m_identityService.reset();
        m_backend.reset();
        m_proxy.reset();
        m_network.reset();
        m_outcome = {};
        m_startOutcome = {};
        m_keyring.secrets.clear();
    }

    void everyClientGoesThroughTheNamedProxyUnlessNoProxyCoversTheHost_data() {
        QTest::addColumn<Call>("call");
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<bool>("bypassed");
        const QList<std::pair<const char*, Call>> calls{{"chat", Call::Chat},
                                                        {"recording upload", Call::RecordingUpload},
                                                        {"identity sign-in", Call::IdentitySignIn},
                                                        {"backend JSON", Call::BackendJson}};
        for (const auto& [name, call] : calls) {
            for (const QByteArray variable : {"http_proxy", "https_proxy"}) {
                for (const bool bypassed : {false, true}) {
                    QTest::addRow("%s, %s%s", name, variable.constData(), bypassed ? ", no_proxy" : "")
                        << call << variable << bypassed;
                }
            }
        }
    }
    void everyClientGoesThroughTheNamedProxyUnlessNoProxyCoversTheHost() {
        QFETCH(Call, call);
        QFETCH(QByteArray, variable);
        QFETCH(bool, bypassed);
        const bool tls = variable == "https_proxy";

        m_proxy = std::make_unique<FakeForwardProxy>();
        QVERIFY(m_proxy->listen());
        m_backend = std::make_unique<FakeBackend>();
        QVERIFY(tls ? m_backend->listen(m_certificate.serverConfiguration()) : m_backend->listen());
        m_identityService = std::make_unique<FakeIdentityService>(*m_backend);
        const auto restore = qScopeGuard([] {
            for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) {
                qunsetenv(name);
            }
        });
        // Both variables are set: only the one of the request's scheme may be used.
        qputenv("http_proxy", tls ? "http://127.0.0.1:9" : m_proxy->url().toUtf8());
        qputenv("https_proxy", tls ? m_proxy->url().toUtf8() : "http://127.0.0.1:9");
        if (bypassed) {
            qputenv("no_proxy", "example.com,127.0.0.1");
        }
        HttpClient::Options options;
        options.caFile = m_certificate.pemPath();
        m_network = std::make_unique<HttpClient>(options);

        const auto [path, answer] = start(call);
        QTRY_VERIFY_WITH_TIMEOUT(m_outcome.finished, 10000);
        QCOMPARE(m_startOutcome.error, QString());
        QCOMPARE(m_outcome.error, QString());
        QCOMPARE(m_outcome.answer, answer);

        QByteArrayList served;
        for (const RecordedRequest& request : m_backend->requests()) {
            served.append(methodAndPath(request.method, request.path));
        }
        QVERIFY2(served.contains("POST " + path), served.join(", ").constData());
        if (bypassed) {
            QCOMPARE(m_proxy->connectionCount(), 0);
            return;
        }
        const QByteArrayList lines = m_proxy->requestLines();
        const QByteArray authority = "127.0.0.1:" + QByteArray::number(m_backend->port());
        if (tls) {
            // The proxy sees only tunnels to the server; what passes through them is TLS.
            QVERIFY(!lines.isEmpty());
            for (const QByteArray& line : lines) {
                QCOMPARE(line, "CONNECT " + authority + " HTTP/1.1");
            }
            return;
        }
        // Every request the server got came through the proxy, in absolute form.
        QByteArrayList proxied;
        for (const QByteArray& line : lines) {
            const QByteArrayList parts = line.split(' ');
            QVERIFY2(parts.value(1).startsWith("http://" + authority + '/'), line.constData());
            proxied.append(methodAndPath(parts.value(0), parts.value(1)));
        }
        for (const QByteArray& request : served) {
            QVERIFY2(proxied.contains(request), (request + " went around the proxy").constData());
        }
    }

    // Every memory step after the first goes out on a kept connection that the proxy has
    // closed unanswered: each goes once more on a new connection and is stored once.
    void memoryStepsThroughAProxyThatClosesEachConnectionAfterItsResponseAllArrive() {
        m_proxy = std::make_unique<FakeForwardProxy>();
        QVERIFY(m_proxy->listen());
        m_proxy->setOneRequestPerConnection(true);
        m_backend = std::make_unique<FakeBackend>();
        QVERIFY(m_backend->listen());
        m_backend->route("POST", QStringLiteral("/sessions/*/process"), FakeResponse::json(200, {}));
        const auto restore = qScopeGuard([] { qunsetenv("http_proxy"); });
        qputenv("http_proxy", m_proxy->url().toUtf8());
        m_network = std::make_unique<HttpClient>();
        BackendProxyClient client(*m_network, m_backend->baseURL());

        constexpr int kSteps = 50;
        for (int step = 0; step < kSteps; ++step) {
            Outcome outcome;
            const Task<void> storing = settleVoid(
                client.storeMemoryStep(QStringLiteral("s-1"), QStringLiteral("question %1").arg(step),
                                       QStringLiteral("answer"), std::nullopt),
                &outcome);
            QTRY_VERIFY(outcome.finished);
            QVERIFY2(outcome.error.isEmpty(),
                     qPrintable(QStringLiteral("step %1: %2").arg(step).arg(outcome.error)));
        }
        const auto stored = m_backend->requests("POST", QStringLiteral("/sessions/s-1/process"));
        QCOMPARE(stored.size(), kSteps);
        for (int step = 0; step < kSteps; ++step) {
            QVERIFY(stored[step].body.contains(QStringLiteral("question %1\"").arg(step).toUtf8()));
        }
        QCOMPARE(m_proxy->requestLines().size(), kSteps);
        QCOMPARE(m_proxy->connectionCount(), kSteps);
    }
};

QTEST_GUILESS_MAIN(ClientsBehindProxyTests)
#include "ClientsBehindProxyTests.moc"
