/*
 * Ties the identity client's sign-in state to one AccountSession and to the published properties
 * the interface reads. Both the auth-state listener (applied on a later loop turn) and
 * configureFirebaseAuthStateListener set the signed-in flag and display label, end the session
 * when nobody is signed in, and start the backend validation once for each synced uid. Validation
 * fetches the user's ID token, has the backend proxy validate it, and stores the database user id
 * together with that token in the session; then it loads the assistant profiles. A passing failure
 * clears the synced uid, so validateAgainIfInterrupted can try again. Email and Google sign-ins
 * both go through runFirebaseAuthenticationAttempt, which sets the in-progress flag and turns a
 * failure into a form message.
 */
#include "Companion/CompanionAccount.h"

#include "Clients/BackendProxy.h"
#include "Companion/PublishedSetter.h"
#include "Support/BoundedText.h"
#include "Support/Bundle.h"
#include "Support/Graphemes.h"
#include "Support/Log.h"
#include "Support/PropertyList.h"
#include "Support/UserDefaults.h"

#include <QPointer>

namespace mirelo {

namespace {

// Error domain of the Google sign-in failures raised here, with codes -1 and -3;
// awaitFirebaseIDToken raises code -2 under the same text.
const QString kFirebaseAuthDomain = QStringLiteral("MireloFirebaseAuth");
const QString kCredentialsMessage =
    QStringLiteral("Enter your email and a password of at least 6 characters.");
// Compared with graphemeCount(password) before any request, so a shorter password never reaches
// the identity service.
constexpr int kMinimumPasswordLength = 6;
const QString kSignedOutByServiceMessage =
    QStringLiteral("You were signed out: this account was disabled or deleted, or its sign-in was "
                   "withdrawn. Sign in again.");

// A validation that failed for a reason that passes (no connection yet, a time-out, the
// proxy or the identity service briefly down) is tried again; a refusal never is.
bool isPassingFailure(const std::exception_ptr& error) {
    // An exception that is not a PlatformError counts as a refusal and is never retried.
    const auto failure = platformErrorOf(error);
    if (!failure) {
        return false;
    }
    const auto& domain = failure->domain();
    // Any transport failure, from Qt's network reply or the URL error domain, passes.
    if (domain == QLatin1String("QNetworkReply") || domain == QLatin1String("NSURLErrorDomain")) {
        return true;
    }
    if (domain == kIdentityErrorDomain) {
        return failure->code() == IdentityErrorCode::networkError;
    }
    // Only a 5xx answer from the worker proxy passes. For example 503 is retried, while 401 or 404
    // is a refusal.
    constexpr int firstServerError = 500;
    constexpr int lastServerError = 599;
    return domain == QLatin1String("MireloWorkerProxy") && failure->code() >= firstServerError &&
           failure->code() <= lastServerError;
}

// A non-empty display name wins. An empty or missing one falls back to the e-mail, which may
// itself be absent.
std::optional<QString> displayLabel(const IdentityUser& user) {
    if (user.displayName && !user.displayName->isEmpty()) {
        return user.displayName;
    }
    return user.email;
}

} // namespace

CompanionAccount::CompanionAccount(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_dependencies(std::move(dependencies)) {}

CompanionAccount::~CompanionAccount() = default;

void CompanionAccount::configureFirebaseAuthStateListener() {
    configureGoogleSignInClientID();
    auto* identity = m_dependencies.identityClient;
    // The listener is added only once. Later calls only refresh the published state from
    // currentUser.
    if (!m_firebaseAuthStateDidChangeListenerHandle) {
        // A callback posted after the account is destroyed finds the QPointer null and does
        // nothing.
        QPointer<CompanionAccount> weakSelf(this);
        m_firebaseAuthStateDidChangeListenerHandle =
            identity->addAuthStateListener([weakSelf](const std::optional<IdentityUser>& user) {
                // Applied on a later turn of the loop, as a new main-thread task would be.
                detail::postToMainThread([weakSelf, user] {
                    if (weakSelf) {
                        weakSelf->handleFirebaseAuthStateChange(user);
                    }
                });
            });
    }
    const auto user = identity->currentUser();
    if (!user) {
        endAccountSessionSignedOutByService();
    }
    setIsFirebaseSignedIn(user.has_value());
    if (user) {
        setFirebaseSignedInUserDisplayLabel(displayLabel(*user));
        // Validation starts only when this uid is not already marked as synced in the current
        // session.
        syncFirebaseUserWithBackendIfNeeded(*user);
    } else {
        setFirebaseSignedInUserDisplayLabel(std::nullopt);
    }
}

void CompanionAccount::removeFirebaseAuthStateListener() {
    if (m_firebaseAuthStateDidChangeListenerHandle && m_dependencies.identityClient != nullptr) {
        m_dependencies.identityClient->removeAuthStateListener(*m_firebaseAuthStateDidChangeListenerHandle);
        m_firebaseAuthStateDidChangeListenerHandle.reset();
    }
}

void CompanionAccount::handleFirebaseAuthStateChange(const std::optional<IdentityUser>& user) {
    if (!user) {
        endAccountSessionSignedOutByService();
    }
    setIsFirebaseSignedIn(user.has_value());
    setFirebaseSignedInUserDisplayLabel(user ? displayLabel(*user) : std::nullopt);
    // The dependency's callback hears every change, signed in or out, before any validation is
    // started.
    if (m_dependencies.onAuthStateChange) {
        m_dependencies.onAuthStateChange(user);
    }
    if (user) {
        syncFirebaseUserWithBackendIfNeeded(*user);
    }
}

void CompanionAccount::syncFirebaseUserWithBackendIfNeeded(const IdentityUser& user) {
    // Replaces the session when its uid differs, which ends the old account's bound work first.
    auto& session = accountSessionFor(user);
    if (session.lastFirebaseUserIDSyncedToBackend() == user.uid) {
        return;
    }
    // The uid is marked before the work starts, so a second callback for the same user does not
    // validate twice. allowRetry clears the mark again after a passing failure.
    session.setLastFirebaseUserIDSyncedToBackend(user.uid);
    // Bound to the session and started in m_tasks: it ends when either the session or the account
    // goes.
    m_tasks.start(session.bind(syncFirebaseLoginWithBackend(session, user)),
                  QStringLiteral("Backend login sync"));
}

AccountSession& CompanionAccount::accountSessionFor(const IdentityUser& user) {
    if (!m_accountSession || m_accountSession->uid() != user.uid) {
        // The previous account's work ends with its session.
        endAccountSession();
        m_accountSession = std::make_unique<AccountSession>(user.uid);
    }
    return *m_accountSession;
}

void CompanionAccount::endAccountSessionSignedOutByService() {
    // Log out ends the session before the identity service reports nobody; a session still
    // here when it does was signed out by the service, which refused the stored sign-in.
    if (!m_accountSession) {
        return;
    }
    endAccountSession();
    setFirebaseAuthenticationErrorMessage(kSignedOutByServiceMessage);
}

void CompanionAccount::endAccountSession() {
    if (!m_accountSession) {
        return;
    }
    m_accountSession.reset();
    // Emitted only when a session really existed. Its destructor has already ended the work bound
    // to it.
    emit accountSessionEnded();
}

Task<void> CompanionAccount::syncFirebaseLoginWithBackend(AccountSession& session, IdentityUser user) {
    auto validating = validateAndStoreLogin(session, std::move(user));
    // The result is false on cancellation or any failure, so profiles load only after a login has
    // been stored.
    if (co_await validating) {
        // Delivered: the session, and the account that owns it, are still here. Nobody waits
        // for the profiles (a question waiting for the validation goes on without them).
        m_tasks.start(loadAssistantProfiles(), QStringLiteral("Assistant profiles"));
    }
}

Task<bool> CompanionAccount::validateAndStoreLogin(AccountSession& session, IdentityUser user) {
    auto storeLogin = [](AccountSession& account, const ValidatedLogin& login) {
        account.storeValidatedLogin(login.databaseUserId, login.idToken);
        logLine(QStringLiteral("✅ Memory: database user ID stored — ") + boundedText(login.databaseUserId));
    };
    auto allowRetry = [](AccountSession& account, const std::exception_ptr& error) {
        if (isPassingFailure(error)) {
            account.setLastFirebaseUserIDSyncedToBackend(std::nullopt);
        }
    };
    // storeLogin and allowRetry run only while the session lives. A cancelled validation reaches
    // neither of them.
    auto validating = session.bind(validateFirebaseLogin(user), std::move(storeLogin), std::move(allowRetry));
    try {
        co_await validating;
    } catch (const CancellationError&) {
        co_return false;
    } catch (...) {
        logLine(QStringLiteral("⚠️ Backend Firebase login validation failed: ") +
                describeError(std::current_exception()));
        co_return false;
    }
    co_return true;
}

Task<void> CompanionAccount::validateAgainIfInterrupted() {
    auto* session = m_accountSession.get();
    auto* identity = m_dependencies.identityClient;
    const auto user = identity != nullptr ? identity->currentUser() : std::nullopt;
    // Retries only when the session has no database user id, the synced mark is clear (cleared by
    // a passing failure), and the identity client's current user still has the session's uid.
    if (session == nullptr || session->currentDatabaseUserId() ||
        session->lastFirebaseUserIDSyncedToBackend() || !user || user->uid != session->uid()) {
        co_return;
    }
    session->setLastFirebaseUserIDSyncedToBackend(user->uid);
    // The account's work, not the waiter's: a retry cut short with a question would never run again.
    auto validating = session->bind(syncFirebaseLoginWithBackend(*session, *user));
    m_tasks.start(validating, QStringLiteral("Backend login sync"));
    co_await validating.waitUntilFinished();
}

Task<CompanionAccount::ValidatedLogin> CompanionAccount::validateFirebaseLogin(IdentityUser user) {
    auto* backend = m_dependencies.backendProxy;
    // Declared outside the try so the catch can name the refused token. It stays empty when
    // fetching the token itself failed.
    QString token;
    try {
        auto fetching = awaitFirebaseIDToken(user);
        token = co_await fetching;
        auto validating = backend->validateFirebaseIDToken(token);
        const QString databaseUserId = co_await validating;
        co_return ValidatedLogin{databaseUserId, token};
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // Reports a backend refusal to the identity client when it applies, then rethrows the
        // original error either way.
        noteRefusedFirebaseIDToken(std::current_exception(), token);
        throw;
    }
}

void CompanionAccount::noteRefusedFirebaseIDToken(const std::exception_ptr& error,
                                                  const std::optional<QString>& token) {
    constexpr int unauthorized = 401;
    auto* identity = m_dependencies.identityClient;
    const auto refusal = platformErrorOf(error);
    // Only a 401 on a non-empty token tells the identity client its token was rejected. A failure
    // to fetch the token leaves it empty and reports nothing.
    if (refusal && refusal->code() == unauthorized && token && !token->isEmpty() && identity != nullptr) {
        identity->idTokenWasRejected(*token);
    }
}

Task<std::optional<QString>> CompanionAccount::fetchFreshFirebaseIDToken() {
    auto* identity = m_dependencies.identityClient;
    const auto user = identity != nullptr ? identity->currentUser() : std::nullopt;
    if (!user) {
        co_return std::nullopt;
    }
    try {
        co_return co_await awaitFirebaseIDToken(*user);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // Any failure other than cancellation is logged and answered with nullopt, the same answer
        // as when nobody is signed in.
        logLine(QStringLiteral("⚠️ Failed to get fresh Firebase ID token: ") +
                describeError(std::current_exception()));
    }
    co_return std::nullopt;
}

Task<void> CompanionAccount::signInWithEmail(QString emailAddress, QString password) {
    // Only the latest attempt is kept, and that is the one cancelEmailSignIn reaches.
    m_emailSignIn =
        m_tasks.bind(signInOrCreateAccountWithEmail(std::move(emailAddress), std::move(password), false));
    return m_emailSignIn;
}

Task<void> CompanionAccount::createAccountWithEmail(QString emailAddress, QString password) {
    m_emailSignIn =
        m_tasks.bind(signInOrCreateAccountWithEmail(std::move(emailAddress), std::move(password), true));
    return m_emailSignIn;
}

void CompanionAccount::cancelEmailSignIn() {
    // Cancelling the attempt cancels the identity service's request it waits for, which aborts it.
    if (!m_emailSignIn.isFinished()) {
        m_emailSignIn.cancel();
    }
}

Task<void> CompanionAccount::signInOrCreateAccountWithEmail(QString emailAddress, QString password,
                                                            bool createAccount) {
    const auto email = emailAddress.trimmed();
    if (email.isEmpty() || graphemeCount(password) < kMinimumPasswordLength) {
        setFirebaseAuthenticationErrorMessage(kCredentialsMessage);
        co_return;
    }
    // Makes sure the listener exists, so the outcome of the sign-in reaches the published state.
    configureFirebaseAuthStateListener();
    auto* identity = m_dependencies.identityClient;
    // Deferred in a lambda so the request starts only after runFirebaseAuthenticationAttempt has
    // set the in-progress flag and cleared the old message.
    auto attempt = [identity, email, password, createAccount] {
        return createAccount ? identity->createUserWithEmail(email, password)
                             : identity->signInWithEmail(email, password);
    };
    auto running = runFirebaseAuthenticationAttempt(std::move(attempt));
    co_await running;
}

Task<void> CompanionAccount::signInWithGoogleUsingPresentingWindow(QWindow* presentingWindow) {
    return m_tasks.bind(signInWithGoogle(presentingWindow));
}

Task<void> CompanionAccount::signInWithGoogle(QWindow* presentingWindow) {
    configureFirebaseAuthStateListener();
    // The check reads only the plist. A client id supplied by the identity client alone does not
    // satisfy it.
    if (!readGoogleServiceInfoValue(*m_dependencies.bundle, QStringLiteral("CLIENT_ID"))) {
        setFirebaseAuthenticationErrorMessage(
            QStringLiteral("Google Sign-In is not configured. Check GoogleService-Info.plist CLIENT_ID."));
        co_return;
    }
    if (m_dependencies.googleSignInClient == nullptr) {
        co_return;
    }
    // Clears any earlier Google sign-in before a new one is started.
    m_dependencies.googleSignInClient->signOut();
    auto attempt = [this, presentingWindow] {
        return awaitGoogleSignInAndCredential(presentingWindow);
    };
    auto running = runFirebaseAuthenticationAttempt(std::move(attempt));
    co_await running;
}

void CompanionAccount::cancelGoogleSignIn() {
    if (auto* google = m_dependencies.googleSignInClient) {
        google->signOut();
    }
}

Task<void> CompanionAccount::awaitGoogleSignInAndCredential(QWindow* presentingWindow) {
    auto* identity = m_dependencies.identityClient;
    const auto result = co_await m_dependencies.googleSignInClient->signIn(presentingWindow);
    if (!result) {
        throw PlatformError(kFirebaseAuthDomain, -1, QStringLiteral("Google Sign-In returned no result."));
    }
    // This error is outside the identity domain and has no failure reason, so
    // userFacingMessageForAuthenticationError returns this description unchanged.
    if (!result->idToken) {
        // Its description is the message the form shows.
        throw PlatformError(kFirebaseAuthDomain, -3,
                            QStringLiteral("Google did not return an ID token. Try again."));
    }
    // Only the ID token is required; the access token is passed on as Google returned it.
    GoogleAuthCredential credential{*result->idToken, result->accessToken};
    co_await identity->signInWithCredential(std::move(credential));
}

Task<void> CompanionAccount::runFirebaseAuthenticationAttempt(std::function<Task<void>()> attempt) {
    setIsFirebaseAuthenticationInProgress(true);
    setFirebaseAuthenticationErrorMessage(std::nullopt);
    std::exception_ptr failure;
    bool cancelled = false;
    // A cancellation leaves the error message empty but still clears the in-progress flag before
    // it is rethrown, so the form is not left waiting.
    try {
        auto running = attempt();
        co_await running;
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Other failures become the form's message and are not rethrown, so the returned task still
    // succeeds.
    if (failure) {
        setFirebaseAuthenticationErrorMessage(userFacingMessageForAuthenticationError(failure));
    }
    setIsFirebaseAuthenticationInProgress(false);
    if (cancelled) {
        throw CancellationError();
    }
}

void CompanionAccount::signOut() {
    configureFirebaseAuthStateListener();
    // When sign-out fails, only the error is shown; the Google sign-in and the session are left as
    // they were.
    if (const auto error = m_dependencies.identityClient->signOut()) {
        setFirebaseAuthenticationErrorMessage(error->localizedDescription());
        return;
    }
    if (auto* google = m_dependencies.googleSignInClient) {
        google->signOut();
    }
    setFirebaseAuthenticationErrorMessage(std::nullopt);
    // Its database user id, memory session, token and conversation go with it, and whatever
    // was still under way for it ends unanswered; the next sign-in, by any user, is validated again.
    endAccountSession();
}

void CompanionAccount::configureGoogleSignInClientID() {
    // The identity client's client id is preferred. The plist is read only when it has none, and
    // without either the Google client is not configured.
    auto clientID = m_dependencies.identityClient->oauthClientID();
    if (!clientID) {
        clientID = readGoogleServiceInfoValue(*m_dependencies.bundle, QStringLiteral("CLIENT_ID"));
    }
    if (!clientID) {
        logLine(
            QStringLiteral("⚠️ Google Sign-In: no CLIENT_ID in GoogleService-Info.plist; Google sign-in "
                           "is unavailable"));
        return;
    }
    if (auto* google = m_dependencies.googleSignInClient) {
        google->setConfiguration(*clientID);
    }
}

std::optional<QString> CompanionAccount::readGoogleServiceInfoValue(const Bundle& bundle,
                                                                    const QString& key) {
    // Returns nothing unless the plist exists, its root is a dictionary and the key holds a
    // non-empty string. For example, a number stored under CLIENT_ID counts as absent.
    const auto path = bundle.pathForResource(QStringLiteral("GoogleService-Info"), QStringLiteral("plist"));
    if (path.isEmpty()) {
        return std::nullopt;
    }
    const auto root = PropertyList::readFile(path);
    if (!root || root->typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    const auto value = root->toMap().value(key);
    if (value.typeId() != QMetaType::QString || value.toString().isEmpty()) {
        return std::nullopt;
    }
    return value.toString();
}

QString CompanionAccount::userFacingMessageForAuthenticationError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& platformError) {
        return userFacingMessageForAuthenticationError(platformError);
    } catch (...) {
        // Any other exception is wrapped with an empty domain and code 0, so it falls through to
        // the non-identity branch and shows its described text.
        return userFacingMessageForAuthenticationError(PlatformError(QString(), 0, describeError(error)));
    }
}

QString CompanionAccount::userFacingMessageForAuthenticationError(const PlatformError& error) {
    const auto& description = error.localizedDescription();
    const auto reason = error.failureReason().value_or(QString());
    // The Google client's keychain code is matched before any text is searched, so that case
    // always gets the fixed cleanup instructions.
    if (error.domain() == kGoogleSignInErrorDomain && error.code() == GoogleSignInErrorCode::keychain) {
        return QStringLiteral("A stale keyring item is blocking Google Sign-In.\n\n"
                              "Fix: Open the desktop's keyring (Passwords and Keys, or KWallet)   search "
                              "'mirelo'   delete Mirelo's items   try again.");
    }
    // This desktop's word is keyring; a service may still say keychain.
    const auto mentioned = (description + QLatin1Char(' ') + reason).toLower();
    // Matched case-insensitively over description and reason together; for example, "Keyring is
    // locked" matches.
    if (mentioned.contains(QLatin1String("keychain")) || mentioned.contains(QLatin1String("keyring"))) {
        // Both may come from outside: each is bounded.
        QStringList lines{boundedText(description)};
        if (!reason.isEmpty()) {
            lines << QStringLiteral("Failure reason: ") + boundedText(reason);
        }
        lines << QStringLiteral("Domain: %1, code: %2").arg(boundedText(error.domain())).arg(error.code());
        return lines.join(QLatin1Char('\n')) +
               QStringLiteral("\n\nIf this persists: make sure the desktop's keyring (the Secret Service: "
                              "GNOME's Passwords and Keys, or KWallet) is running and unlocked, or remove "
                              "Mirelo's stale items from it.");
    }
    // Outside the identity domain, a non-empty failure reason is shown instead of the description.
    if (error.domain() != kIdentityErrorDomain) {
        return reason.isEmpty() ? description : reason;
    }
    switch (error.code()) {
    case IdentityErrorCode::emailAlreadyInUse:
        return QStringLiteral("That email is already registered. Sign in instead.");
    case IdentityErrorCode::invalidEmail:
        return QStringLiteral("That email address is not valid.");
    case IdentityErrorCode::wrongPassword:
        return QStringLiteral("Incorrect password. Try again or create an account.");
    case IdentityErrorCode::tooManyRequests:
        return QStringLiteral("Too many attempts. Wait a moment and try again.");
    case IdentityErrorCode::userNotFound:
        return QStringLiteral("No account for that email. Create an account below.");
    case IdentityErrorCode::networkError:
        return QStringLiteral("Network error. Check your connection and try again.");
    case IdentityErrorCode::weakPassword:
        return QStringLiteral("Password is too weak. Use at least 6 characters.");
    case IdentityErrorCode::webContextCancelled:
        return QStringLiteral("Google sign-in was cancelled.");
    // Identity codes not listed above show the service's own description.
    default:
        return description;
    }
}

Task<QString> CompanionAccount::awaitFirebaseIDToken(IdentityUser user) {
    auto* identity = m_dependencies.identityClient;
    // The client hands out the signed-in user's token; a user who has been replaced meanwhile
    // gets none, so a token is never validated or sent on behalf of someone else.
    const auto isSignedIn = [identity, &user] {
        const auto current = identity->currentUser();
        return current && current->uid == user.uid;
    };
    QString token;
    // The check runs before and after the await. A user replaced while the token was being fetched
    // makes it fail, even if a token came back.
    if (isSignedIn()) {
        token = co_await identity->idToken();
    }
    if (token.isEmpty() || !isSignedIn()) {
        throw PlatformError(QStringLiteral("MireloFirebaseAuth"), -2,
                            QStringLiteral("Firebase did not return an ID token."));
    }
    co_return token;
}

Task<void> CompanionAccount::fetchAssistantProfiles() {
    return m_tasks.bind(loadAssistantProfiles());
}

Task<void> CompanionAccount::loadAssistantProfiles() {
    // Without a session, the profiles are fetched with no token and the fetch is tied to no
    // account.
    auto* account = m_accountSession.get();
    auto fetching = m_dependencies.backendProxy->fetchAssistantProfiles(
        account != nullptr ? account->cachedFirebaseIDToken() : std::nullopt);
    if (account != nullptr) {
        // Fetched with the account's token: it ends with the account.
        fetching = account->bind(std::move(fetching));
    }
    std::optional<QList<AssistantProfile>> profiles;
    try {
        profiles = co_await fetching;
    } catch (const CancellationError&) {
        co_return;
    } catch (...) {
        logLine(QStringLiteral("⚠️ Assistant profiles fetch error: ") +
                describeError(std::current_exception()));
        co_return;
    }
    // A nullopt answer from the proxy leaves the current list untouched.
    if (!profiles) {
        co_return;
    }
    setAvailableAssistantProfiles(*profiles);
    logLine(QStringLiteral("✅ Loaded %1 assistant profile(s)").arg(profiles->size()));
}

void CompanionAccount::setIsFirebaseSignedIn(bool value) {
    setPublished(this, m_isFirebaseSignedIn, value, &CompanionAccount::isFirebaseSignedInChanged);
}

void CompanionAccount::setFirebaseSignedInUserDisplayLabel(const std::optional<QString>& value) {
    setPublished(this, m_firebaseSignedInUserDisplayLabel, value,
                 &CompanionAccount::firebaseSignedInUserDisplayLabelChanged);
}

void CompanionAccount::setFirebaseAuthenticationErrorMessage(const std::optional<QString>& value) {
    setPublished(this, m_firebaseAuthenticationErrorMessage, value,
                 &CompanionAccount::firebaseAuthenticationErrorMessageChanged);
}

void CompanionAccount::setIsFirebaseAuthenticationInProgress(bool value) {
    setPublished(this, m_isFirebaseAuthenticationInProgress, value,
                 &CompanionAccount::isFirebaseAuthenticationInProgressChanged);
}

void CompanionAccount::setAvailableAssistantProfiles(const QList<AssistantProfile>& value) {
    setPublished(this, m_availableAssistantProfiles, value,
                 &CompanionAccount::availableAssistantProfilesChanged);
}

} // namespace mirelo
