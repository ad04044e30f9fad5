#pragma once

// The identity service's REST API in the local emulator's URL form, plus Google's
// authorization and token endpoints, served by a FakeBackend on loopback.
// Accounts: "/identitytoolkit.googleapis.com/v1/accounts:signUp", ":signInWithPassword",
// ":signInWithIdp"; tokens: "/securetoken.googleapis.com/v1/token". Google: GET
// "/o/oauth2/v2/auth" redirects (302) to the redirect_uri with a code and the state, POST
// "/token" checks the code, the PKCE verifier (S256), the redirect_uri and the client secret.
// Every token it hands out and every password it was sent are kept, so that tests can look
// for them in logs. Lives on the thread of its backend.

#include "fakes/FakeBackend.h"

#include <QHash>
#include <QString>
#include <QStringList>

namespace mirelo::fakes {

class FakeIdentityService {
public:
    struct Account {
        QString uid;
        QString email;
        QString password;
        QString displayName;
    };

    // Installs its routes on `backend`, which must be listening.
    explicit FakeIdentityService(FakeBackend& backend);

    // "127.0.0.1:<port>", as FIREBASE_AUTH_EMULATOR_HOST holds it.
    QString emulatorHost() const;
    QString googleAuthorizationURL() const;
    QString googleTokenURL() const;

    Account addAccount(const QString& email, const QString& password, const QString& displayName = {});
    // Answers the next call of `method` ("signUp", "signInWithPassword", "signInWithIdp", "token")
    // with this error message in the service's error form.
    void failNext(const QString& method, const QString& message, int status = 400);
    // Every refresh token issued so far is refused from now on (TOKEN_EXPIRED).
    void revokeRefreshTokens();
    bool isCurrentIdToken(const QString& token) const;

    // Lifetime of the ID tokens it issues, in seconds.
    int expiresInSeconds = 3600;
    // What the Google authorization endpoint answers: a code, or "access_denied".
    bool googleDeniesConsent = false;
    QString googleClientSecret = QStringLiteral("fake-google-client-secret");
    QString googleEmail = QStringLiteral("grace@example.com");
    QString googleDisplayName = QStringLiteral("Grace Hopper");

    int refreshCount() const { return m_refreshCount; }
    QList<Account> accounts() const { return m_accounts; }
    // Tokens handed out and passwords received, for looking through logs.
    QStringList secretsSeen() const { return m_secrets; }

private:
    struct GoogleCode {
        QString challenge;
        QString redirectURI;
        QString clientID;
    };
    FakeResponse sessionFor(const Account& account);
    QString newToken(const QString& kind);
    FakeResponse error(const QString& method, const QString& message, int status = 400);
    std::optional<FakeResponse> scriptedFailure(const QString& method);

    FakeBackend& m_backend;
    QList<Account> m_accounts;
    QHash<QString, QString> m_refreshTokens; // refresh token -> uid
    QHash<QString, QString> m_idTokens;      // current ID token -> uid
    QHash<QString, GoogleCode> m_googleCodes;
    QHash<QString, QString> m_googleIdTokens; // Google ID token -> e-mail
    QHash<QString, QPair<QString, int>> m_failures;
    QStringList m_secrets;
    int m_refreshCount = 0;
    int m_next = 0;
};

} // namespace mirelo::fakes
