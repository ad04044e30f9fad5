// Google sign-in in the browser over loopback: the test plays the browser, the fake
// backend plays Google's authorization and token endpoints and the identity service.

#include "Clients/LoopbackGoogleSignInClient.h"
#include "Clients/RestIdentityClient.h"
#include "Platform/IdentityClient.h"
#include "Support/HttpClient.h"
#include "Support/UserDefaults.h"
#include "Support/VirtualClock.h"
#include "TestSupport/ScopedUserDefaults.h"
#include "fakes/BrowserVisit.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeSecretStore.h"
#include "fakes/GoogleServiceInfoBundle.h"
#include "fakes/PlatformErrorOf.h"
#include "fakes/SecretLogScan.h"

#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <algorithm>

using namespace mirelo;
using namespace mirelo::testing;
using mirelo::fakes::FakeBackend;
using mirelo::fakes::FakeIdentityService;
using mirelo::fakes::FakeResponse;

namespace {

// The client ID handed to the client in init; the first test checks that it comes back unchanged
// as the client_id of the authorization URL the client opens.
const QString kClientID = QStringLiteral("desktop-client.apps.example");

} // namespace

// QtTest runs init before and cleanup after every private slot, so each test gets new fakes, a new
// virtual clock and a new defaults file. The client opens URLs only through the callback given in
// init, which records them in m_opened, so the test itself plays the browser by visiting them.
class GoogleSignInClientTests : public QObject {
    Q_OBJECT

private:
    // Holds the defaults.conf that ScopedUserDefaults is pointed at, so every test writes its
    // settings into a fresh temporary directory.
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<ScopedUserDefaults> m_defaults;
    // While this exists, time moves only when a test calls advance, which lets the timeout test
    // stop exactly one second short of the limit.
    std::unique_ptr<ScopedVirtualClock> m_time;
    std::unique_ptr<FakeBackend> m_backend;
    std::unique_ptr<FakeIdentityService> m_service;
    // Made first in init so it sees every log line of the test; cleanup checks those lines against
    // the secrets the fake service handed out.
    std::unique_ptr<SecretLogScan> m_logScan;
    std::unique_ptr<LoopbackGoogleSignInClient> m_client;
    // Every URL the client asked to open, oldest first; with two flows the last one belongs to the
    // newer flow.
    QList<QUrl> m_opened;
    // The same HttpClient serves as the client's network and as the test's browser.
    HttpClient m_browser;

    // Follows `url` as a browser would, redirects included; the final page's text.
    QString visit(const QUrl& url) { return visitAsBrowser(m_browser, url); }

    // Query of the newest opened URL, or an empty query when nothing was opened, so callers never
    // index an empty list.
    QUrlQuery openedQuery() const { return m_opened.isEmpty() ? QUrlQuery() : QUrlQuery(m_opened.last()); }

private slots:
    // The backend must be listening before the fake service is built on it; QVERIFY here fails the
    // test when no port can be bound.
    void init() {
        m_logScan = std::make_unique<SecretLogScan>();
        m_folder = std::make_unique<QTemporaryDir>();
        m_defaults =
            std::make_unique<ScopedUserDefaults>(m_folder->filePath(QStringLiteral("defaults.conf")));
        m_time = std::make_unique<ScopedVirtualClock>();
        m_backend = std::make_unique<FakeBackend>();
        QVERIFY(m_backend->listen());
        m_service = std::make_unique<FakeIdentityService>(*m_backend);
        m_opened.clear();
        // The open callback records the URL and reports success without starting any browser.
        m_client = std::make_unique<LoopbackGoogleSignInClient>(
            m_browser,
            LoopbackGoogleSignInClient::Endpoints{m_service->googleAuthorizationURL(),
                                                  m_service->googleTokenURL(), m_service->googleClientSecret},
            [this](const QUrl& url) {
                m_opened.append(url);
                return true;
            });
        // Without this call the client has no client ID; withoutAClientIDNothingOpens shows such a
        // client failing with notConfigured.
        m_client->setConfiguration(kClientID);
    }

    void cleanup() {
        // The client secret is added by hand because it is fixed in the fake service, while
        // secretsSeen lists what the service issued during the test.
        m_logScan->addSecrets(m_service->secretsSeen() + QStringList{m_service->googleClientSecret});
        const auto leaks = m_logScan->linesWithSecrets();
        // The scan is released before the check, because a failing QVERIFY2 returns from cleanup
        // and skips the lines after it; init replaces the rest anyway.
        m_logScan.reset();
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
        // Torn down in reverse order of creation: the client before the service, the service
        // before the backend it serves on.
        m_client.reset();
        m_service.reset();
        m_backend.reset();
        m_time.reset();
        m_defaults.reset();
    }

    void theBrowserFlowGivesTokensTheIdentityServiceAccepts() {
        const auto task = m_client->signIn(nullptr);
        // signIn opens the authorization URL at once, before it returns, and exactly once.
        QCOMPARE(m_opened.size(), 1);
        const auto url = m_opened.first();
        // RemoveQuery leaves scheme, host and path, which must match the fake's authorization
        // endpoint.
        QCOMPARE(url.toString(QUrl::RemoveQuery), m_service->googleAuthorizationURL());
        const auto query = openedQuery();
        QCOMPARE(query.queryItemValue(QStringLiteral("client_id")), kClientID);
        QCOMPARE(query.queryItemValue(QStringLiteral("response_type")), QStringLiteral("code"));
        QCOMPARE(query.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded),
                 QStringLiteral("openid email profile"));
        QCOMPARE(query.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
        // A base64url SHA-256 digest without padding is 43 characters, so a shorter challenge
        // cannot be an S256 one.
        QVERIFY(query.queryItemValue(QStringLiteral("code_challenge")).size() >= 43);
        QVERIFY(query.queryItemValue(QStringLiteral("state")).size() >= 16);
        // FullyDecoded undoes the percent-encoding of the redirect URI carried inside the query;
        // it must point at the client's own loopback listener.
        const QUrl redirect(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        QCOMPARE(redirect.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(redirect.path(), QStringLiteral("/"));
        QCOMPARE(redirect, m_client->redirectURI());

        // The fake authorization endpoint redirects back to the loopback listener with code and
        // state; the page returned is the one the listener serves.
        const auto page = visit(url);
        QVERIFY2(page.contains(QLatin1String("go back to Mirelo")), qPrintable(page));
        QTRY_VERIFY(task.isFinished());
        QVERIFY(!task.error());
        std::optional<GoogleSignInResult> result;
        // Reads the value out of the finished task: co_await on an already finished task resumes
        // at once, so the coroutine has ended by the time readResult returns, which the next check
        // confirms.
        auto readResult = [](Task<std::optional<GoogleSignInResult>> finished,
                             std::optional<GoogleSignInResult>* out) -> Task<void> {
            *out = co_await finished;
        };
        const auto read = readResult(task, &result);
        QVERIFY(read.isFinished());
        // idToken is optional in the result, so the test requires both it and a non-empty access
        // token.
        QVERIFY(result && result->idToken);
        QVERIFY(!result->accessToken.isEmpty());
        // The listener took its one redirect and is gone.
        QVERIFY(m_client->redirectURI().isEmpty());
        // Nothing listens on the old port any more, so whatever answers there is not the Mirelo
        // page.
        QVERIFY(!visit(redirect).contains(QLatin1String("Mirelo")));

        // The tokens are then handed to a RestIdentityClient against the same fake service,
        // proving the identity service accepts what the browser flow produced.
        GoogleServiceInfoBundle info(
            QMap<QString, QString>{{QStringLiteral("API_KEY"), QStringLiteral("key")}});
        FakeSecretStore keyring;
        RestIdentityClient identity(m_browser, keyring,
                                    *RestIdentityClient::emulatorEndpoints(m_service->emulatorHost()),
                                    info.bundle());
        QVERIFY(identity.configure().isFinished()); // nothing remembered: at once
        // The credential is built from the Google ID token and access token of the result.
        const auto signIn = identity.signInWithCredential({*result->idToken, result->accessToken});
        QTRY_VERIFY(signIn.isFinished());
        QVERIFY(!signIn.error());
        QCOMPARE(identity.currentUser()->email, m_service->googleEmail);
        QCOMPARE(identity.currentUser()->displayName, m_service->googleDisplayName);
    }

    // A redirect with a foreign state gets a refusal page, leaves the task open on the same port,
    // and sends no token request.
    void aRedirectWithAnotherStateIsRefusedAndTheFlowWaitsOn() {
        const auto task = m_client->signIn(nullptr);
        QUrl forged = m_client->redirectURI();
        forged.setQuery(QStringLiteral("state=someone-else&code=stolen"));
        QVERIFY(visit(forged).contains(QLatin1String("does not belong")));
        QVERIFY(!task.isFinished());
        QCOMPARE(m_client->redirectURI().port(), forged.port());
        QVERIFY(m_backend->requests("POST", QStringLiteral("/token")).isEmpty());

        // The genuine authorization URL still completes the same flow afterwards.
        visit(m_opened.first());
        QTRY_VERIFY(task.isFinished());
        QVERIFY(!task.error());
    }

    // Another local process floods the redirect port with connections that say nothing; the
    // clock stands still, so none of them times out to make room.
    void theBrowsersRedirectGetsInAtOnceBehindAThousandIdleConnections() {
        const auto task = m_client->signIn(nullptr);
        const auto port = m_client->redirectURI().port();
        // The sockets are kept alive in the vector so every connection stays open until the test
        // ends.
        std::vector<std::unique_ptr<QTcpSocket>> flood;
        for (int i = 0; i < 1000; ++i) {
            auto& peer = flood.emplace_back(std::make_unique<QTcpSocket>());
            peer->connectToHost(QHostAddress::LocalHost, port);
        }
        // Until the system has taken them all in (a bound for a refusing listener, not a timing).
        static_cast<void>(QTest::qWaitFor(
            [&flood] {
                return std::none_of(flood.begin(), flood.end(), [](const auto& peer) {
                    return peer->state() == QAbstractSocket::ConnectingState ||
                           peer->state() == QAbstractSocket::HostLookupState;
                });
            },
            30000));

        // The real redirect must be served while all thousand idle connections are still open.
        QVERIFY(visit(m_opened.first()).contains(QLatin1String("go back to Mirelo")));
        QTRY_VERIFY(task.isFinished());
        QVERIFY2(!task.error(), qPrintable(describeError(task.error())));
        QVERIFY(m_client->redirectURI().isEmpty());
    }

    // Each row names one way the flow is abandoned before it can finish.
    void refusedClosedOrAbandonedFlowsEndCancelled_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("consent refused") << "refuse";
        QTest::newRow("a second flow") << "second";
        QTest::newRow("signed out meanwhile") << "signOut";
        QTest::newRow("signed out while the code is exchanged") << "signOutInExchange";
    }
    void refusedClosedOrAbandonedFlowsEndCancelled() {
        QFETCH(QString, how);
        const auto task = m_client->signIn(nullptr);
        // Stays invalid except in the "second" row, which is what the isValid check further down
        // relies on.
        Task<std::optional<GoogleSignInResult>> second;
        if (how == QLatin1String("refuse")) {
            // The fake authorization endpoint then sends the browser back with a refusal instead
            // of a code.
            m_service->googleDeniesConsent = true;
            visit(m_opened.first());
        } else if (how == QLatin1String("second")) {
            second = m_client->signIn(nullptr);
        } else if (how == QLatin1String("signOutInExchange")) {
            // The stalled token response holds the code exchange open, so the signOut below lands
            // while it runs; QTRY_COMPARE waits until the token request has reached the backend.
            m_backend->enqueue("POST", QStringLiteral("/token"), FakeResponse(200).stall());
            visit(m_opened.first());
            QTRY_COMPARE(m_backend->requests("POST", QStringLiteral("/token")).size(), 1);
            QVERIFY(!task.isFinished());
            m_client->signOut();
        } else {
            m_client->signOut();
        }
        QTRY_VERIFY(task.isFinished());
        // Every row ends in the identity domain's webContextCancelled, not in a Google sign-in
        // error.
        const auto error = platformErrorOf(task.error());
        QVERIFY(error);
        QCOMPARE(error->domain(), kIdentityErrorDomain);
        QCOMPARE(error->code(), IdentityErrorCode::webContextCancelled);
        if (second.isValid()) {
            // The second flow is the open one and completes.
            visit(m_opened.last());
            QTRY_VERIFY(second.isFinished());
            QVERIFY(!second.error());
        }
    }

    void aFlowLeftInTheBrowserEndsTimedOutAndStopsListening() {
        const auto task = m_client->signIn(nullptr);
        // One second short of the limit the task is still open; the next second ends it with
        // timedOut.
        m_time->advance(LoopbackGoogleSignInClient::kFlowTimeoutSeconds - 1);
        QVERIFY(!task.isFinished());
        m_time->advance(1);
        QTRY_VERIFY(task.isFinished());
        const auto error = platformErrorOf(task.error());
        QVERIFY(error);
        QCOMPARE(error->domain(), kGoogleSignInErrorDomain);
        QCOMPARE(error->code(), GoogleSignInErrorCode::timedOut);
        QCOMPARE(error->localizedDescription(), QStringLiteral("Google sign-in timed out."));
        QVERIFY(m_client->redirectURI().isEmpty());
        // The browser's late answer finds nobody.
        QVERIFY(!visit(m_opened.first()).contains(QLatin1String("Mirelo")));
        // No code ever arrived, so no token request was made.
        QVERIFY(m_backend->requests("POST", QStringLiteral("/token")).isEmpty());
    }

    // handleURL returns true only for the open flow's redirect path with its own state: false
    // before any flow, for another path, for another host and for a wrong state; the matching one
    // with error=access_denied ends the flow cancelled.
    void handleURLTakesOnlyTheOpenFlowsRedirect() {
        QVERIFY(!m_client->handleURL(QUrl(QStringLiteral("http://127.0.0.1:1/?code=x"))));
        const auto task = m_client->signIn(nullptr);
        QUrl other = m_client->redirectURI();
        other.setPath(QStringLiteral("/elsewhere"));
        QVERIFY(!m_client->handleURL(other));
        QVERIFY(!m_client->handleURL(QUrl(QStringLiteral("https://example.com/"))));
        QUrl forged = m_client->redirectURI();
        forged.setQuery(QStringLiteral("state=someone-else&error=access_denied"));
        QVERIFY(!m_client->handleURL(forged));
        QUrl redirect = m_client->redirectURI();
        redirect.setQuery(QStringLiteral("state=%1&error=access_denied")
                              .arg(openedQuery().queryItemValue(QStringLiteral("state"))));
        QVERIFY(m_client->handleURL(redirect));
        QTRY_VERIFY(task.isFinished());
        QCOMPARE(platformErrorOf(task.error())->code(), IdentityErrorCode::webContextCancelled);
    }

    // This client never gets setConfiguration and has an empty client secret, so signIn fails at
    // once with notConfigured and opens nothing.
    void withoutAClientIDNothingOpens() {
        LoopbackGoogleSignInClient client(
            m_browser, {m_service->googleAuthorizationURL(), m_service->googleTokenURL(), {}},
            [this](const QUrl& url) {
                m_opened.append(url);
                return true;
            });
        const auto task = client.signIn(nullptr);
        QVERIFY(task.isFinished());
        QCOMPARE(platformErrorOf(task.error())->code(), GoogleSignInErrorCode::notConfigured);
        QVERIFY(m_opened.isEmpty());
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(GoogleSignInClientTests)
#include "GoogleSignInClientTests.moc"
