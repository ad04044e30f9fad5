// The account part over fake identity and Google clients: the checks before a request, the
// progress flag, the messages, the Google steps, sign-out and what it forgets, the backend
// validation of a new user and the assistant profiles.

#include "Companion/CompanionAccount.h"
#include "FakeBackendProxy.h"
#include "Support/BackendRequest.h"
#include "Support/BoundedText.h"
#include "Support/Log.h"
#include "Support/NetworkRequest.h"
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

// The message the account is expected to show whenever its own email or password check refuses an
// attempt before any request is made.
const QString kCredentialsMessage =
    QStringLiteral("Enter your email and a password of at least 6 characters.");

// Builds an error in the identity domain with the given code. The default description is the same
// text the error table below uses as d, so rows that fall back to the description can compare
// against it.
PlatformError identityError(int code, const QString& description = QStringLiteral("the description"),
                            std::optional<QString> reason = std::nullopt) {
    return PlatformError(kIdentityErrorDomain, code, description, std::move(reason));
}

} // namespace

// Each test gets a fresh account over fresh fakes from init, and cleanup fails the test if any
// captured log line holds one of the known secret values.
class CompanionAccountTests : public QObject {
    Q_OBJECT

private:
    // Holds the fake identity client and the rest of the fixture state; build hands the account a
    // pointer to its identity member.
    std::unique_ptr<CompanionFixture> m_fixture;
    std::unique_ptr<FakeGoogleSignInClient> m_google;
    std::unique_ptr<GoogleServiceInfoBundle> m_serviceInfo;
    // The fake proxy records each path's calls and arguments and can hold or fail a path. The
    // tests use it to check the validation and profile requests.
    std::unique_ptr<FakeBackendProxy> m_proxy;
    std::unique_ptr<CompanionAccount> m_account;
    // Collects log lines during the test so that cleanup can look for secrets in them.
    std::unique_ptr<SecretLogScan> m_logScan;
    // What the account told of each change of the signed-in user: its uid, or "" for none.
    QStringList m_authStateChanges;

    // The dependencies are raw pointers into the test's own objects, so those objects must outlive
    // m_account; cleanup therefore destroys the account first. onAuthStateChange records the uid,
    // or an empty string for a sign-out, in m_authStateChanges.
    void build() {
        CompanionAccount::Dependencies dependencies;
        dependencies.identityClient = &m_fixture->identity;
        dependencies.googleSignInClient = m_google.get();
        dependencies.backendProxy = m_proxy.get();
        dependencies.bundle = &m_serviceInfo->bundle();
        dependencies.onAuthStateChange = [this](const std::optional<IdentityUser>& user) {
            m_authStateChanges.append(user ? user->uid : QString());
        };
        m_account = std::make_unique<CompanionAccount>(std::move(dependencies));
    }

    // A signed-in user whose token is "id-token-1", followed; returns once the backend has
    // been asked to validate it.
    void startSignedIn() {
        m_fixture->setUpFully();
        m_fixture->identity.token = QStringLiteral("id-token-1");
        m_account->configureFirebaseAuthStateListener();
        // QTRY_COMPARE runs the event loop until exactly one validation request is recorded, so
        // callers start from a user whose validation has at least been sent.
        QTRY_COMPARE(m_proxy->calls(QStringLiteral("/auth/validate")).size(), 1);
    }

private slots:
    // Runs before every test row. The fakes are created before build() takes pointers to them.
    void init() {
        m_logScan = std::make_unique<SecretLogScan>();
        m_fixture = std::make_unique<CompanionFixture>();
        m_proxy = std::make_unique<FakeBackendProxy>();
        m_authStateChanges.clear();
        // Here the client id comes from the configuration file unless a test says otherwise.
        m_fixture->identity.clientID.reset();
        m_google = std::make_unique<FakeGoogleSignInClient>();
        // The bundle answers CLIENT_ID with "plist-client-id", which the Google tests expect the
        // Google client to be configured with.
        m_serviceInfo = std::make_unique<GoogleServiceInfoBundle>(
            QMap<QString, QString>{{QStringLiteral("CLIENT_ID"), QStringLiteral("plist-client-id")}});
        build();
    }
    void cleanup() {
        // The list covers the password, both Google tokens and the identity token the tests use,
        // so any of them appearing verbatim in a log line fails the test.
        m_logScan->addSecrets(
            (QStringList{QStringLiteral("secret"), QStringLiteral("google-id-token"),
                         QStringLiteral("google-access-token"), QStringLiteral("id-token-1")}));
        const auto leaks = m_logScan->linesWithSecrets();
        // The scan's result is taken and the scan ended before the check, because a failing
        // QVERIFY2 returns from cleanup at once.
        m_logScan.reset();
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
        // The account goes first since it holds pointers into the objects reset after it.
        m_account.reset();
        m_serviceInfo.reset();
        m_google.reset();
        m_fixture.reset();
        m_proxy.reset();
    }

    // Every row runs once for signing in and once for creating an account; an empty sentEmail
    // marks a row the account must refuse locally.
    void credentialsAreCheckedBeforeAnyRequest_data() {
        QTest::addColumn<bool>("createAccount");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("sentEmail"); // empty: no request
        for (const bool create : {false, true}) {
            const auto tag = [create](const char* name) {
                return QByteArray(create ? "create: " : "sign in: ") + name;
            };
            // Leading and trailing spaces, tabs and newlines are removed from the email before it
            // is sent, while the password goes through unchanged.
            QTest::newRow(tag("trimmed")) << create << " \n ada@example.com\t\n"
                                          << "secret"
                                          << "ada@example.com";
            // The password is not trimmed: six spaces count as six characters and are sent as they
            // are.
            QTest::newRow(tag("six spaces pass")) << create << "ada@example.com"
                                                  << "      "
                                                  << "ada@example.com";
            QTest::newRow(tag("only spaces")) << create << "   \n"
                                              << "secret"
                                              << "";
            // Five characters is one short of the minimum of six stated in kCredentialsMessage.
            QTest::newRow(tag("five characters")) << create << "ada@example.com"
                                                  << "12345"
                                                  << "";
            // Five user-perceived characters, ten code points.
            QTest::newRow(tag("five combined characters"))
                << create << "ada@example.com" << QString::fromUtf8("e\u0301e\u0301e\u0301e\u0301e\u0301")
                << "";
            // Six emoji, each with a modifier, are twelve code points yet six user-perceived
            // characters, and they pass. Together with the row above, this shows the length is
            // counted in user-perceived characters rather than code points or UTF-16 units.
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
        // The spy counts changes of the in-progress flag: a refused attempt must never raise it,
        // and an accepted one raises and lowers it once.
        QSignalSpy progress(m_account.get(), &CompanionAccount::isFirebaseAuthenticationInProgressChanged);
        const auto task = createAccount ? m_account->createAccountWithEmail(email, password)
                                        : m_account->signInWithEmail(email, password);
        // The test expects the attempt already finished when the call returns, with no event loop
        // run in between, whether it was refused or sent.
        QVERIFY(task.isFinished());
        const auto& calls = m_fixture->identity.signInCalls;
        if (sentEmail.isEmpty()) {
            QVERIFY(calls.isEmpty());
            QCOMPARE(m_account->firebaseAuthenticationErrorMessage(), kCredentialsMessage);
            QCOMPARE(progress.size(), 0);
            return;
        }
        QCOMPARE(calls.size(), 1);
        // The identity fake records the method used: "signUp" for account creation and "password"
        // for sign-in.
        QCOMPARE(calls.first().method, createAccount ? QStringLiteral("signUp") : QStringLiteral("password"));
        QCOMPARE(calls.first().email, sentEmail);
        QCOMPARE(calls.first().password, password);
        // A sent attempt that succeeds leaves no error message.
        QCOMPARE(m_account->firebaseAuthenticationErrorMessage(), std::nullopt);
        QCOMPARE(progress.size(), 2); // on, then off
        QVERIFY(!m_account->isFirebaseAuthenticationInProgress());
    }

    // With holdsSignIn set, the fake keeps the identity answer until finishPendingSignIn, so the
    // in-progress state can be observed between request and answer.
    void aSignInIsInProgressUntilItEndsAndAFailureLeavesItsMessage() {
        m_account->configureFirebaseAuthStateListener();
        m_fixture->identity.holdsSignIn = true;
        m_fixture->identity.failure = identityError(IdentityErrorCode::wrongPassword);
        const auto task =
            m_account->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("secret"));
        QVERIFY(m_account->isFirebaseAuthenticationInProgress());
        // The message is nullopt while the attempt runs, so no failure is shown before the answer
        // comes.
        QCOMPARE(m_account->firebaseAuthenticationErrorMessage(), std::nullopt);
        m_fixture->identity.finishPendingSignIn();
        QVERIFY(task.isFinished());
        QVERIFY(!m_account->isFirebaseAuthenticationInProgress());
        // A failed answer leaves its user-facing text set, and the flag is already lowered by
        // then.
        QCOMPARE(m_account->firebaseAuthenticationErrorMessage(),
                 QStringLiteral("Incorrect password. Try again or create an account."));
        QVERIFY(!m_account->isFirebaseSignedIn());

        // A later success clears the message; the listener then reports the user.
        m_fixture->identity.failure.reset();
        const auto again =
            m_account->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("secret"));
        m_fixture->identity.finishPendingSignIn();
        QCOMPARE(m_account->firebaseAuthenticationErrorMessage(), std::nullopt);
        // QTRY_VERIFY is needed because the signed-in state comes from the listener configured at
        // the start, not from the sign-in task itself.
        QTRY_VERIFY(m_account->isFirebaseSignedIn());
        QCOMPARE(m_account->firebaseSignedInUserDisplayLabel(), QStringLiteral("ada@example.com"));
    }

    void cancellingASignInEndsItsProgress() {
        m_fixture->identity.holdsSignIn = true;
        const auto task =
            m_account->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("secret"));
        // Cancelling the returned task from the caller's side must also lower the progress flag
        // and leave no message.
        task.cancel();
        QTRY_VERIFY(task.isFinished());
        QVERIFY(!m_account->isFirebaseAuthenticationInProgress());
        QCOMPARE(m_account->firebaseAuthenticationErrorMessage(), std::nullopt);
    }

    void cancelEndsAnEmailAttemptWithoutAMessage_data() {
        QTest::addColumn<bool>("createAccount");
        QTest::newRow("sign in") << false;
        QTest::newRow("create account") << true;
    }
    void cancelEndsAnEmailAttemptWithoutAMessage() {
        QFETCH(bool, createAccount);
        m_account->cancelEmailSignIn(); // none runs: nothing happens
        m_fixture->identity.holdsSignIn = true;
        const auto email = QStringLiteral("ada@example.com");
        const auto password = QStringLiteral("secret");
        const auto task = createAccount ? m_account->createAccountWithEmail(email, password)
                                        : m_account->signInWithEmail(email, password);
        // Exactly one identity request is out, and held, when the cancel comes.
        QCOMPARE(m_fixture->identity.signInCalls.size(), 1);
        QVERIFY(m_account->isFirebaseAuthenticationInProgress());

        m_account->cancelEmailSignIn();
        QTRY_VERIFY(task.isFinished());
        // The task ends with a cancellation error rather than a normal result, yet no message is
        // shown for it.
        QVERIFY(isCancellation(task.error()));
        QVERIFY(!m_account->isFirebaseAuthenticationInProgress());
        QCOMPARE(m_account->firebaseAuthenticationErrorMessage(), std::nullopt);
        // The identity call was ended too: its late answer signs nobody in.
        m_fixture->identity.finishPendingSignIn();
        // Delivers any events the late answer posted, so a sign-in it tried to report would be
        // visible before the checks.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(m_fixture->identity.user, std::nullopt);
        QVERIFY(!m_account->isFirebaseSignedIn());

        // The next attempt runs as usual.
        m_fixture->identity.holdsSignIn = false;
        // holdsSignIn is off, so this attempt is expected to finish at once; the earlier cancel
        // left nothing behind that blocks it.
        const auto again = m_account->signInWithEmail(email, password);
        QVERIFY(again.isFinished());
        QTRY_VERIFY(m_account->isFirebaseSignedIn());
    }

    // Rows map an error's domain, code, description and optional reason to the text shown; an
    // empty reason column means no reason.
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
        // For this identity code, the fixed advice replaces the service's own reason.
        QTest::newRow("17026 ignores its reason") << identity << 17026 << d << "Password should be longer"
                                                  << "Password is too weak. Use at least 6 characters.";
        QTest::newRow("17058") << identity << 17058 << d << ""
                               << "Google sign-in was cancelled.";
        // Identity codes without their own text show the description, and their reason is ignored
        // even when present.
        QTest::newRow("other identity code") << identity << 17005 << d << "a reason" << d;
        QTest::newRow("unknown identity code") << identity << 99 << d << "" << d;
        // Outside the identity domain, the reason is preferred over the description when there is
        // one.
        QTest::newRow("other domain, reason") << "MireloWorkerProxy" << 500 << d << "the reason"
                                              << "the reason";
        QTest::newRow("other domain, no reason") << "MireloWorkerProxy" << 500 << d << "" << d;
        // Any other domain with no reason, as here, passes the description through unchanged.
        QTest::newRow("no result") << "MireloFirebaseAuth" << -1 << "Google Sign-In returned no result."
                                   << ""
                                   << "Google Sign-In returned no result.";
        // This Google Sign-In code gets fixed guidance regardless of its description.
        QTest::newRow("Google keychain")
            << kGoogleSignInErrorDomain << -2 << d << ""
            << "A stale keyring item is blocking Google Sign-In.\n\nFix: Open the desktop's keyring "
               "(Passwords and Keys, or KWallet)   search 'mirelo'   delete Mirelo's items   try again.";
        const QString advice =
            QStringLiteral("\n\nIf this persists: make sure the desktop's keyring (the Secret Service: "
                           "GNOME's Passwords and Keys, or KWallet) is running and unlocked, or remove "
                           "Mirelo's stale items from it.");
        // A mention of the keychain, here in capitals, takes precedence over the identity-domain
        // fallback. The message becomes the description, the domain and code, and the keyring
        // advice.
        QTest::newRow("keychain in the description")
            << identity << 17995 << "An error occurred when accessing the KEYCHAIN."
            << ""
            << "An error occurred when accessing the KEYCHAIN.\nDomain: " + identity + ", code: 17995" +
                   advice;
        // A keyring mention in the reason alone also gives the long form, which then carries a
        // "Failure reason" line before the domain and code.
        QTest::newRow("keyring in the reason")
            << "MireloKeyring" << 4 << "Could not store."
            << "The keyring is locked"
            << "Could not store.\nFailure reason: The keyring is locked\nDomain: MireloKeyring, code: 4" +
                   advice;
        // Both texts of the next row are longer than what is kept, so each is cut and ends with
        // kCutMark.
        const QString huge(20000, QLatin1Char('k'));
        // The description is "keychain " (nine characters) plus the 20000-character run. It keeps
        // kMaxKeptTextBytes characters in all, so kMaxKeptTextBytes - 9 of the run follow the
        // prefix. The reason has no prefix and keeps kMaxKeptTextBytes of the run. All characters
        // are ASCII, so characters and bytes agree.
        QTest::newRow("keychain in a huge description and reason, each bounded")
            << "Elsewhere" << 3 << "keychain " + huge << huge
            << "keychain " + huge.left(kMaxKeptTextBytes - 9) + QChar(kCutMark) +
                   "\nFailure reason: " + huge.left(kMaxKeptTextBytes) + QChar(kCutMark) +
                   "\nDomain: Elsewhere, code: 3" + advice;
    }
    void everyErrorHasItsMessage() {
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(QString, description);
        QFETCH(QString, reason);
        QFETCH(QString, message);
        // An empty reason column becomes nullopt, so no row tests a reason that is present but
        // empty.
        const PlatformError error(domain, code, description,
                                  reason.isEmpty() ? std::nullopt : std::optional<QString>(reason));
        // The mapping is static and needs no account instance.
        QCOMPARE(CompanionAccount::userFacingMessageForAuthenticationError(error), message);
    }

    void googleSignInSignsOutFirstThenHandsTheTokensToTheIdentityService() {
        // The listener is configured so that the credential sign-in is reported and
        // isFirebaseSignedIn can turn true at the end.
        m_account->configureFirebaseAuthStateListener();
        // A null window is passed; the test expects the whole Google flow finished on return.
        const auto task = m_account->signInWithGoogleUsingPresentingWindow(nullptr);
        QVERIFY(task.isFinished());
        QCOMPARE(m_google->configuredClientIDs.last(), QStringLiteral("plist-client-id"));
        // A Google sign-out precedes the sign-in, and nothing else is asked of the Google client.
        QCOMPARE(m_google->calls, (QStringList{QStringLiteral("signOut"), QStringLiteral("signIn")}));
        const auto& calls = m_fixture->identity.signInCalls;
        QCOMPARE(calls.size(), 1);
        // The Google tokens reach the identity service as one credential sign-in that carries both
        // the ID token and the access token.
        QCOMPARE(calls.first().method, QStringLiteral("credential"));
        QCOMPARE(calls.first().credential.idToken, QStringLiteral("google-id-token"));
        QCOMPARE(calls.first().credential.accessToken, QStringLiteral("google-access-token"));
        QVERIFY(!m_account->isFirebaseAuthenticationInProgress());
        QCOMPARE(m_account->firebaseAuthenticationErrorMessage(), std::nullopt);
        QTRY_VERIFY(m_account->isFirebaseSignedIn());
    }

    void googleSignInFailuresLeaveAMessage_data() {
        // outcome picks the step that fails: 0 the Google client errors, 1 it returns no result, 2
        // it returns a result without an ID token, 3 the identity service refuses the credential.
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
            // The default result is kept but its ID token is removed, so only the missing token is
            // tested.
            m_google->result->idToken.reset();
            break;
        default:
            // Only this case lets Google succeed; the identity service then refuses with
            // emailAlreadyInUse, and its text is shown.
            m_fixture->identity.failure = identityError(IdentityErrorCode::emailAlreadyInUse);
        }
        const auto task = m_account->signInWithGoogleUsingPresentingWindow(nullptr);
        QVERIFY(task.isFinished());
        QCOMPARE(m_account->firebaseAuthenticationErrorMessage(), message);
        QVERIFY(!m_account->isFirebaseAuthenticationInProgress());
        // Only outcome 3 reaches the identity service; the other three stop at the Google step.
        QCOMPARE(m_fixture->identity.signInCalls.size(), outcome == 3 ? 1 : 0);
    }

    void googleSignInWithoutAClientIDInTheFileSaysSoAndAsksNothing() {
        m_account.reset();
        // A bundle built with nullopt has no CLIENT_ID entry.
        m_serviceInfo = std::make_unique<GoogleServiceInfoBundle>(std::nullopt);
        build();
        m_fixture->identity.clientID = QStringLiteral("app-client-id"); // only the file counts here
        QSignalSpy progress(m_account.get(), &CompanionAccount::isFirebaseAuthenticationInProgressChanged);
        const auto task = m_account->signInWithGoogleUsingPresentingWindow(nullptr);
        QVERIFY(task.isFinished());
        // The message names the file's CLIENT_ID and is set without the flag ever being raised
        // (progress stays at 0).
        QCOMPARE(
            m_account->firebaseAuthenticationErrorMessage(),
            QStringLiteral("Google Sign-In is not configured. Check GoogleService-Info.plist CLIENT_ID."));
        // The Google sign-in itself is never asked for.
        QVERIFY(!m_google->calls.contains(QStringLiteral("signIn")));
        QCOMPARE(progress.size(), 0);
        // The configured app's client id is the one the Google client was given.
        QCOMPARE(m_google->configuredClientIDs.last(), QStringLiteral("app-client-id"));
    }

    void noClientIDAnywhereLogsAWarning() {
        m_account.reset();
        m_serviceInfo = std::make_unique<GoogleServiceInfoBundle>(std::nullopt);
        build();
        // LogCapture records lines logged while it lives, so it is created before the listener is
        // configured.
        LogCapture log;
        m_account->configureFirebaseAuthStateListener();
        // Exactly one warning line is logged, and the Google client is given no client id at all.
        QCOMPARE(log.linesStartingWith(
                        QStringLiteral("⚠️ Google Sign-In: no CLIENT_ID in GoogleService-Info.plist"))
                     .size(),
                 1);
        QVERIFY(m_google->configuredClientIDs.isEmpty());
    }

    void signOutForgetsTheSessionSoTheSameUserIsValidatedAgain() {
        startSignedIn();
        // Waits until the backend's validation has stored a database user id in the session.
        QTRY_VERIFY(m_account->accountSession()->currentDatabaseUserId());

        m_account->signOut();
        // Only the Google sign-out is recorded: this session never signed in with Google, yet
        // sign-out asks Google all the same.
        QCOMPARE(m_google->calls, QStringList{QStringLiteral("signOut")});
        // Sign-out drops the session object itself, so any stored database user id goes with it.
        QVERIFY(m_account->accountSession() == nullptr);
        QTRY_VERIFY(!m_account->isFirebaseSignedIn());
        QCOMPARE(m_account->firebaseSignedInUserDisplayLabel(), std::nullopt);
        // value() with the default "none" makes an empty list fail the check; the last report must
        // be the empty uid of a sign-out.
        QTRY_COMPARE(m_authStateChanges.value(m_authStateChanges.size() - 1, QStringLiteral("none")),
                     QString());

        // The same user signs in again and is validated again.
        m_fixture->identity.userAfterSignIn.uid = QStringLiteral("uid-1");
        const auto task =
            m_account->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("secret"));
        QTRY_VERIFY(m_account->isFirebaseSignedIn());
        // A second validation request shows the first result was forgotten with the session rather
        // than kept for the uid.
        QTRY_COMPARE(m_proxy->calls(QStringLiteral("/auth/validate")).size(), 2);
    }

    // The service ends the sign-in itself (the account disabled or deleted, the token
    // revoked): the account's session ends as at Log out, what was under way for it ends
    // unanswered, and the form says why; the same user signing in again is validated anew.
    void aSignOutByTheServiceEndsTheSessionAndSaysWhy() {
        startSignedIn();
        QTRY_VERIFY(m_account->accountSession()->currentDatabaseUserId());
        QSignalSpy ended(m_account.get(), &CompanionAccount::accountSessionEnded);
        // Holding the profiles path keeps the fetch below open, so the test can see what happens
        // to it when the session ends.
        m_proxy->held = {QStringLiteral("/assistant-profiles")};
        const auto fetch = m_account->fetchAssistantProfiles();
        // The fetch sent the signed-in user's token as its only argument.
        QCOMPARE(m_proxy->arguments(QStringLiteral("/assistant-profiles")).last(),
                 QStringList{QStringLiteral("id-token-1")});

        // Reports a signed-out state from the identity side without any sign-out call by the
        // account.
        m_fixture->identity.signIn(std::nullopt);
        QTRY_VERIFY(!m_account->isFirebaseSignedIn());
        // accountSessionEnded is emitted once for the service's sign-out.
        QCOMPARE(ended.size(), 1);
        QVERIFY(m_account->accountSession() == nullptr);
        QTRY_VERIFY(fetch.isFinished());
        // The held profile request was cancelled rather than answered.
        QVERIFY(m_proxy->calls(QStringLiteral("/assistant-profiles")).last().cancelled);
        QCOMPARE(m_account->firebaseAuthenticationErrorMessage(),
                 QStringLiteral("You were signed out: this account was disabled or deleted, or its sign-in "
                                "was withdrawn. Sign in again."));
        // Nobody signed in: the profiles go without the old token.
        m_proxy->held.clear();
        // The trailing underscore is needed because unsigned is a keyword.
        const auto unsigned_ = m_account->fetchAssistantProfiles();
        QTRY_VERIFY(unsigned_.isFinished());
        // With nobody signed in, the profile request carries no token argument at all.
        QCOMPARE(m_proxy->arguments(QStringLiteral("/assistant-profiles")).last(), QStringList{});

        // The next attempt clears the message; the same user is validated again.
        const auto task =
            m_account->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("secret"));
        // The message is cleared as soon as the new attempt starts.
        QCOMPARE(m_account->firebaseAuthenticationErrorMessage(), std::nullopt);
        QTRY_VERIFY(m_account->isFirebaseSignedIn());
        QTRY_COMPARE(m_proxy->calls(QStringLiteral("/auth/validate")).size(), 2);
        QTRY_VERIFY(m_account->accountSession()->currentDatabaseUserId());
        // The new session has a database user id from its validation but no memory session id yet,
        // so nothing of the old session carries over.
        QVERIFY(!m_account->accountSession()->currentMemorySessionId());
    }

    // A validation cut short in passing (no connection, a time-out, a server error, the
    // identity service out of reach) is tried again when memory next needs it; one the
    // backend refused, or could not read, never is.
    void onlyAValidationInterruptedInPassingIsTriedAgain_data() {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("retried");
        // The time-out row takes its domain and code from requestTimedOutError.
        const auto timedOut = requestTimedOutError();
        // Rows marked retried are a lost connection, a time-out, a 502 from the proxy and the
        // identity service's network error; 401, 403 and a decoding failure are final.
        QTest::newRow("no connection") << "QNetworkReply" << -1 << true;
        QTest::newRow("time-out") << timedOut.domain() << timedOut.code() << true;
        QTest::newRow("server error") << "MireloWorkerProxy" << 502 << true;
        QTest::newRow("identity service unreachable")
            << kIdentityErrorDomain << IdentityErrorCode::networkError << true;
        QTest::newRow("refused") << "MireloWorkerProxy" << 401 << false;
        QTest::newRow("forbidden") << "MireloWorkerProxy" << 403 << false;
        QTest::newRow("no database user in the answer") << "JSONDecoding" << 4864 << false;
    }
    void onlyAValidationInterruptedInPassingIsTriedAgain() {
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(bool, retried);
        const PlatformError failure(domain, code, QStringLiteral("it failed"));
        // The validation fails only once: failures are cleared after the first attempt's warning
        // is logged.
        m_proxy->failures[QStringLiteral("/auth/validate")] = std::make_exception_ptr(failure);
        LogCapture log;
        startSignedIn();
        QTRY_VERIFY(
            !log.linesStartingWith(QStringLiteral("⚠️ Backend Firebase login validation failed: "))
                 .isEmpty());
        m_proxy->failures.clear();

        // Finishes without error in both cases; it sends a request only when the earlier
        // validation counted as interrupted.
        const auto again = m_account->validateAgainIfInterrupted();
        QTRY_VERIFY(again.isFinished());
        QVERIFY(!again.error());
        QCOMPARE(m_proxy->calls(QStringLiteral("/auth/validate")).size(), retried ? 2 : 1);
        // accountSession stays non-null after a failed validation; only a retried validation that
        // succeeds stores the database user id.
        QCOMPARE(m_account->accountSession()->currentDatabaseUserId().has_value(), retried);
        // A successful validation also leads to one profile fetch, so the final rows see none.
        QTRY_COMPARE(m_proxy->calls(QStringLiteral("/assistant-profiles")).size(), retried ? 1 : 0);

        // Validated, or refused: nothing is asked again.
        const auto third = m_account->validateAgainIfInterrupted();
        QTRY_VERIFY(third.isFinished());
        QCOMPARE(m_proxy->calls(QStringLiteral("/auth/validate")).size(), retried ? 2 : 1);
    }

    // Only a refusal of the token itself (401) makes the identity client fetch a new one.
    void aValidationRefusingTheTokenIsReportedToTheIdentityClient_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("reported");
        // With 401, the identity fake's rejectedTokens holds exactly the token the validation
        // used; with 403 it stays empty.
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
        // The log line ends with the error's description.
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
        // The first fetch fills the list from the proxy's profiles.
        const auto first = m_account->fetchAssistantProfiles();
        QTRY_VERIFY(first.isFinished());
        QCOMPARE(m_account->availableAssistantProfiles(), m_proxy->profiles);
        if (fails) {
            m_proxy->failures[QStringLiteral("/assistant-profiles")] =
                std::make_exception_ptr(decodingError(QStringLiteral("A profile lacks a required member.")));
        } else {
            // profilesNotOffered makes the proxy answer without any list, unlike the failing row.
            m_proxy->profilesNotOffered = true;
        }
        // Cleared so that a wrongly applied answer would show up as an empty list.
        m_proxy->profiles.clear();
        LogCapture log;
        const auto second = m_account->fetchAssistantProfiles();
        QTRY_VERIFY(second.isFinished());
        QCOMPARE(m_proxy->calls(QStringLiteral("/assistant-profiles")).size(), 2);
        // The list is still the one profile from the first fetch, in both rows.
        QCOMPARE(m_account->availableAssistantProfiles().size(), 1);
        // Only the failing row logs; an answer without a list is silent.
        QCOMPARE(log.linesStartingWith(QStringLiteral("⚠️ Assistant profiles fetch error: ")).size(),
                 fails ? 1 : 0);
    }

    void aNewlySignedInUserIsValidatedOnceAndItsTokenAuthorisesProfiles() {
        // The proxy answers validation of this token with database user id "db-7", which the log
        // line below reports.
        m_proxy->userIdsByToken[QStringLiteral("id-token-1")] = QStringLiteral("db-7");
        m_fixture->identity.token = QStringLiteral("id-token-1");
        LogCapture log;
        m_account->configureFirebaseAuthStateListener();
        m_fixture->identity.signIn(
            IdentityUser{QStringLiteral("uid-1"), std::nullopt, QStringLiteral("a@b.c")});
        QTRY_VERIFY(log.contains(QStringLiteral("✅ Memory: database user ID stored — db-7")));
        QCOMPARE(m_account->firebaseSignedInUserDisplayLabel(), QStringLiteral("a@b.c"));
        // The validation carried the user's token as its only argument, and it ran exactly once.
        QCOMPARE(m_proxy->arguments(QStringLiteral("/auth/validate")),
                 QList<QStringList>{QStringList{QStringLiteral("id-token-1")}});
        // The profile fetch follows the validation with the same token.
        QTRY_COMPARE(m_proxy->arguments(QStringLiteral("/assistant-profiles")),
                     QList<QStringList>{QStringList{QStringLiteral("id-token-1")}});

        // The same user again is not validated again: a validation would start, with the
        // request for the user's token, as soon as the change is applied.
        const int tokenRequests = m_fixture->identity.idTokenRequests;
        // Re-reports the current user unchanged. advance then runs anything scheduled, so a
        // validation this started would have asked for a token.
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
        // An empty name and no email: the check at the end expects no display label from this
        // user.
        m_fixture->identity.user = IdentityUser{QStringLiteral("uid-9"), QString(), std::nullopt};
        LogCapture log;
        // The user is already set, so configuring the listener alone starts the validation.
        m_account->configureFirebaseAuthStateListener();
        QTRY_VERIFY(log.contains(QStringLiteral(
            "⚠️ Backend Firebase login validation failed: Worker auth validation failed (401).")));
        // Moves the fixture's time on by one step, so a scheduled retry would have run.
        m_fixture->advance(1);
        QCOMPARE(m_proxy->calls(QStringLiteral("/auth/validate")).size(), 1);
        // A refused validation also fetches no profiles.
        QVERIFY(m_proxy->calls(QStringLiteral("/assistant-profiles")).isEmpty());
        QVERIFY(!m_account->firebaseSignedInUserDisplayLabel()); // empty name and no e-mail: no label
    }

    void withoutAnIdTokenNothingIsValidated_data() {
        // The token is either an empty string or absent; both stop before any validation request,
        // each with its own log text.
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
        m_account->configureFirebaseAuthStateListener();
        m_fixture->identity.signIn(
            IdentityUser{QStringLiteral("uid-1"), std::nullopt, QStringLiteral("a@b.c")});
        // Exactly one warning is logged, the one for the row.
        QTRY_COMPARE(log.linesStartingWith(QStringLiteral("⚠️")), QStringList{logLine});
        m_fixture->advance(1);
        QVERIFY(m_proxy->calls(QStringLiteral("/auth/validate")).isEmpty());
        QVERIFY(m_proxy->calls(QStringLiteral("/assistant-profiles")).isEmpty());
        // The session exists but holds no database user id.
        QVERIFY(!m_account->accountSession()->currentDatabaseUserId());
        QVERIFY(!log.contains(QStringLiteral("✅ Memory: database user ID stored — db-user")));
    }

    // Whatever the account started, a sign-in waited for by the panel or the profiles nobody
    // waits for, ends with it: nothing of it answers, or logs, afterwards.
    void destroyingTheAccountEndsTheTasksItStarted() {
        // A profile fetch and a sign-in are both kept open, so the account's destruction meets
        // them still running.
        m_proxy->held = {QStringLiteral("/assistant-profiles")};
        m_fixture->identity.holdsSignIn = true;
        const auto fetch = m_account->fetchAssistantProfiles();
        const auto signIn =
            m_account->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("secret"));
        QVERIFY(m_account->isFirebaseAuthenticationInProgress());

        m_account.reset();
        // Created only after the account is gone, so any line captured here came from something
        // that outlived it.
        LogCapture log;
        QTRY_VERIFY(fetch.isFinished() && signIn.isFinished());
        m_fixture->advance();
        // The held profile request was cancelled, not answered.
        QVERIFY(m_proxy->calls(QStringLiteral("/assistant-profiles")).constFirst().cancelled);
        // Nothing at all is logged by the ended tasks or while time is advanced.
        QVERIFY(log.lines().isEmpty());
    }

    void aFailedSignOutKeepsEverythingAndShowsTheDescription() {
        m_fixture->setUpFully();
        m_account->configureFirebaseAuthStateListener();
        m_fixture->identity.signOutFailure =
            PlatformError(kIdentityErrorDomain, 17999, QStringLiteral("Could not sign out."));
        m_account->signOut();
        // The description is shown as it is, matching the error table's fallback for identity
        // codes without their own text.
        QCOMPARE(m_account->firebaseAuthenticationErrorMessage(), QStringLiteral("Could not sign out."));
        QVERIFY(m_account->isFirebaseSignedIn());
        QVERIFY(m_account->accountSession() != nullptr);
        // The Google sign-out is not reached when the identity sign-out fails, so it comes after
        // it.
        QVERIFY(!m_google->calls.contains(QStringLiteral("signOut")));
    }

    void anEmptyTokenGivesNoTokenAndALine() {
        m_fixture->setUpFully();
        m_fixture->identity.token = QString();
        LogCapture log;
        // Starts as "unset" so that the nullopt checked below can only have been written by the
        // fetch.
        std::optional<QString> token = QStringLiteral("unset");
        // The coroutine lambda has no captures and takes its inputs as parameters, which its frame
        // keeps. The optional it writes lives in this test, which waits for the task before
        // reading it.
        auto fetch = [](CompanionAccount* manager, std::optional<QString>* out) -> Task<void> {
            *out = co_await manager->fetchFreshFirebaseIDToken();
        };
        const auto task = fetch(m_account.get(), &token);
        QTRY_VERIFY(task.isFinished());
        // An empty token yields nullopt rather than an empty string.
        QCOMPARE(token, std::nullopt);
        QVERIFY(log.contains(QStringLiteral(
            "⚠️ Failed to get fresh Firebase ID token: Firebase did not return an ID token.")));
    }
};

// Runs the tests under a QCoreApplication without a GUI, whose event loop the QTRY macros and
// posted events rely on.
QTEST_GUILESS_MAIN(CompanionAccountTests)
#include "CompanionAccountTests.moc"
