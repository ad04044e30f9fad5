// The account part over fake identity and Google clients: the checks before a request, the
// progress flag, the messages, the Google steps, sign-out and what it forgets, the backend
// validation of a new user and the assistant profiles.

#include "Companion/CompanionAccount.h"
#include "FakeBackendProxy.h"
#include "Support/BackendRequest.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"
#include "fakes/CompanionFixture.h"
#include "fakes/FakeBackend.h"
#include "fakes/GoogleServiceInfoBundle.h"
#include "fakes/SecretLogScan.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using namespace mirelo;
using namespace mirelo::testing;
using mirelo::fakes::FakeBackend;
using mirelo::fakes::FakeResponse;

namespace {

const QString kCredentialsMessage =
    QStringLiteral("Enter your email and a password of at least 6 characters.");

PlatformError identityError(int code, const QString& description = QStringLiteral("the description"),
                            std::optional<QString> reason = std::nullopt) {
    return PlatformError(kIdentityErrorDomain, code, description, std::move(reason));
}

} // namespace

class CompanionAccountTests : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<CompanionFixture> m_fixture;
    std::unique_ptr<FakeGoogleSignInClient> m_google;
    std::unique_ptr<GoogleServiceInfoBundle> m_serviceInfo;
    std::unique_ptr<FakeBackendProxy> m_proxy;
    std::unique_ptr<CompanionAccount> m_manager;
    std::unique_ptr<SecretLogScan> m_logScan;
    // What the account told of each change of the signed-in user: its uid, or "" for none.
    QStringList m_authStateChanges;

    void build() {
        CompanionAccount::Dependencies dependencies;
        dependencies.identityClient = &m_fixture->identity;
        dependencies.googleSignInClient = m_google.get();
        dependencies.backendProxy = m_proxy.get();
        dependencies.bundle = &m_serviceInfo->bundle();
        dependencies.onAuthStateChange = [this](const std::optional<IdentityUser>& user) {
            m_authStateChanges.append(user ? user->uid : QString());
        };
        m_manager = std::make_unique<CompanionAccount>(std::move(dependencies));
    }

    // A signed-in user whose token is "id-token-1", followed; returns once the backend has
    // been asked to validate it.
    void startSignedIn() {
        m_fixture->setUpFully();
        m_fixture->identity.token = QStringLiteral("id-token-1");
        m_manager->configureFirebaseAuthStateListener();
        QTRY_COMPARE(m_proxy->calls(QStringLiteral("/auth/validate")).size(), 1);
    }

private slots:
    void init() {
        m_logScan = std::make_unique<SecretLogScan>();
        m_fixture = std::make_unique<CompanionFixture>();
        m_proxy = std::make_unique<FakeBackendProxy>();
        m_authStateChanges.clear();
        // Here the client id comes from the configuration file unless a test says otherwise.
        m_fixture->identity.clientID.reset();
        m_google = std::make_unique<FakeGoogleSignInClient>();
        m_serviceInfo = std::make_unique<GoogleServiceInfoBundle>(
            QMap<QString, QString>{{QStringLiteral("CLIENT_ID"), QStringLiteral("plist-client-id")}});
        build();
    }
    void cleanup() {
        m_logScan->addSecrets(
            (QStringList{QStringLiteral("secret"), QStringLiteral("google-id-token"),
                         QStringLiteral("google-access-token"), QStringLiteral("id-token-1")}));
        const auto leaks = m_logScan->linesWithSecrets();
        m_logScan.reset();
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
        m_manager.reset();
        m_serviceInfo.reset();
        m_google.reset();
        m_fixture.reset();
        m_proxy.reset();
    }

    void credentialsAreCheckedBeforeAnyRequest_data() {
        QTest::addColumn<bool>("createAccount");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("sentEmail"); // empty: no request
        for (const bool create : {false, true}) {
            const auto tag = [create](const char* name) {
                return QByteArray(create ? "create: " : "sign in: ") + name;
            };
            QTest::newRow(tag("trimmed")) << create << " \n ada@example.com\t\n"
                                          << "secret"
                                          << "ada@example.com";
            QTest::newRow(tag("six spaces pass")) << create << "ada@example.com"
                                                  << "      "
                                                  << "ada@example.com";
            QTest::newRow(tag("only spaces")) << create << "   \n"
                                              << "secret"
                                              << "";
            QTest::newRow(tag("five characters")) << create << "ada@example.com"
                                                  << "12345"
                                                  << "";
            // Five user-perceived characters, ten code points.
            QTest::newRow(tag("five combined characters"))
                << create << "ada@example.com" << QString::fromUtf8("e\u0301e\u0301e\u0301e\u0301e\u0301")
                << "";
            QTest::newRow(tag("six emoji"))
                << create << "ada@example.com"
                << QString::fromUtf8("👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽") << "ada@example.com";
        }
    }
    void credentialsAreCheckedBeforeAnyRequest() {
        QFETCH(bool, createAccount);
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, sentEmail);
        QSignalSpy progress(m_manager.get(), &CompanionAccount::isFirebaseAuthenticationInProgressChanged);
        const auto task = createAccount ? m_manager->createAccountWithEmail(email, password)
                                        : m_manager->signInWithEmail(email, password);
        QVERIFY(task.isFinished());
        const auto& calls = m_fixture->identity.signInCalls;
        if (sentEmail.isEmpty()) {
            QVERIFY(calls.isEmpty());
            QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(), kCredentialsMessage);
            QCOMPARE(progress.size(), 0);
            return;
        }
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().method, createAccount ? QStringLiteral("signUp") : QStringLiteral("password"));
        QCOMPARE(calls.first().email, sentEmail);
        QCOMPARE(calls.first().password, password);
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(), std::nullopt);
        QCOMPARE(progress.size(), 2); // on, then off
        QVERIFY(!m_manager->isFirebaseAuthenticationInProgress());
    }

    void aSignInIsInProgressUntilItEndsAndAFailureLeavesItsMessage() {
        m_manager->configureFirebaseAuthStateListener();
        m_fixture->identity.holdsSignIn = true;
        m_fixture->identity.failure = identityError(IdentityErrorCode::wrongPassword);
        const auto task =
            m_manager->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("secret"));
        QVERIFY(m_manager->isFirebaseAuthenticationInProgress());
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(), std::nullopt);
        m_fixture->identity.finishPendingSignIn();
        QVERIFY(task.isFinished());
        QVERIFY(!m_manager->isFirebaseAuthenticationInProgress());
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(),
                 QStringLiteral("Incorrect password. Try again or create an account."));
        QVERIFY(!m_manager->isFirebaseSignedIn());

        // A later success clears the message; the listener then reports the user.
        m_fixture->identity.failure.reset();
        const auto again =
            m_manager->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("secret"));
        m_fixture->identity.finishPendingSignIn();
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(), std::nullopt);
        QTRY_VERIFY(m_manager->isFirebaseSignedIn());
        QCOMPARE(m_manager->firebaseSignedInUserDisplayLabel(), QStringLiteral("ada@example.com"));
    }

    void cancellingASignInEndsItsProgress() {
        m_fixture->identity.holdsSignIn = true;
        const auto task =
            m_manager->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("secret"));
        task.cancel();
        QTRY_VERIFY(task.isFinished());
        QVERIFY(!m_manager->isFirebaseAuthenticationInProgress());
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(), std::nullopt);
    }

    void cancelEndsAnEmailAttemptWithoutAMessage_data() {
        QTest::addColumn<bool>("createAccount");
        QTest::newRow("sign in") << false;
        QTest::newRow("create account") << true;
    }
    void cancelEndsAnEmailAttemptWithoutAMessage() {
        QFETCH(bool, createAccount);
        m_manager->cancelEmailSignIn(); // none runs: nothing happens
        m_fixture->identity.holdsSignIn = true;
        const auto email = QStringLiteral("ada@example.com");
        const auto password = QStringLiteral("secret");
        const auto task = createAccount ? m_manager->createAccountWithEmail(email, password)
                                        : m_manager->signInWithEmail(email, password);
        QCOMPARE(m_fixture->identity.signInCalls.size(), 1);
        QVERIFY(m_manager->isFirebaseAuthenticationInProgress());

        m_manager->cancelEmailSignIn();
        QTRY_VERIFY(task.isFinished());
        QVERIFY(isCancellation(task.error()));
        QVERIFY(!m_manager->isFirebaseAuthenticationInProgress());
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(), std::nullopt);
        // The identity call was ended too: its late answer signs nobody in.
        m_fixture->identity.finishPendingSignIn();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(m_fixture->identity.user, std::nullopt);
        QVERIFY(!m_manager->isFirebaseSignedIn());

        // The next attempt runs as usual.
        m_fixture->identity.holdsSignIn = false;
        const auto again = m_manager->signInWithEmail(email, password);
        QVERIFY(again.isFinished());
        QTRY_VERIFY(m_manager->isFirebaseSignedIn());
    }

    void everyErrorHasItsMessage_data() {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("message");
        const QString identity = kIdentityErrorDomain;
        const QString d = QStringLiteral("the description");
        QTest::newRow("17007") << identity << 17007 << d << ""
                               << "That email is already registered. Sign in instead.";
        QTest::newRow("17008") << identity << 17008 << d << ""
                               << "That email address is not valid.";
        QTest::newRow("17009") << identity << 17009 << d << ""
                               << "Incorrect password. Try again or create an account.";
        QTest::newRow("17010") << identity << 17010 << d << ""
                               << "Too many attempts. Wait a moment and try again.";
        QTest::newRow("17011") << identity << 17011 << d << ""
                               << "No account for that email. Create an account below.";
        QTest::newRow("17020") << identity << 17020 << d << ""
                               << "Network error. Check your connection and try again.";
        QTest::newRow("17026 ignores its reason") << identity << 17026 << d << "Password should be longer"
                                                  << "Password is too weak. Use at least 6 characters.";
        QTest::newRow("17058") << identity << 17058 << d << ""
                               << "Google sign-in was cancelled.";
        QTest::newRow("other identity code") << identity << 17005 << d << "a reason" << d;
        QTest::newRow("unknown identity code") << identity << 99 << d << "" << d;
        QTest::newRow("other domain, reason") << "MireloWorkerProxy" << 500 << d << "the reason"
                                              << "the reason";
        QTest::newRow("other domain, no reason") << "MireloWorkerProxy" << 500 << d << "" << d;
        QTest::newRow("no result") << "MireloFirebaseAuth" << -1 << "Google Sign-In returned no result."
                                   << ""
                                   << "Google Sign-In returned no result.";
        QTest::newRow("Google keychain")
            << kGoogleSignInErrorDomain << -2 << d << ""
            << "A stale keychain item is blocking Google Sign-In.\n\nFix: Open Keychain Access.app   search "
               "'auth'   "
               "delete the item where Name is 'auth' and Account is 'OAuth'   try again.";
        const QString advice =
            QStringLiteral("\n\nIf this persists: enable Keychain Sharing for the app target, use a "
                           "consistent Development Team, "
                           "clean build, or remove stale keychain items for this app in Keychain Access.");
        QTest::newRow("keychain in the description")
            << identity << 17995 << "An error occurred when accessing the KEYCHAIN."
            << ""
            << "An error occurred when accessing the KEYCHAIN.\nDomain: " + identity + ", code: 17995" +
                   advice;
        QTest::newRow("keychain in the reason")
            << "MireloKeyring" << 4 << "Could not store."
            << "The keychain is locked"
            << "Could not store.\nFailure reason: The keychain is locked\nDomain: MireloKeyring, code: 4" +
                   advice;
    }
    void everyErrorHasItsMessage() {
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(QString, description);
        QFETCH(QString, reason);
        QFETCH(QString, message);
        const PlatformError error(domain, code, description,
                                  reason.isEmpty() ? std::nullopt : std::optional<QString>(reason));
        QCOMPARE(CompanionAccount::userFacingMessageForAuthenticationError(error), message);
    }

    void googleSignInSignsOutFirstThenHandsTheTokensToTheIdentityService() {
        m_manager->configureFirebaseAuthStateListener();
        const auto task = m_manager->signInWithGoogleUsingPresentingWindow(nullptr);
        QVERIFY(task.isFinished());
        QCOMPARE(m_google->configuredClientIDs.last(), QStringLiteral("plist-client-id"));
        QCOMPARE(m_google->calls, (QStringList{QStringLiteral("signOut"), QStringLiteral("signIn")}));
        const auto& calls = m_fixture->identity.signInCalls;
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().method, QStringLiteral("credential"));
        QCOMPARE(calls.first().credential.idToken, QStringLiteral("google-id-token"));
        QCOMPARE(calls.first().credential.accessToken, QStringLiteral("google-access-token"));
        QVERIFY(!m_manager->isFirebaseAuthenticationInProgress());
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(), std::nullopt);
        QTRY_VERIFY(m_manager->isFirebaseSignedIn());
    }

    void googleSignInFailuresLeaveAMessage_data() {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("message");
        QTest::newRow("cancelled") << 0 << "Google sign-in was cancelled.";
        QTest::newRow("no result") << 1 << "Google Sign-In returned no result.";
        QTest::newRow("no ID token") << 2 << "Google did not return an ID token. Try again.";
        QTest::newRow("refused credential") << 3 << "That email is already registered. Sign in instead.";
    }
    void googleSignInFailuresLeaveAMessage() {
        QFETCH(int, outcome);
        QFETCH(QString, message);
        switch (outcome) {
        case 0:
            m_google->failure = identityError(IdentityErrorCode::webContextCancelled);
            break;
        case 1:
            m_google->result.reset();
            break;
        case 2:
            m_google->result->idToken.reset();
            break;
        default:
            m_fixture->identity.failure = identityError(IdentityErrorCode::emailAlreadyInUse);
        }
        const auto task = m_manager->signInWithGoogleUsingPresentingWindow(nullptr);
        QVERIFY(task.isFinished());
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(), message);
        QVERIFY(!m_manager->isFirebaseAuthenticationInProgress());
        QCOMPARE(m_fixture->identity.signInCalls.size(), outcome == 3 ? 1 : 0);
    }

    void googleSignInWithoutAClientIDInTheFileSaysSoAndAsksNothing() {
        m_manager.reset();
        m_serviceInfo = std::make_unique<GoogleServiceInfoBundle>(std::nullopt);
        build();
        m_fixture->identity.clientID = QStringLiteral("app-client-id"); // only the file counts here
        QSignalSpy progress(m_manager.get(), &CompanionAccount::isFirebaseAuthenticationInProgressChanged);
        const auto task = m_manager->signInWithGoogleUsingPresentingWindow(nullptr);
        QVERIFY(task.isFinished());
        QCOMPARE(
            m_manager->firebaseAuthenticationErrorMessage(),
            QStringLiteral("Google Sign-In is not configured. Check GoogleService-Info.plist CLIENT_ID."));
        QVERIFY(!m_google->calls.contains(QStringLiteral("signIn")));
        QCOMPARE(progress.size(), 0);
        // The configured app's client id is the one the Google client was given.
        QCOMPARE(m_google->configuredClientIDs.last(), QStringLiteral("app-client-id"));
    }

    void noClientIDAnywhereLogsAWarning() {
        m_manager.reset();
        m_serviceInfo = std::make_unique<GoogleServiceInfoBundle>(std::nullopt);
        build();
        LogCapture log;
        m_manager->configureFirebaseAuthStateListener();
        QCOMPARE(log.linesStartingWith(
                        QStringLiteral("⚠️ Google Sign-In: no CLIENT_ID in GoogleService-Info.plist"))
                     .size(),
                 1);
        QVERIFY(m_google->configuredClientIDs.isEmpty());
    }

    void signOutForgetsTheSessionSoTheSameUserIsValidatedAgain() {
        startSignedIn();
        QTRY_VERIFY(m_manager->accountSession()->currentDatabaseUserId());

        m_manager->signOut();
        QCOMPARE(m_google->calls, QStringList{QStringLiteral("signOut")});
        QVERIFY(m_manager->accountSession() == nullptr);
        QTRY_VERIFY(!m_manager->isFirebaseSignedIn());
        QCOMPARE(m_manager->firebaseSignedInUserDisplayLabel(), std::nullopt);
        QTRY_COMPARE(m_authStateChanges.value(m_authStateChanges.size() - 1, QStringLiteral("none")),
                     QString());

        // The same user signs in again and is validated again.
        m_fixture->identity.userAfterSignIn.uid = QStringLiteral("uid-1");
        const auto task =
            m_manager->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("secret"));
        QTRY_VERIFY(m_manager->isFirebaseSignedIn());
        QTRY_COMPARE(m_proxy->calls(QStringLiteral("/auth/validate")).size(), 2);
    }

    // Only a refusal of the token itself (401) makes the identity client fetch a new one.
    void aValidationRefusingTheTokenIsReportedToTheIdentityClient_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("reported");
        QTest::newRow("refused") << 401 << QStringList{QStringLiteral("id-token-1")};
        QTest::newRow("fails otherwise") << 403 << QStringList{};
    }
    void aValidationRefusingTheTokenIsReportedToTheIdentityClient() {
        QFETCH(int, status);
        QFETCH(QStringList, reported);
        m_proxy->failures[QStringLiteral("/auth/validate")] = std::make_exception_ptr(
            PlatformError(QStringLiteral("MireloWorkerProxy"), status, QStringLiteral("refused")));
        LogCapture log;
        startSignedIn();
        QTRY_VERIFY(log.contains(QStringLiteral("⚠️ Backend Firebase login validation failed: refused")));
        QCOMPARE(m_fixture->identity.rejectedTokens, reported);
    }

    // A list is replaced only by a list: an answer with none, or one that fails, keeps the
    // previous one, and only a failure is logged.
    void aBadProfileAnswerKeepsThePreviousList_data() {
        QTest::addColumn<bool>("fails");
        QTest::newRow("none offered") << false;
        QTest::newRow("undecodable") << true;
    }
    void aBadProfileAnswerKeepsThePreviousList() {
        QFETCH(bool, fails);
        const auto first = m_manager->fetchAssistantProfiles();
        QTRY_VERIFY(first.isFinished());
        QCOMPARE(m_manager->availableAssistantProfiles(), m_proxy->profiles);
        if (fails) {
            m_proxy->failures[QStringLiteral("/assistant-profiles")] =
                std::make_exception_ptr(decodingError(QStringLiteral("A profile lacks a required member.")));
        } else {
            m_proxy->profilesNotOffered = true;
        }
        m_proxy->profiles.clear();
        LogCapture log;
        const auto second = m_manager->fetchAssistantProfiles();
        QTRY_VERIFY(second.isFinished());
        QCOMPARE(m_proxy->calls(QStringLiteral("/assistant-profiles")).size(), 2);
        QCOMPARE(m_manager->availableAssistantProfiles().size(), 1);
        QCOMPARE(log.linesStartingWith(QStringLiteral("⚠️ Assistant profiles fetch error: ")).size(),
                 fails ? 1 : 0);
    }

    void aNewlySignedInUserIsValidatedOnceAndItsTokenAuthorisesProfiles() {
        m_proxy->userIdsByToken[QStringLiteral("id-token-1")] = QStringLiteral("db-7");
        m_fixture->identity.token = QStringLiteral("id-token-1");
        LogCapture log;
        m_manager->configureFirebaseAuthStateListener();
        m_fixture->identity.signIn(
            IdentityUser{QStringLiteral("uid-1"), std::nullopt, QStringLiteral("a@b.c")});
        QTRY_VERIFY(log.contains(QStringLiteral("✅ Memory: database user ID stored — db-7")));
        QCOMPARE(m_manager->firebaseSignedInUserDisplayLabel(), QStringLiteral("a@b.c"));
        QCOMPARE(m_proxy->arguments(QStringLiteral("/auth/validate")),
                 QList<QStringList>{QStringList{QStringLiteral("id-token-1")}});
        QTRY_COMPARE(m_proxy->arguments(QStringLiteral("/assistant-profiles")),
                     QList<QStringList>{QStringList{QStringLiteral("id-token-1")}});

        // The same user again is not validated again: a validation would start, with the
        // request for the user's token, as soon as the change is applied.
        const int tokenRequests = m_fixture->identity.idTokenRequests;
        m_fixture->identity.signIn(m_fixture->identity.user);
        m_fixture->advance();
        QCOMPARE(m_fixture->identity.idTokenRequests, tokenRequests);
        QCOMPARE(m_proxy->calls(QStringLiteral("/auth/validate")).size(), 1);
    }

    void aRefusedValidationIsLoggedAndNotRetried() {
        m_proxy->failures[QStringLiteral("/auth/validate")] =
            std::make_exception_ptr(PlatformError(QStringLiteral("MireloWorkerProxy"), 401,
                                                  QStringLiteral("Worker auth validation failed (401).")));
        m_fixture->identity.token = QStringLiteral("t");
        m_fixture->identity.user = IdentityUser{QStringLiteral("uid-9"), QString(), std::nullopt};
        LogCapture log;
        m_manager->configureFirebaseAuthStateListener();
        QTRY_VERIFY(log.contains(QStringLiteral(
            "⚠️ Backend Firebase login validation failed: Worker auth validation failed (401).")));
        m_fixture->advance(1);
        QCOMPARE(m_proxy->calls(QStringLiteral("/auth/validate")).size(), 1);
        QVERIFY(m_proxy->calls(QStringLiteral("/assistant-profiles")).isEmpty());
        QVERIFY(!m_manager->firebaseSignedInUserDisplayLabel()); // empty name and no e-mail: no label
    }

    void withoutAnIdTokenNothingIsValidated_data() {
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("empty token") << std::optional<QString>(QString())
                                     << QStringLiteral(
                                            "⚠️ Backend Firebase login validation failed: Firebase "
                                            "did not return an ID token.");
        QTest::newRow("token refused")
            << std::optional<QString>()
            << QStringLiteral("⚠️ Backend Firebase login validation failed: no token");
    }
    void withoutAnIdTokenNothingIsValidated() {
        QFETCH(std::optional<QString>, token);
        QFETCH(QString, logLine);
        m_fixture->identity.token = token;
        LogCapture log;
        m_manager->configureFirebaseAuthStateListener();
        m_fixture->identity.signIn(
            IdentityUser{QStringLiteral("uid-1"), std::nullopt, QStringLiteral("a@b.c")});
        QTRY_COMPARE(log.linesStartingWith(QStringLiteral("⚠️")), QStringList{logLine});
        m_fixture->advance(1);
        QVERIFY(m_proxy->calls(QStringLiteral("/auth/validate")).isEmpty());
        QVERIFY(m_proxy->calls(QStringLiteral("/assistant-profiles")).isEmpty());
        QVERIFY(!m_manager->accountSession()->currentDatabaseUserId());
        QVERIFY(!log.contains(QStringLiteral("✅ Memory: database user ID stored — db-user")));
    }

    // Whatever the account started, a sign-in waited for by the panel or the profiles nobody
    // waits for, ends with it: nothing of it answers, or logs, afterwards.
    void destroyingTheAccountEndsTheTasksItStarted() {
        m_proxy->held = {QStringLiteral("/assistant-profiles")};
        m_fixture->identity.holdsSignIn = true;
        const auto fetch = m_manager->fetchAssistantProfiles();
        const auto signIn =
            m_manager->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("secret"));
        QVERIFY(m_manager->isFirebaseAuthenticationInProgress());

        m_manager.reset();
        LogCapture log;
        QTRY_VERIFY(fetch.isFinished() && signIn.isFinished());
        m_fixture->advance();
        QVERIFY(m_proxy->calls(QStringLiteral("/assistant-profiles")).constFirst().cancelled);
        QVERIFY(log.lines().isEmpty());
    }

    void aFailedSignOutKeepsEverythingAndShowsTheDescription() {
        m_fixture->setUpFully();
        m_manager->configureFirebaseAuthStateListener();
        m_fixture->identity.signOutFailure =
            PlatformError(kIdentityErrorDomain, 17999, QStringLiteral("Could not sign out."));
        m_manager->signOut();
        QCOMPARE(m_manager->firebaseAuthenticationErrorMessage(), QStringLiteral("Could not sign out."));
        QVERIFY(m_manager->isFirebaseSignedIn());
        QVERIFY(m_manager->accountSession() != nullptr);
        QVERIFY(!m_google->calls.contains(QStringLiteral("signOut")));
    }

    void anEmptyTokenGivesNoTokenAndALine() {
        m_fixture->setUpFully();
        m_fixture->identity.token = QString();
        LogCapture log;
        std::optional<QString> token = QStringLiteral("unset");
        auto fetch = [](CompanionAccount* manager, std::optional<QString>* out) -> Task<void> {
            *out = co_await manager->fetchFreshFirebaseIDToken();
        };
        const auto task = fetch(m_manager.get(), &token);
        QTRY_VERIFY(task.isFinished());
        QCOMPARE(token, std::nullopt);
        QVERIFY(log.contains(QStringLiteral(
            "⚠️ Failed to get fresh Firebase ID token: Firebase did not return an ID token.")));
    }
};

QTEST_GUILESS_MAIN(CompanionAccountTests)
#include "CompanionAccountTests.moc"
