#pragma once

// IdentityClient over the identity service's REST API. Configured from
// "GoogleService-Info.plist" among the bundle's resources ("API_KEY", "CLIENT_ID"). The refresh token
// lives only in the SecretStore (the desktop keyring); the user's uid, e-mail and display
// name are remembered in the user defaults so that the next run comes back signed in. An
// entry the keyring says is gone forgets the user; a keyring that cannot answer (none, or
// locked) leaves the run signed out and the user remembered, one log line either way, until
// the keyring opens (unlocked, or started late): the user is then signed in, and the
// listeners told. configure() waits for the keyring at most kKeyringWaitSeconds; a keyring
// that answers later (a user slow at its unlock prompt) signs the user in then.
// The ID token is cached and refreshed through the token endpoint kRefreshMarginSeconds
// before it expires, and after a service has refused it; a refresh the service refuses ends
// the sign-in.
// Threading: main thread. Destroying the client ends its requests: their waiters end with
// CancellationError and no listener is called afterwards.

#include "Platform/IdentityClient.h"
#include "Support/TaskScope.h"

#include <QJsonObject>
#include <QObject>
#include <QUrl>
#include <map>
#include <memory>

namespace mirelo {

class Bundle;
class HttpClient;

class SecretStore;

class RestIdentityClient final : public QObject, public IdentityClient {
    Q_OBJECT
public:
    static constexpr double kRequestTimeoutSeconds = 60;
    static constexpr double kRefreshMarginSeconds = 300;
    static constexpr double kKeyringWaitSeconds = 10;

    // Where the two REST APIs live: the hosted service over HTTPS, or the local emulator's
    // URL form over plain HTTP.
    struct Endpoints {
        QString accountsBase; // "<base>/v1/accounts:" is followed by the method name
        QString tokenURL;
    };
    static Endpoints hostedEndpoints();
    // "host:port" as FIREBASE_AUTH_EMULATOR_HOST holds it; nothing when it is not of that form.
    static std::optional<Endpoints> emulatorEndpoints(const QString& hostAndPort);
    // The emulator when FIREBASE_AUTH_EMULATOR_HOST is set (and well formed), else the hosted service.
    static Endpoints endpointsFromEnvironment();

    // `network` and `bundle` outlive the client.
    RestIdentityClient(HttpClient& network, SecretStore& secrets, Endpoints endpoints, const Bundle& bundle,
                       QObject* parent = nullptr);
    ~RestIdentityClient() override;

    Task<void> configure() override;
    std::optional<QString> oauthClientID() const override { return m_clientID; }
    std::optional<IdentityUser> currentUser() const override { return m_user; }
    ListenerHandle addAuthStateListener(AuthStateListener listener) override;
    void removeAuthStateListener(ListenerHandle handle) override;
    Task<void> signInWithEmail(QString email, QString password) override;
    Task<void> createUserWithEmail(QString email, QString password) override;
    Task<void> signInWithCredential(GoogleAuthCredential credential) override;
    std::optional<PlatformError> signOut() override;
    Task<QString> idToken() override;
    void idTokenWasRejected(const QString& token) override;

    // The keyring entry and user-defaults keys the client keeps.
    static const QString kRefreshTokenSecretName;
    static const QString kUserIdKey;
    static const QString kUserEmailKey;
    static const QString kUserDisplayNameKey;

private:
    struct Session;
    Task<void> signInWith(QString method, QJsonObject body);
    Task<QJsonObject> callAccounts(QString method, QJsonObject body);
    Task<QString> refreshIDToken();
    Task<void> keepRefreshToken(QString uid, QString refreshToken);
    Task<void> restoreRememberedUser();
    Task<void> restoreWhenKeyringOpens(QString uid);
    // Reads the remembered sign-in of `uid`; a keyring that cannot answer before it has opened
    // is waited for.
    Task<void> readRememberedSignIn(QString uid, bool keyringHasOpened);
    bool isRememberedUserStillWanted(const QString& uid) const;
    // Signs `uid` in with the keyring's answer, or forgets it when the keyring has none.
    void applyRememberedSignIn(const QString& uid, const std::optional<QString>& refreshToken);
    // Waits for `restoring` at most kKeyringWaitSeconds; never fails.
    static Task<void> waitAWhileFor(Task<void> restoring);
    void endSession(const QString& logReason);
    void setUser(std::optional<IdentityUser> user);
    std::optional<QUrl> urlWithKey(const QString& base) const;

    HttpClient& m_network;
    SecretStore& m_secrets;
    Endpoints m_endpoints;
    const Bundle& m_bundle;
    QString m_apiKey;
    std::optional<QString> m_clientID;
    std::optional<IdentityUser> m_user;
    std::map<ListenerHandle, AuthStateListener> m_listeners;
    ListenerHandle m_nextHandle = 1;
    std::unique_ptr<Session> m_session;
    // The current session's refresh, shared by the callers that ask meanwhile.
    std::optional<Task<QString>> m_refresh;
    // Sign-ins and keyring work; last, so that they end before the members they use go.
    TaskScope m_tasks;
};

} // namespace mirelo
