// The identity service's REST client against the fake service in the emulator's URL form,
// with the keyring played by an in-memory store and time by the virtual clock.

#include "Clients/RestIdentityClient.h"
#include "Companion/CompanionManager.h"
#include "Support/BoundedText.h"
#include "Support/HttpClient.h"
#include "Support/Log.h"
#include "Support/UserDefaults.h"
#include "Support/VirtualClock.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/ScopedUserDefaults.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeSecretStore.h"
#include "fakes/GoogleServiceInfoBundle.h"
#include "fakes/PlatformErrorOf.h"
#include "fakes/SecretLogScan.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace mirelo;
using namespace mirelo::testing;
using mirelo::fakes::FakeBackend;
using mirelo::fakes::FakeIdentityService;
using mirelo::fakes::FakeResponse;

// Each test gets fresh fixtures from init, but m_keyring and m_network are plain members that
// outlive m_client, so the restart tests can destroy a client and make a new one that finds the
// same keyring and the same defaults file, as a new program run would.
class IdentityClientTests : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<ScopedUserDefaults> m_defaults;
    std::unique_ptr<ScopedVirtualClock> m_time;
    std::unique_ptr<GoogleServiceInfoBundle> m_serviceInfo;
    std::unique_ptr<FakeBackend> m_backend;
    std::unique_ptr<FakeIdentityService> m_service;
    std::unique_ptr<SecretLogScan> m_logScan;
    // One HttpClient shared by every client made in a test.
    HttpClient m_network;
    // Never rebuilt between tests, so init resets its fields by hand.
    FakeSecretStore m_keyring;
    std::unique_ptr<RestIdentityClient> m_client;
    // Every call of the auth-state listener, in order; std::nullopt stands for a signed-out
    // report.
    QList<std::optional<IdentityUser>> m_reports;

    // Builds a client the way a program start does: configure is detached rather than awaited, and
    // the listener records into m_reports. Tests that need configure's own task build the client
    // by hand.
    std::unique_ptr<RestIdentityClient> makeClient() {
        auto client = std::make_unique<RestIdentityClient>(
            m_network, m_keyring, *RestIdentityClient::emulatorEndpoints(m_service->emulatorHost()),
            m_serviceInfo->bundle());
        detach(client->configure(), QStringLiteral("Configuring"));
        client->addAuthStateListener(
            [this](const std::optional<IdentityUser>& user) { m_reports.append(user); });
        return client;
    }

    // Spins the event loop until the task has finished; on timeout QTRY_VERIFY fails the test and
    // returns from finish only.
    template <typename T> void finish(const Task<T>& task) { QTRY_VERIFY(task.isFinished()); }

    // Creates the account before signing in; the display name "Ada" is what the restart test
    // expects back.
    void signInAda() {
        m_service->addAccount(QStringLiteral("ada@example.com"), QStringLiteral("correct horse"),
                              QStringLiteral("Ada"));
        const auto task =
            m_client->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("correct horse"));
        finish(task);
        QVERIFY(!task.error());
    }

private slots:
    // The keyring's fields and m_reports are cleared before makeClient, so the first client of
    // each test sees an empty, available keyring with no read delay.
    void init() {
        m_logScan = std::make_unique<SecretLogScan>();
        m_folder = std::make_unique<QTemporaryDir>();
        m_defaults =
            std::make_unique<ScopedUserDefaults>(m_folder->filePath(QStringLiteral("defaults.conf")));
        m_time = std::make_unique<ScopedVirtualClock>();
        // Both keys go into the bundle; the API key is scanned for as a secret in cleanup.
        m_serviceInfo = std::make_unique<GoogleServiceInfoBundle>(QMap<QString, QString>{
            {QStringLiteral("API_KEY"), QStringLiteral("fake-api-key")},
            {QStringLiteral("CLIENT_ID"), QStringLiteral("desktop-client.apps.example")}});
        m_backend = std::make_unique<FakeBackend>();
        QVERIFY(m_backend->listen());
        m_service = std::make_unique<FakeIdentityService>(*m_backend);
        m_keyring.secrets.clear();
        m_keyring.unavailable = false;
        m_keyring.readDelaySeconds = 0;
        m_reports.clear();
        m_client = makeClient();
    }

    void cleanup() {
        // The API key is fixed here and never issued by the fake service, so it is added to the
        // secrets by hand.
        m_logScan->addSecrets(m_service->secretsSeen() + QStringList{QStringLiteral("fake-api-key")});
        const auto leaks = m_logScan->linesWithSecrets();
        m_logScan.reset();
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
        m_client.reset();
        m_service.reset();
        m_backend.reset();
        m_serviceInfo.reset();
        m_time.reset();
        m_defaults.reset();
    }

    // Only host:port is accepted: a scheme, a missing port, a path or an empty string gives
    // std::nullopt, shown by an empty accountsBase in the row.
    void emulatorHostTakesOnlyHostAndPort_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("accountsBase");
        QTest::newRow("host and port") << "127.0.0.1:9099"
                                       << "http://127.0.0.1:9099/identitytoolkit.googleapis.com/v1/accounts:";
        QTest::newRow("name and port") << "localhost:9099"
                                       << "http://localhost:9099/identitytoolkit.googleapis.com/v1/accounts:";
        QTest::newRow("with a scheme") << "http://127.0.0.1:9099" << QString();
        QTest::newRow("without a port") << "127.0.0.1" << QString();
        QTest::newRow("with a path") << "127.0.0.1:9099/x" << QString();
        QTest::newRow("empty") << "" << QString();
    }
    void emulatorHostTakesOnlyHostAndPort() {
        QFETCH(QString, host);
        QFETCH(QString, accountsBase);
        const auto endpoints = RestIdentityClient::emulatorEndpoints(host);
        QCOMPARE(endpoints.has_value(), !accountsBase.isEmpty());
        if (endpoints) {
            QCOMPARE(endpoints->accountsBase, accountsBase);
            // The token URL is built from the same host, whatever form it took.
            QCOMPARE(endpoints->tokenURL,
                     QStringLiteral("http://%1/securetoken.googleapis.com/v1/token").arg(host));
        }
        // Independent of the row: the hosted endpoints always use https.
        QVERIFY(RestIdentityClient::hostedEndpoints().accountsBase.startsWith(QLatin1String("https://")));
    }

    void signUpSignsTheNewUserInAndKeepsOnlyTheRefreshTokenInTheKeyring() {
        const auto task =
            m_client->createUserWithEmail(QStringLiteral("Ada@Example.com"), QStringLiteral("secret1"));
        finish(task);
        QVERIFY(!task.error());
        const auto user = m_client->currentUser();
        QVERIFY(user);
        QCOMPARE(user->email, QStringLiteral("ada@example.com"));
        QCOMPARE(m_reports.size(), 1);
        QCOMPARE(m_reports.first(), user);

        const auto requests =
            m_backend->requests("POST", QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signUp"));
        QCOMPARE(requests.size(), 1);
        // The API key travels in the request's query, which is part of the recorded path.
        QVERIFY(requests.first().path.contains("key=fake-api-key"));
        QCOMPARE(requests.first().json().value(QStringLiteral("returnSecureToken")).toBool(), true);

        // The keyring holds exactly one entry, under kRefreshTokenSecretName, and its value is a
        // secret the service issued.
        QCOMPARE(m_keyring.secrets.keys(), QStringList{RestIdentityClient::kRefreshTokenSecretName});
        QVERIFY(m_service->secretsSeen().contains(m_keyring.secrets.first()));
        auto& defaults = UserDefaults::standard();
        // Only the user ID goes into the defaults; the settings file contains neither the refresh
        // token nor the password.
        QCOMPARE(defaults.string(RestIdentityClient::kUserIdKey), user->uid);
        QFile settings(defaults.filePath());
        QVERIFY(settings.open(QIODevice::ReadOnly));
        const auto stored = settings.readAll();
        QVERIFY(!stored.contains(m_keyring.secrets.first().toUtf8()));
        QVERIFY(!stored.contains("secret1"));
    }

    // Rows hold the fake service's method, the refusal text it sends (a code name, optionally
    // followed by " : " and a detail), the expected error code and the message users are shown.
    void serviceRefusalsBecomeTheirCodesAndTheCoreMessages_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("serverMessage");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        const auto password = QStringLiteral("signInWithPassword");
        QTest::newRow("e-mail in use")
            << "signUp"
            << "EMAIL_EXISTS" << 17007 << "That email is already registered. Sign in instead.";
        QTest::newRow("invalid e-mail")
            << password << "INVALID_EMAIL" << 17008 << "That email address is not valid.";
        QTest::newRow("wrong password") << password << "INVALID_PASSWORD" << 17009
                                        << "Incorrect password. Try again or create an account.";
        QTest::newRow("wrong e-mail or password, enumeration protected")
            << password << "INVALID_LOGIN_CREDENTIALS" << 17004
            << "Incorrect email or password. Try again or create an account.";
        QTest::newRow("refused Google credential")
            << "signInWithIdp"
            << "INVALID_IDP_RESPONSE : bad Google credential" << 17004
            << "The supplied auth credential is malformed or has expired.";
        QTest::newRow("too many") << password
                                  << "TOO_MANY_ATTEMPTS_TRY_LATER : Too many unsuccessful login attempts."
                                  << 17010 << "Too many attempts. Wait a moment and try again.";
        QTest::newRow("no user") << password << "EMAIL_NOT_FOUND" << 17011
                                 << "No account for that email. Create an account below.";
        QTest::newRow("weak password") << "signUp"
                                       << "WEAK_PASSWORD : Password should be at least 6 characters" << 17026
                                       << "Password is too weak. Use at least 6 characters.";
        QTest::newRow("disabled: the description")
            << password << "USER_DISABLED" << 17005
            << "The user account has been disabled by an administrator.";
        // A refusal the program has no words for shows the service's own, bounded.
        QTest::newRow("unknown: its detail")
            << "signUp"
            << "PASSWORD_DOES_NOT_MEET_REQUIREMENTS : Missing password requirements: [Password must "
               "contain an upper case character]"
            << 17999 << "Missing password requirements: [Password must contain an upper case character]";
        QTest::newRow("unknown: its name") << password << "SOMETHING_NEW" << 17999 << "SOMETHING_NEW";
        // 10000 characters exceed kMaxKeptTextBytes, so the message is cut to that many and ends
        // in kCutMark.
        const QString longDetail(10000, QLatin1Char('x'));
        QTest::newRow("unknown: a long detail cut") << password << "SOMETHING_NEW : " + longDetail << 17999
                                                    << longDetail.left(kMaxKeptTextBytes) + QChar(kCutMark);
        // A detail that mentions the keyring is shown with the error, bounded too.
        QTest::newRow("keyring in a long detail")
            << "signInWithIdp"
            << "INVALID_IDP_RESPONSE : keychain " + longDetail << 17004
            << "The supplied auth credential is malformed or has expired.\nFailure reason: keychain " +
                   longDetail.left(kMaxKeptTextBytes - 9) + QChar(kCutMark) +
                   "\nDomain: " + kIdentityErrorDomain + ", code: 17004" +
                   "\n\nIf this persists: make sure the desktop's keyring (the Secret Service: GNOME's "
                   "Passwords and Keys, or KWallet) is running and unlocked, or remove Mirelo's stale items "
                   "from it.";
    }
    void serviceRefusalsBecomeTheirCodesAndTheCoreMessages() {
        QFETCH(QString, method);
        QFETCH(QString, serverMessage);
        QFETCH(int, code);
        QFETCH(QString, message);
        // The fake refuses only the next call of that method, with this text.
        m_service->failNext(method, serverMessage);
        const auto email = QStringLiteral("ada@example.com");
        const GoogleAuthCredential credential{QStringLiteral("google-id"), QStringLiteral("google-access")};
        // signUp rows create an account, signInWithIdp rows use the Google credential, all others
        // sign in with a password.
        const auto task = method == QLatin1String("signUp")
                              ? m_client->createUserWithEmail(email, QStringLiteral("pw-123456"))
                          : method == QLatin1String("signInWithIdp")
                              ? m_client->signInWithCredential(credential)
                              : m_client->signInWithEmail(email, QStringLiteral("pw-123456"));
        finish(task);
        const auto error = platformErrorOf(task.error());
        QVERIFY(error);
        QCOMPARE(error->domain(), kIdentityErrorDomain);
        QCOMPARE(error->code(), code);
        QCOMPARE(CompanionManager::userFacingMessageForAuthenticationError(*error), message);
        // A refusal leaves nobody signed in and reports nothing to the listener.
        QVERIFY(!m_client->currentUser());
        QVERIFY(m_reports.isEmpty());
    }

    void anUnreachableOrSilentServiceIsANetworkError() {
        // Nothing listens on a port that was just closed.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const auto port = closed.serverPort();
        closed.close();
        // A separate client whose endpoints point at the closed port, so its request is refused at
        // connect.
        RestIdentityClient unreachable(
            m_network, m_keyring,
            *RestIdentityClient::emulatorEndpoints(QStringLiteral("127.0.0.1:%1").arg(port)),
            m_serviceInfo->bundle());
        QVERIFY(unreachable.configure().isFinished()); // nothing remembered: at once
        const auto refused = unreachable.signInWithEmail(QStringLiteral("a@b.c"), QStringLiteral("123456"));
        finish(refused);
        QCOMPARE(platformErrorOf(refused.error())->code(), IdentityErrorCode::networkError);

        // A service that takes the request and never answers runs into the deadline.
        m_backend->enqueue("POST",
                           QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword"),
                           FakeResponse(200).stall());
        // m_client's endpoints point at the backend, where the stalled response is queued.
        const auto silent = m_client->signInWithEmail(QStringLiteral("a@b.c"), QStringLiteral("123456"));
        // The clock is advanced only after the request has reached the backend, so the deadline is
        // already running.
        QTRY_COMPARE(m_backend->requests().size(), 1);
        // One second short of kRequestTimeoutSeconds the request is still open; the next second
        // ends it as networkError.
        m_time->advance(RestIdentityClient::kRequestTimeoutSeconds - 1);
        QVERIFY(!silent.isFinished());
        m_time->advance(1);
        finish(silent);
        const auto error = platformErrorOf(silent.error());
        QCOMPARE(error->code(), IdentityErrorCode::networkError);
        QCOMPARE(CompanionManager::userFacingMessageForAuthenticationError(*error),
                 QStringLiteral("Network error. Check your connection and try again."));
        // Frees the held request before cleanup tears the backend down.
        m_backend->releaseStalled();
    }

    void theIDTokenIsCachedAndRefreshedAFewMinutesBeforeItExpires() {
        signInAda();
        const auto first = valueOfFinished(m_client->idToken());
        QCOMPARE(m_service->refreshCount(), 0);
        // The fake's tokens live 3600 seconds: at 3600 - kRefreshMarginSeconds - 1 the cached
        // token is still served; two seconds later, one past the margin, idToken refreshes once.
        m_time->advance(3600 - RestIdentityClient::kRefreshMarginSeconds - 1);
        QCOMPARE(valueOfFinished(m_client->idToken()), first);
        QCOMPARE(m_service->refreshCount(), 0);

        m_time->advance(2);
        const auto second = valueOfFinished(m_client->idToken());
        QCOMPARE(m_service->refreshCount(), 1);
        QVERIFY(second != first);
        QVERIFY(m_service->isCurrentIdToken(second));
        // The fresh token is cached in turn, so asking again does not refresh a second time.
        QCOMPARE(valueOfFinished(m_client->idToken()), second);
        QCOMPARE(m_service->refreshCount(), 1);
    }

    // Well before its expiry: a refusal of the cached token makes the next one fresh, once;
    // a refusal of a token no longer cached changes nothing.
    void aRefusedTokenIsRefreshedAtTheNextRequest() {
        signInAda();
        const auto first = valueOfFinished(m_client->idToken());
        // Rejecting the cached token makes the next idToken refresh once, well before expiry.
        m_client->idTokenWasRejected(first);
        const auto second = valueOfFinished(m_client->idToken());
        QCOMPARE(m_service->refreshCount(), 1);
        QVERIFY(second != first);
        QVERIFY(m_service->isCurrentIdToken(second));

        // first is no longer cached, so rejecting it again neither refreshes nor signs out.
        m_client->idTokenWasRejected(first);
        QCOMPARE(valueOfFinished(m_client->idToken()), second);
        QCOMPARE(m_service->refreshCount(), 1);
        QVERIFY(m_client->currentUser());
    }

    void aRefusedRefreshEndsTheSignIn() {
        signInAda();
        m_service->revokeRefreshTokens();
        // After 3600 seconds the cached token is due, so idToken must refresh, which the revoked
        // refresh token makes fail.
        m_time->advance(3600);
        // Created after the sign-in, so only the lines of the refused refresh are captured.
        LogCapture log;
        const auto task = m_client->idToken();
        finish(task);
        QCOMPARE(platformErrorOf(task.error())->code(), IdentityErrorCode::userTokenExpired);
        QVERIFY(!m_client->currentUser());
        QCOMPARE(m_reports.last(), std::nullopt);
        // QTRY because the keyring entry is removed after the task has already finished.
        QTRY_VERIFY(m_keyring.secrets.isEmpty());
        QCOMPARE(log.linesStartingWith(QStringLiteral("⚠️ Identity service: the service refused")).size(),
                 1);
    }

    void signOutForgetsTheUserEverywhere() {
        signInAda();
        // QTRY because the user ID may reach the defaults after the sign-in task has finished.
        QTRY_VERIFY(UserDefaults::standard().string(RestIdentityClient::kUserIdKey));
        // A successful signOut returns std::nullopt.
        QCOMPARE(m_client->signOut(), std::nullopt);
        QVERIFY(!m_client->currentUser());
        // Two reports: the sign-in, then the signed-out std::nullopt.
        QCOMPARE(m_reports.size(), 2);
        QCOMPARE(m_reports.last(), std::nullopt);
        QVERIFY(m_keyring.secrets.isEmpty());
        QVERIFY(!UserDefaults::standard().string(RestIdentityClient::kUserIdKey));
        const auto token = m_client->idToken();
        finish(token);
        QVERIFY(platformErrorOf(token.error()));
    }

    void aRestartComesBackSignedInFromTheKeyring() {
        signInAda();
        const auto uid = m_client->currentUser()->uid;
        QTRY_VERIFY(UserDefaults::standard().string(RestIdentityClient::kUserIdKey));
        m_client.reset();

        // The same keyring, now with no read delay, and the same defaults file: the user is back
        // as soon as makeClient returns.
        auto restarted = makeClient();
        const auto user = restarted->currentUser();
        QVERIFY(user);
        QCOMPARE(user->uid, uid);
        QCOMPARE(user->displayName, QStringLiteral("Ada"));
        QCOMPARE(user->email, QStringLiteral("ada@example.com"));
        // The first token of the run comes from the remembered refresh token.
        const auto token = valueOfFinished(restarted->idToken());
        QVERIFY(m_service->isCurrentIdToken(token));
        // No token survives the restart: the first one comes from a refresh.
        QCOMPARE(m_service->refreshCount(), 1);
    }

    // Only the keyring's own word that the entry is gone forgets the user; a keyring that
    // cannot answer leaves this run signed out and the user remembered for the next.
    void aRestartWithoutTheKeyringEntryIsSignedOutWithOneLine_data() {
        QTest::addColumn<bool>("keyringUnavailable");
        QTest::addColumn<QString>("line");
        QTest::newRow("entry gone")
            << false << "⚠️ Identity service: the remembered sign-in is not in the keyring; signed out";
        QTest::newRow("keyring cannot answer") << true
                                               << "⚠️ Identity service: the keyring could not be read (No "
                                                  "keyring is available.); signed out "
                                                  "until it opens, the sign-in stays remembered";
    }
    // The keyring entry is removed (a copy kept) and, per row, the keyring made unavailable before
    // the restart.
    void aRestartWithoutTheKeyringEntryIsSignedOutWithOneLine() {
        QFETCH(bool, keyringUnavailable);
        QFETCH(QString, line);
        signInAda();
        QTRY_VERIFY(UserDefaults::standard().string(RestIdentityClient::kUserIdKey));
        const auto uid = *UserDefaults::standard().string(RestIdentityClient::kUserIdKey);
        m_client.reset();
        const auto kept = m_keyring.secrets;
        m_keyring.secrets.clear();
        m_keyring.unavailable = keyringUnavailable;

        LogCapture log;
        {
            // The block destroys the restarted client before the defaults are checked.
            auto restarted = makeClient();
            QVERIFY(!restarted->currentUser());
            QCOMPARE(log.linesStartingWith(QStringLiteral("⚠️ Identity service: ")), QStringList{line});
        }
        const auto remembered = UserDefaults::standard().string(RestIdentityClient::kUserIdKey);
        // The user ID is forgotten only when the keyring said the entry was gone; an unavailable
        // keyring keeps it and the e-mail.
        QCOMPARE(remembered, keyringUnavailable ? std::optional(uid) : std::nullopt);
        QCOMPARE(UserDefaults::standard().string(RestIdentityClient::kUserEmailKey).has_value(),
                 keyringUnavailable);
        if (keyringUnavailable) {
            // The keyring back with the entry: the next start is signed in again.
            m_keyring.unavailable = false;
            m_keyring.secrets = kept;
            auto next = makeClient();
            QVERIFY(next->currentUser());
            QCOMPARE(next->currentUser()->uid, uid);
            // Makes the keyring unavailable again so the rest of the row runs as it started.
            m_keyring.unavailable = true;
        }
        // Emptied again, so the next client finds no entry in either row.
        m_keyring.secrets.clear();

        auto restarted = makeClient();

        // Signing in still works; the token then lives for this run only, and nowhere else.
        m_service->addAccount(QStringLiteral("bob@example.com"), QStringLiteral("another pw"));
        const auto task =
            restarted->signInWithEmail(QStringLiteral("bob@example.com"), QStringLiteral("another pw"));
        finish(task);
        QVERIFY(!task.error());
        QVERIFY(restarted->currentUser());
        QFile settings(UserDefaults::standard().filePath());
        // The check is skipped when no settings file exists; otherwise it must not contain any
        // secret the service issued.
        if (settings.open(QIODevice::ReadOnly)) {
            const auto stored = settings.readAll();
            for (const auto& secret : m_service->secretsSeen()) {
                QVERIFY2(!stored.contains(secret.toUtf8()), "a secret reached the settings file");
            }
        }
    }

    // The start waits a while for the keyring; one that answers later (its unlock prompt
    // waiting for the user) or opens later (unlocked, or started late at login) signs the
    // remembered user in then, and the listeners hear of it. Someone who signed in meanwhile
    // stays signed in.
    void aKeyringThatAnswersLaterSignsTheRememberedUserInThen_data() {
        QTest::addColumn<QString>("keyring");
        QTest::addColumn<bool>("signInMeanwhile");
        QTest::newRow("slow to answer") << "slow" << false;
        QTest::newRow("opened later") << "opened" << false;
        QTest::newRow("opened after another sign-in") << "opened" << true;
    }
    void aKeyringThatAnswersLaterSignsTheRememberedUserInThen() {
        QFETCH(QString, keyring);
        QFETCH(bool, signInMeanwhile);
        signInAda();
        QTRY_VERIFY(UserDefaults::standard().string(RestIdentityClient::kUserIdKey));
        const auto ada = *m_client->currentUser();
        m_client.reset();
        m_reports.clear();
        const bool slow = keyring == QLatin1String("slow");
        // "slow" answers after 15 seconds; "opened" refuses at once until open() is called.
        m_keyring.readDelaySeconds = slow ? 15 : 0;
        m_keyring.unavailable = !slow;

        LogCapture log;
        // Built by hand instead of with makeClient, to keep configure's task.
        auto restarted = std::make_unique<RestIdentityClient>(
            m_network, m_keyring, *RestIdentityClient::emulatorEndpoints(m_service->emulatorHost()),
            m_serviceInfo->bundle());
        const auto configured = restarted->configure();
        restarted->addAuthStateListener(
            [this](const std::optional<IdentityUser>& user) { m_reports.append(user); });
        // One second before kKeyringWaitSeconds only the refusing keyring has let configure
        // finish; at the limit it finishes in every row, still signed out and with exactly one log
        // line.
        m_time->advance(RestIdentityClient::kKeyringWaitSeconds - 1);
        QCOMPARE(configured.isFinished(), !slow);
        m_time->advance(1);
        QVERIFY(configured.isFinished());
        QVERIFY(!restarted->currentUser());
        QCOMPARE(log.lines().size(), 1);
        QVERIFY2(log.lines().first().startsWith(
                     slow ? QStringLiteral("🔑 Identity service: the keyring has not answered yet")
                          : QStringLiteral("⚠️ Identity service: the keyring could not be read (")),
                 qPrintable(log.lines().first()));

        if (signInMeanwhile) {
            m_service->addAccount(QStringLiteral("bob@example.com"), QStringLiteral("another pw"));
            const auto bob =
                restarted->signInWithEmail(QStringLiteral("bob@example.com"), QStringLiteral("another pw"));
            finish(bob);
            QVERIFY(!bob.error());
        }
        if (slow) {
            // Five more seconds bring the slow keyring's late answer.
            m_time->advance(5);
        } else {
            m_keyring.open();
        }
        // When Bob signed in meanwhile, the late answer leaves him signed in rather than Ada.
        const auto expected = signInMeanwhile ? QStringLiteral("bob@example.com") : ada.email.value();
        QTRY_COMPARE(restarted->currentUser().value_or(IdentityUser{}).email, expected);
        // Exactly one report after the restart: Bob's sign-in, or Ada's late restore.
        QCOMPARE(m_reports.size(), 1);
        QCOMPARE(m_reports.last()->email, expected);
        if (!signInMeanwhile) {
            const auto token = valueOfFinished(restarted->idToken());
            QVERIFY(m_service->isCurrentIdToken(token));
        }
        m_keyring.readDelaySeconds = 0;
    }

    // A client destroyed while its keyring read is pending must not forget the remembered user.
    void aProgramEndingWhileTheLaunchReadsTheKeyringKeepsTheUserRemembered() {
        signInAda();
        QTRY_VERIFY(UserDefaults::standard().string(RestIdentityClient::kUserIdKey));
        m_client.reset();
        m_keyring.readDelaySeconds = 1;

        // Quit or SIGTERM leaves the program's loop while the launch waits for the keyring.
        std::unique_ptr<RestIdentityClient> ending;
        // The exit is queued before makeClient runs, so exec returns only after the client has
        // started its one-second keyring read.
        QTimer::singleShot(0, [&] {
            QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
            ending = makeClient();
        });
        QCoreApplication::exec();
        QVERIFY(ending);
        QVERIFY(!ending->currentUser());
        // The keyring's late answer comes while the client is still there; then it goes.
        m_time->advance(1);
        ending.reset();
        QVERIFY(UserDefaults::standard().string(RestIdentityClient::kUserIdKey));

        m_keyring.readDelaySeconds = 0;
        auto next = makeClient();
        QVERIFY(next->currentUser());
        QCOMPARE(next->currentUser()->email, QStringLiteral("ada@example.com"));
    }

    void aMissingAPIKeyFailsWithoutARequest() {
        // An empty bundle: no API key and no client ID.
        GoogleServiceInfoBundle noKey(QMap<QString, QString>{});
        RestIdentityClient client(m_network, m_keyring,
                                  *RestIdentityClient::emulatorEndpoints(m_service->emulatorHost()),
                                  noKey.bundle());
        LogCapture log;
        QVERIFY(client.configure().isFinished()); // nothing remembered: at once
        // configure logs exactly one warning, and oauthClientID is std::nullopt.
        QCOMPARE(log.linesStartingWith(QStringLiteral("⚠️ Identity service: ")).size(), 1);
        QCOMPARE(client.oauthClientID(), std::nullopt);
        const auto task = client.signInWithEmail(QStringLiteral("a@b.c"), QStringLiteral("123456"));
        finish(task);
        QCOMPARE(platformErrorOf(task.error())->code(), IdentityErrorCode::invalidAPIKey);
        // The sign-in fails with invalidAPIKey without any request reaching the backend.
        QVERIFY(m_backend->requests().isEmpty());
    }

private:
    // Waits for the task and returns its value, or an empty string after logging its error, so a
    // failed request shows up as a failed comparison.
    QString valueOfFinished(Task<QString> task) {
        // QTRY_VERIFY returns without a value when it fails, so it runs inside a void lambda, as
        // this function returns a QString.
        [&] {
            QTRY_VERIFY(task.isFinished());
        }();
        if (task.error()) {
            qWarning() << "token request failed:" << describeError(task.error());
            return {};
        }
        QString value;
        // co_await on the already finished task resumes at once, so value is set by the time keep
        // returns.
        auto keep = [](Task<QString> task, QString* out) -> Task<void> {
            *out = co_await task;
        };
        const auto done = keep(task, &value);
        return value;
    }
};

// Runs the tests under a QCoreApplication; the keyring test's exec uses its event loop.
QTEST_GUILESS_MAIN(IdentityClientTests)
#include "IdentityClientTests.moc"
