// Google sign-in the whole way: the core's operation over the real browser client and the
// real identity-service client, against Google's endpoints and the identity service faked on
// loopback (and, over the same identity client, the e-mail sign-in's Cancel and a sign-out
// by the service). The test plays the browser. The
// tokens come from the wire, as in the program, so a token destroyed twice on the way shows here (and under
// the sanitizers).

#include "Clients/LoopbackGoogleSignInClient.h"
#include "Clients/RestIdentityClient.h"
#include "Support/HttpClient.h"
#include "fakes/BrowserVisit.h"
#include "fakes/CompanionFixture.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeSecretStore.h"
#include "fakes/GoogleServiceInfoBundle.h"

#include <QNetworkReply>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

using namespace mirelo;
using namespace mirelo::testing;
using mirelo::fakes::FakeIdentityService;

// Drives the core's Google and e-mail sign-in operations end to end, with a fresh fake identity
// service, keyring, real identity and Google clients and a started CompanionManager built by init
// for each test. The Google client's open-URL callback only records URLs in m_opened, so each test
// reads the authorization request from there and plays the browser by passing it to visit, which
// follows the redirects back to the client's loopback listener. Timeouts and token expiry are
// reached by advancing the fixture's clock by hand. cleanup stops the manager and then destroys
// everything in exact reverse order of construction.
class GoogleSignInRoadTests : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<CompanionFixture> m_fixture;
    std::unique_ptr<FakeIdentityService> m_service;
    std::unique_ptr<GoogleServiceInfoBundle> m_serviceInfo;
    std::unique_ptr<FakeSecretStore> m_keyring;
    std::unique_ptr<RestIdentityClient> m_identity;
    std::unique_ptr<LoopbackGoogleSignInClient> m_google;
    std::unique_ptr<CompanionManager> m_manager;
    // Filled by the open-URL callback given to the Google client in init and cleared in each init,
    // so a test sees only the URLs of its own flow.
    QList<QUrl> m_opened;
    // One HTTP client handed to both the identity client and the Google client and also used by
    // visit, so the test's browser traffic and the clients' calls share it.
    HttpClient m_browser;

    // Follows `url` as a browser would, redirects included, until the last page is in.
    void visit(const QUrl& url) { visitAsBrowser(m_browser, url); }

private slots:
    void init() {
        m_fixture = std::make_unique<CompanionFixture>();
        m_service = std::make_unique<FakeIdentityService>(m_fixture->backend());
        m_serviceInfo = std::make_unique<GoogleServiceInfoBundle>(
            QMap<QString, QString>{{QStringLiteral("API_KEY"), QStringLiteral("key")},
                                   {QStringLiteral("CLIENT_ID"), QStringLiteral("desktop-client")}});
        m_keyring = std::make_unique<FakeSecretStore>();
        // Built against the fake service's emulator endpoints and the bundle's API key, so every
        // identity call stays on loopback.
        m_identity = std::make_unique<RestIdentityClient>(
            m_browser, *m_keyring, *RestIdentityClient::emulatorEndpoints(m_service->emulatorHost()),
            m_serviceInfo->bundle());
        QVERIFY(m_identity->configure().isFinished()); // nothing remembered: at once
        // Authorization, token URL and client secret all come from the fake service, so the code
        // exchange after the redirect reaches the fake rather than Google.
        const LoopbackGoogleSignInClient::Endpoints endpoints{
            m_service->googleAuthorizationURL(), m_service->googleTokenURL(), m_service->googleClientSecret};
        m_opened.clear();
        // The callback returns true for every URL and opens nothing; visit does the opening later.
        m_google =
            std::make_unique<LoopbackGoogleSignInClient>(m_browser, endpoints, [this](const QUrl& url) {
                m_opened.append(url);
                return true;
            });
        // Starts from the fixture's dependencies and replaces only the identity client, the Google
        // client and the bundle with the real ones built here.
        auto dependencies = m_fixture->dependencies();
        dependencies.identityClient = m_identity.get();
        dependencies.googleSignInClient = m_google.get();
        dependencies.bundle = &m_serviceInfo->bundle();
        m_manager = std::make_unique<CompanionManager>(std::move(dependencies));
        // Set before start(), so the manager starts as a user who has finished onboarding, with
        // every permission granted.
        m_fixture->defaults().set(DefaultsKey::hasCompletedOnboarding, true);
        m_fixture->defaults().set(DefaultsKey::hasScreenContentPermission, true);
        m_fixture->permissions.grantAll();
        m_manager->start();
    }

    void cleanup() {
        // The manager is stopped and released first because it holds raw pointers to the identity
        // and Google clients and the bundle, which are destroyed after it.
        m_manager->stop();
        m_manager.reset();
        m_google.reset();
        m_identity.reset();
        m_keyring.reset();
        m_serviceInfo.reset();
        m_service.reset();
        m_fixture.reset();
    }

    void theBrowsersAnswerSignsTheUserIn() {
        // Exactly one URL must be opened, and its client_id must be the CLIENT_ID from the bundle
        // ("desktop-client"), showing that the bundle reaches the authorization request.
        const auto signIn = m_manager->signInWithGoogleUsingPresentingWindow(nullptr);
        QVERIFY(m_manager->isFirebaseAuthenticationInProgress());
        QCOMPARE(m_opened.size(), 1);
        QCOMPARE(QUrlQuery(m_opened.first()).queryItemValue(QStringLiteral("client_id")),
                 QStringLiteral("desktop-client"));

        visit(m_opened.first());
        // QTRY because the redirect, the code exchange and the identity call finish asynchronously
        // after visit returns.
        QTRY_VERIFY(signIn.isFinished());
        QVERIFY(!signIn.error());
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(), std::nullopt);
        QVERIFY(!m_manager->isFirebaseAuthenticationInProgress());
        // The core hears of the new user on its listener's next turn.
        QTRY_VERIFY(m_manager->isFirebaseSignedIn());
        QCOMPARE(m_manager->firebaseSignedInUserDisplayLabel(), m_service->googleDisplayName);
        // Both the display label and the e-mail come from the fake service's Google profile, so
        // the user is the one the token exchange returned.
        QCOMPARE(m_identity->currentUser()->email, m_service->googleEmail);
        // The new user is validated with the backend, with an ID token of the service.
        QTRY_COMPARE(m_fixture->backend().requests("POST", QStringLiteral("/auth/validate")).size(), 1);
        // The overlay must be showing once the signed-in user has been validated.
        QVERIFY(m_fixture->overlay->visible);
    }

    void cancelEndsTheFlowAsClosingGooglesPageDoes_data() {
        // false cancels before the browser has visited anything; true cancels while the token
        // request is stalled at the fake backend.
        QTest::addColumn<bool>("duringExchange");
        QTest::newRow("in the browser") << false;
        QTest::newRow("while the code is exchanged") << true;
    }
    void cancelEndsTheFlowAsClosingGooglesPageDoes() {
        QFETCH(bool, duringExchange);
        const auto signIn = m_manager->signInWithGoogleUsingPresentingWindow(nullptr);
        // Read before the cancel, because afterwards redirectURI() is empty and the port would be
        // lost for the connection check below.
        const auto redirect = m_google->redirectURI();
        QVERIFY(!redirect.isEmpty());
        if (duringExchange) {
            // The stalled 200 keeps the exchange open; the QTRY below waits until the request has
            // really arrived, so the cancel lands mid-exchange and not before it.
            m_fixture->backend().enqueue("POST", QStringLiteral("/token"), fakes::FakeResponse(200).stall());
            visit(m_opened.first());
            QTRY_COMPARE(m_fixture->backend().requests("POST", QStringLiteral("/token")).size(), 1);
        }
        QVERIFY(m_manager->isFirebaseAuthenticationInProgress());

        // Both rows must end with the same cancelled message and no signed-in user.
        m_manager->cancelGoogleSignIn();
        QTRY_VERIFY(signIn.isFinished());
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(),
                 QStringLiteral("Google sign-in was cancelled."));
        QVERIFY(!m_manager->isFirebaseAuthenticationInProgress());
        QVERIFY(!m_manager->isFirebaseSignedIn());
        // Nobody listens for the redirect any more.
        QVERIFY(m_google->redirectURI().isEmpty());
        // A connection to the old redirect port must fail within five seconds, which proves the
        // listener was closed and not only forgotten by the client.
        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, redirect.port());
        QVERIFY(!late.waitForConnected(5000));
    }

    void aSignInLeftInTheBrowserTooLongSaysItTimedOut() {
        const auto signIn = m_manager->signInWithGoogleUsingPresentingWindow(nullptr);
        // One second short of kFlowTimeoutSeconds the flow must still be running; the next single
        // second reaches the timeout exactly, so the check pins the limit to the constant.
        m_fixture->advance(LoopbackGoogleSignInClient::kFlowTimeoutSeconds - 1);
        QVERIFY(m_manager->isFirebaseAuthenticationInProgress());
        m_fixture->advance(1);
        QTRY_VERIFY(signIn.isFinished());
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(),
                 QStringLiteral("Google sign-in timed out."));
        QVERIFY(!m_manager->isFirebaseAuthenticationInProgress());
        QVERIFY(!m_manager->isFirebaseSignedIn());
        QVERIFY(m_google->redirectURI().isEmpty());
    }

    void cancelAbortsAnEmailSignInTheServiceHasNotAnswered() {
        const auto path = QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword");
        // The stalled reply keeps the password request unanswered, so the cancel comes while it is
        // in flight.
        m_fixture->backend().enqueue("POST", path, fakes::FakeResponse(200).stall());
        const auto signIn =
            m_manager->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("correct horse"));
        QTRY_COMPARE(m_fixture->backend().requests("POST", path).size(), 1);
        QVERIFY(m_manager->isFirebaseAuthenticationInProgress());

        m_manager->cancelEmailSignIn();
        QTRY_VERIFY(signIn.isFinished());
        // One abandoned response shows that the pending request was dropped from the client side,
        // not merely ignored when it arrived.
        QTRY_COMPARE(m_fixture->backend().abandonedResponseCount(), 1);
        QVERIFY(!m_manager->isFirebaseAuthenticationInProgress());
        // Unlike the Google cancel, cancelling the e-mail sign-in leaves no error message.
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(), std::nullopt);
        QVERIFY(!m_manager->isFirebaseSignedIn());
    }

    void aRefusedCredentialEndsWithTheServicesMessage() {
        // The failure is queued before the flow starts and hits the signInWithIdp call made after
        // the code exchange; the check expects the user-facing text for USER_DISABLED.
        m_service->failNext(QStringLiteral("signInWithIdp"), QStringLiteral("USER_DISABLED"));
        const auto signIn = m_manager->signInWithGoogleUsingPresentingWindow(nullptr);
        visit(m_opened.first());
        QTRY_VERIFY(signIn.isFinished());
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(),
                 QStringLiteral("The user account has been disabled by an administrator."));
        QVERIFY(!m_manager->isFirebaseAuthenticationInProgress());
        QVERIFY(!m_manager->isFirebaseSignedIn());
    }

    // The service refuses the stored sign-in (here its refresh, as for an account disabled,
    // deleted or withdrawn) at the start of a turn: the account's session ends as at Log out.
    // The turn ends unanswered and stores no memory, the old token goes nowhere, the form
    // says why, and the same user signing in again is validated anew with a new memory session.
    void aSignOutByTheServiceWhileATurnRunsEndsTheAccountsSession() {
        auto& backend = m_fixture->backend();
        m_service->addAccount(QStringLiteral("ada@example.com"), QStringLiteral("correct horse"));
        const auto signIn =
            m_manager->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("correct horse"));
        // Wait for a database user ID, which the memory session and the turn below rely on.
        QTRY_VERIFY(m_manager->accountSession() && m_manager->accountSession()->currentDatabaseUserId());
        QVERIFY(m_fixture->runTurn(*m_manager, QStringLiteral("first"), QStringLiteral("one.")));
        QCOMPARE(CompanionFixture::memorySessionId(*m_manager), QStringLiteral("session-1"));
        QTRY_COMPARE(backend.requests("POST", QStringLiteral("/sessions/*/process")).size(), 1);
        // The token of the first session is kept so that every later request can be checked for
        // it.
        const auto oldToken = *m_manager->accountSession()->cachedFirebaseIDToken();

        m_service->revokeRefreshTokens();
        m_fixture->advance(3600); // the ID token needs its refresh
        // Snapshots of spoken lines and request count, so the checks below cover only what happens
        // from the refused turn on.
        const int spoken = m_fixture->tts->spoken.size();
        const auto before = backend.requests().size();
        QVERIFY(m_fixture->runTurn(*m_manager, QStringLiteral("second"), QStringLiteral("two.")));
        QVERIFY(!m_manager->isFirebaseSignedIn());
        QVERIFY(m_manager->accountSession() == nullptr);
        QCOMPARE(CompanionFixture::memorySessionId(*m_manager), std::nullopt);
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(),
                 QStringLiteral("You were signed out: this account was disabled or deleted, or its sign-in "
                                "was withdrawn. Sign in again."));
        // One more second gives any deferred speech or step a chance to run; none may appear, and
        // /process stays at the single call from the first turn.
        m_fixture->advance(1);
        QCOMPARE(m_fixture->tts->spoken.size(), spoken);
        QCOMPARE(backend.requests("POST", QStringLiteral("/sessions/*/process")).size(), 1);

        const auto profiles = m_manager->fetchAssistantProfiles();
        QTRY_VERIFY(profiles.isFinished());
        // The profiles fetch after the sign-out must go without an Authorization header.
        const auto lastProfiles = backend.requests("GET", QStringLiteral("/assistant-profiles")).last();
        QVERIFY(!lastProfiles.hasHeader("Authorization"));
        // No request since the snapshot may carry the old token in any header value.
        for (const auto& request : backend.requests().mid(before)) {
            QVERIFY2(!request.header("Authorization").contains(oldToken.toUtf8()), request.path.constData());
        }

        const int validations = backend.requests("POST", QStringLiteral("/auth/validate")).size();
        const auto again =
            m_manager->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("correct horse"));
        QTRY_VERIFY(m_manager->accountSession() && m_manager->accountSession()->currentDatabaseUserId());
        // Signing in again validates with the backend exactly once more, and the sign-out message
        // is cleared.
        QCOMPARE(backend.requests("POST", QStringLiteral("/auth/validate")).size(), validations + 1);
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(), std::nullopt);
        const int sessions = backend.requests("POST", QStringLiteral("/sessions")).size();
        QVERIFY(m_fixture->runTurn(*m_manager, QStringLiteral("third"), QStringLiteral("three.")));
        // The third turn must open a new /sessions call whose goal is "third", not reuse
        // session-1.
        QCOMPARE(backend.requests("POST", QStringLiteral("/sessions")).size(), sessions + 1);
        QCOMPARE(backend.requests("POST", QStringLiteral("/sessions")).last().json()["goal"].toString(),
                 QStringLiteral("third"));
    }
};

// Runs the class under a non-GUI application, whose event loop the QTRY_ checks spin.
QTEST_GUILESS_MAIN(GoogleSignInRoadTests)
#include "GoogleSignInRoadTests.moc"
