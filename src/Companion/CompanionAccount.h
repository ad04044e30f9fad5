#pragma once

// CompanionAccount: the signed-in user, as the core sees it. It follows the identity
// service's auth state, runs the sign-in, account-creation and sign-out operations the panel
// calls and turns their failures into the one message the form shows, validates a newly
// signed-in user with the backend proxy, fetches the assistant profiles and hands out fresh
// ID tokens. The signed-in account's own state (AccountSession) is made at sign-in and goes
// at sign-out.
// Main thread; owned by CompanionManager, which publishes this state under the same names.
// Every task it starts, the ones handed back to a caller included, ends with it. The clients it is given
// outlive it.

#include "Clients/AssistantProfile.h"
#include "Companion/AccountSession.h"
#include "Platform/GoogleSignInClient.h"
#include "Platform/IdentityClient.h"
#include "Support/Task.h"
#include "Support/TaskScope.h"

#include <QList>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

class QWindow;

namespace mirelo {

class BackendProxy;
class Bundle;

class CompanionAccount final : public QObject {
    Q_OBJECT

public:
    struct Dependencies {
        IdentityClient* identityClient = nullptr;
        // Without one, Google sign-in does nothing.
        GoogleSignInClient* googleSignInClient = nullptr;
        BackendProxy* backendProxy = nullptr;
        // Where the Google client's settings file is found.
        const Bundle* bundle = nullptr;
        // Told of every change of the signed-in user after the flag and the label show it,
        // before the new user is validated.
        std::function<void(const std::optional<IdentityUser>&)> onAuthStateChange;
    };

    explicit CompanionAccount(Dependencies dependencies, QObject* parent = nullptr);
    ~CompanionAccount() override;

    bool isFirebaseSignedIn() const { return m_isFirebaseSignedIn; }
    std::optional<QString> firebaseSignedInUserDisplayLabel() const {
        return m_firebaseSignedInUserDisplayLabel;
    }
    std::optional<QString> firebaseAuthenticationErrorMessage() const {
        return m_firebaseAuthenticationErrorMessage;
    }
    bool isFirebaseAuthenticationInProgress() const { return m_isFirebaseAuthenticationInProgress; }
    QList<AssistantProfile> availableAssistantProfiles() const { return m_availableAssistantProfiles; }

    // The account's state: none while no account has signed in since the last sign-out.
    AccountSession* accountSession() const { return m_accountSession.get(); }

    // Installs the auth-state listener once (and configures Google sign-in's client id each
    // time), then applies the current user at once.
    void configureFirebaseAuthStateListener();
    void removeFirebaseAuthStateListener();

    // The three sign-ins never fail: a failure lands in firebaseAuthenticationErrorMessage.
    // Cancelling the returned task abandons the attempt.
    Task<void> signInWithEmail(QString emailAddress, QString password);
    Task<void> createAccountWithEmail(QString emailAddress, QString password);
    // The browser flow needs no window here; `presentingWindow` may be null.
    Task<void> signInWithGoogleUsingPresentingWindow(QWindow* presentingWindow);
    // Ends a Google sign-in still in the browser or exchanging its code, as closing Google's
    // page does: the attempt ends with the cancelled message. Nothing when none is open.
    void cancelGoogleSignIn();
    // Ends an e-mail sign-in or account creation still waiting for the identity service: its
    // request is aborted and the attempt ends without a message. Nothing when none runs.
    void cancelEmailSignIn();
    // The account's session goes with it, and whatever was still under way for it ends
    // unanswered; the next sign-in, by any user, is validated again.
    void signOut();
    void setFirebaseAuthenticationErrorMessage(const std::optional<QString>& message);
    // The one short message the sign-in form shows for `error`.
    static QString userFacingMessageForAuthenticationError(const PlatformError& error);
    static QString userFacingMessageForAuthenticationError(const std::exception_ptr& error);

    // With the account's token when it has been validated. Never fails.
    Task<void> fetchAssistantProfiles();
    // The signed-in user's current ID token. Never fails: none when signed out or on error
    // (logged).
    Task<std::optional<QString>> fetchFreshFirebaseIDToken();
    // Validates the signed-in account again when its last validation failed for a reason that
    // passes (no connection, a time-out, a server error), and waits for it; nothing otherwise,
    // and never again after the backend refused it. Never fails; ends with the account.
    Task<void> validateAgainIfInterrupted();
    // A request that carried `token` failed with `error`: when the backend refused the
    // token itself (401), the identity client is told, so the next request gets a new one.
    void noteRefusedFirebaseIDToken(const std::exception_ptr& error, const std::optional<QString>& token);

signals:
    void isFirebaseSignedInChanged();
    void firebaseSignedInUserDisplayLabelChanged();
    void firebaseAuthenticationErrorMessageChanged();
    void isFirebaseAuthenticationInProgressChanged();
    void availableAssistantProfilesChanged();
    // The signed-in account's session has ended (a sign-out, or another account in its
    // place): what was under way for it has ended with it.
    void accountSessionEnded();

private:
    void setIsFirebaseSignedIn(bool signedIn);
    void setFirebaseSignedInUserDisplayLabel(const std::optional<QString>& label);
    void setIsFirebaseAuthenticationInProgress(bool inProgress);
    void setAvailableAssistantProfiles(const QList<AssistantProfile>& profiles);

    void handleFirebaseAuthStateChange(const std::optional<IdentityUser>& user);
    void syncFirebaseUserWithBackendIfNeeded(const IdentityUser& user);
    // The session of `user`'s account: the current one when it is that account's, else a
    // new one in its place.
    AccountSession& accountSessionFor(const IdentityUser& user);
    void endAccountSession();
    // The identity service has nobody signed in while an account's session is still here:
    // it ended the sign-in itself. The session ends as at Log out, and the form says why.
    void endAccountSessionSignedOutByService();
    Task<void> signInOrCreateAccountWithEmail(QString emailAddress, QString password, bool createAccount);
    Task<void> signInWithGoogle(QWindow* presentingWindow);
    Task<void> awaitGoogleSignInAndCredential(QWindow* presentingWindow);
    // Runs one sign-in attempt with the progress flag set and its failure turned into the message.
    Task<void> runFirebaseAuthenticationAttempt(std::function<Task<void>()> attempt);
    void configureGoogleSignInClientID();
    static std::optional<QString> readGoogleServiceInfoValue(const Bundle& bundle, const QString& key);
    // Never fails. Runs bound to `session`, whose results it delivers.
    Task<void> syncFirebaseLoginWithBackend(AccountSession& session, IdentityUser user);
    // Whether the login was validated and stored in `session`; a failure is logged. Never fails.
    Task<bool> validateAndStoreLogin(AccountSession& session, IdentityUser user);
    // The user's ID token and the database user id the proxy validated it for.
    struct ValidatedLogin {
        QString databaseUserId;
        QString idToken;
    };
    Task<ValidatedLogin> validateFirebaseLogin(IdentityUser user);
    // The user's current ID token; fails ("MireloFirebaseAuth" -2) when there is none or
    // the user is no longer the signed-in one.
    Task<QString> awaitFirebaseIDToken(IdentityUser user);
    Task<void> loadAssistantProfiles();

    Dependencies m_dependencies;
    bool m_isFirebaseSignedIn = false;
    std::optional<QString> m_firebaseSignedInUserDisplayLabel;
    std::optional<QString> m_firebaseAuthenticationErrorMessage;
    bool m_isFirebaseAuthenticationInProgress = false;
    QList<AssistantProfile> m_availableAssistantProfiles;
    std::optional<int> m_firebaseAuthStateDidChangeListenerHandle;
    std::unique_ptr<AccountSession> m_accountSession;
    // The latest e-mail sign-in or account creation, for its Cancel.
    Task<void> m_emailSignIn;
    // Every task started here; last, so that it goes first.
    TaskScope m_tasks;
};

} // namespace mirelo
