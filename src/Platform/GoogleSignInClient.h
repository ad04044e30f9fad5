#pragma once

// The Google sign-in client: configured with the OAuth client id, an interactive sign-in
// that gives the account's ID token and access token, sign-out, and the redirect URLs the
// program is asked to open. Its own failures are PlatformErrors in kGoogleSignInErrorDomain,
// a sign-in left open until it timed out among them (timedOut, whose description the user
// reads); a sign-in the user closed or refused fails in the identity service's domain with
// code 17058, as a cancelled web sign-in does there.
// Threading: main thread.

#include "Support/Task.h"

#include <QString>
#include <QUrl>
#include <optional>

class QWindow;

namespace mirelo {

inline const QString kGoogleSignInErrorDomain = QStringLiteral("GoogleSignIn");

namespace GoogleSignInErrorCode {
constexpr int unknown = -1;
// Stored sign-in state could not be read or written.
constexpr int keychain = -2;
constexpr int notConfigured = -3;
// The answer of the browser or of the token endpoint was refused.
constexpr int invalidResponse = -4;
constexpr int tokenExchangeFailed = -5;
constexpr int timedOut = -6;
} // namespace GoogleSignInErrorCode

struct GoogleSignInResult {
    std::optional<QString> idToken;
    QString accessToken;
};

class GoogleSignInClient {
public:
    virtual ~GoogleSignInClient() = default;

    virtual void setConfiguration(const QString& clientID) = 0;
    // Forgets the previous sign-in; a flow still open ends cancelled.
    virtual void signOut() = 0;
    // Runs the interactive sign-in. Nothing when it ended with neither a result nor an
    // error. `presentingWindow` may be null. Cancelling the waiting task closes the flow.
    virtual Task<std::optional<GoogleSignInResult>> signIn(QWindow* presentingWindow) = 0;
    // Whether `url` was this client's redirect (and has been handled).
    virtual bool handleURL(const QUrl& url) = 0;
};

} // namespace mirelo
