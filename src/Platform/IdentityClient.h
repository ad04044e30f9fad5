#pragma once

// The hosted identity service's client as the core uses it: configuration, the signed-in
// user, the auth-state listener, the three ways of signing in, sign-out and the user's ID
// token. Failures are PlatformErrors in kIdentityErrorDomain with the service's numeric
// codes (17020 when the service could not be reached at all).
// Threading: main thread; listeners are called on it, after the change has been made.
// A listener is never called after its removal or after the client is destroyed.

#include "Support/PlatformError.h"
#include "Support/Task.h"

#include <QString>
#include <functional>
#include <optional>

namespace mirelo {

// The error domain of the identity service's failures.
inline const QString kIdentityErrorDomain = QStringLiteral("FIRAuthErrorDomain");

// The service's error codes the program names.
namespace IdentityErrorCode {
constexpr int invalidCredential = 17004;
constexpr int userDisabled = 17005;
constexpr int operationNotAllowed = 17006;
constexpr int emailAlreadyInUse = 17007;
constexpr int invalidEmail = 17008;
constexpr int wrongPassword = 17009;
constexpr int tooManyRequests = 17010;
constexpr int userNotFound = 17011;
constexpr int accountExistsWithDifferentCredential = 17012;
constexpr int invalidUserToken = 17017;
constexpr int networkError = 17020;
constexpr int userTokenExpired = 17021;
constexpr int invalidAPIKey = 17023;
constexpr int weakPassword = 17026;
constexpr int missingEmail = 17034;
constexpr int webContextCancelled = 17058;
constexpr int secondFactorRequired = 17078;
constexpr int internalError = 17999;
} // namespace IdentityErrorCode

struct IdentityUser {
    QString uid;
    std::optional<QString> displayName;
    std::optional<QString> email;

    friend bool operator==(const IdentityUser&, const IdentityUser&) = default;
};

// A Google account's tokens, as the service takes them for a federated sign-in.
struct GoogleAuthCredential {
    QString idToken;
    QString accessToken;
};

class IdentityClient {
public:
    using AuthStateListener = std::function<void(const std::optional<IdentityUser>&)>;
    using ListenerHandle = int;

    virtual ~IdentityClient() = default;

    // Reads the service configuration among the program's resources and brings back the
    // user remembered from the last run, if any: currentUser() holds it once the task has
    // finished, unless the keyring was not open by then (locked, not started yet, its
    // prompt still waiting for the user): the listeners hear of the user when it opens.
    // Called once, first. Never fails.
    virtual Task<void> configure() = 0;
    // The OAuth client id of the configured app, when the configuration names one.
    virtual std::optional<QString> oauthClientID() const = 0;

    virtual std::optional<IdentityUser> currentUser() const = 0;
    // `listener` runs on every change of the signed-in user (and not after removal).
    virtual ListenerHandle addAuthStateListener(AuthStateListener listener) = 0;
    virtual void removeAuthStateListener(ListenerHandle handle) = 0;

    // Each succeeds once the user is signed in (the listeners have been told); may fail.
    virtual Task<void> signInWithEmail(QString email, QString password) = 0;
    virtual Task<void> createUserWithEmail(QString email, QString password) = 0;
    virtual Task<void> signInWithCredential(GoogleAuthCredential credential) = 0;
    // Forgets the signed-in user; the listeners hear of it before this returns. A failure
    // leaves the user signed in.
    virtual std::optional<PlatformError> signOut() = 0;

    // The signed-in user's ID token: the cached one while it has more than a few minutes
    // left, otherwise a fresh one. May fail; fails when nobody is signed in.
    virtual Task<QString> idToken() = 0;
    // A service that checks the user's ID tokens refused `token`, one idToken() handed out:
    // the next idToken() gets a fresh one from the service instead of the cached one (it may
    // have been revoked, or have expired while the machine slept).
    virtual void idTokenWasRejected(const QString& token) = 0;
};

} // namespace mirelo
