/*
 * Serves a fake identity backend by registering handlers on a FakeBackend: sign-up, password
 * sign-in, refresh-token exchange, and Google sign-in through an authorization redirect, a PKCE
 * code exchange and signInWithIdp. Shared maps tie each issued ID and refresh token to a uid, each
 * Google ID token to an email, and each authorization code to its challenge, redirect URI and
 * client ID. A test can script a one-shot failure per method with failNext(), revoke refresh
 * tokens, and ask whether an ID token came from a session or refresh. Every password received and
 * every token issued is collected in m_secrets.
 */
#include "fakes/FakeIdentityService.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

namespace mirelo::fakes {

namespace {

// The account method name follows the colon, so sign-up is routed at kAccounts + "signUp".
const QString kAccounts = QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:");
const QString kSecureToken = QStringLiteral("/securetoken.googleapis.com/v1/token");

// '+' is turned into a space before QUrlQuery decodes the form, so an encoded plus survives:
// "a+b%2Bc" reads as "a b+c".
QUrlQuery formOf(const QByteArray& body) {
    return QUrlQuery(QString::fromUtf8(body).replace(QLatin1Char('+'), QLatin1Char(' ')));
}

QString value(const QUrlQuery& form, const QString& name) {
    return form.queryItemValue(name, QUrl::FullyDecoded);
}

// The key is read from the query string carried in request.path; a "key=" with an empty value
// counts as missing.
bool hasKey(const RecordedRequest& request) {
    return !QUrlQuery(QUrl(QString::fromUtf8(request.path))).queryItemValue(QStringLiteral("key")).isEmpty();
}

} // namespace

FakeIdentityService::FakeIdentityService(FakeBackend& backend)
    : m_backend(backend) {
    backend.route("POST", kAccounts + QStringLiteral("signUp"), [this](const RecordedRequest& request) {
        const auto body = request.json();
        const auto email = body.value(QStringLiteral("email")).toString().toLower();
        const auto password = body.value(QStringLiteral("password")).toString();
        // The password is recorded before any check, so even a rejected one lands in m_secrets.
        m_secrets << password;
        // Checks run in order: scripted failure, API key, '@' in the email, duplicate email, then
        // password length; the first one that fails decides the error.
        if (auto failure = scriptedFailure(QStringLiteral("signUp"))) {
            return *failure;
        }
        if (!hasKey(request)) {
            return error({}, QStringLiteral("MISSING_API_KEY"), 403);
        }
        if (!email.contains(QLatin1Char('@'))) {
            return error({}, QStringLiteral("INVALID_EMAIL"));
        }
        for (const auto& account : std::as_const(m_accounts)) {
            if (account.email == email) {
                return error({}, QStringLiteral("EMAIL_EXISTS"));
            }
        }
        // Counts UTF-16 units: "abc12" (5) is rejected, "abc123" is accepted.
        if (password.size() < 6) {
            return error({}, QStringLiteral("WEAK_PASSWORD : Password should be at least 6 characters"));
        }
        return sessionFor(addAccount(email, password));
    });
    backend.route(
        "POST", kAccounts + QStringLiteral("signInWithPassword"), [this](const RecordedRequest& request) {
            const auto body = request.json();
            const auto email = body.value(QStringLiteral("email")).toString().toLower();
            const auto password = body.value(QStringLiteral("password")).toString();
            m_secrets << password;
            if (auto failure = scriptedFailure(QStringLiteral("signInWithPassword"))) {
                return *failure;
            }
            if (!hasKey(request)) {
                return error({}, QStringLiteral("MISSING_API_KEY"), 403);
            }
            for (const auto& account : std::as_const(m_accounts)) {
                // The email decides the error: a known email with the wrong password gets
                // INVALID_PASSWORD, an unknown one gets EMAIL_NOT_FOUND.
                if (account.email == email) {
                    return account.password == password ? sessionFor(account)
                                                        : error({}, QStringLiteral("INVALID_PASSWORD"));
                }
            }
            return error({}, QStringLiteral("EMAIL_NOT_FOUND"));
        });
    backend.route(
        "POST", kAccounts + QStringLiteral("signInWithIdp"), [this](const RecordedRequest& request) {
            if (auto failure = scriptedFailure(QStringLiteral("signInWithIdp"))) {
                return *failure;
            }
            const auto body = request.json();
            const auto form = formOf(body.value(QStringLiteral("postBody")).toString().toUtf8());
            // Only ID tokens issued by the /token handler map to an email; any other token gives
            // an empty email and the credential error.
            const auto email = m_googleIdTokens.value(value(form, QStringLiteral("id_token")));
            if (email.isEmpty() || value(form, QStringLiteral("providerId")) != QLatin1String("google.com") ||
                value(form, QStringLiteral("access_token")).isEmpty()) {
                return error({}, QStringLiteral("INVALID_IDP_RESPONSE : bad Google credential"));
            }
            // An existing account with that email, including one made with a password, is signed
            // in rather than duplicated.
            for (const auto& account : std::as_const(m_accounts)) {
                if (account.email == email) {
                    return sessionFor(account);
                }
            }
            // A first Google sign-in creates an account with no password and googleDisplayName as
            // its name.
            return sessionFor(addAccount(email, {}, googleDisplayName));
        });
    backend.route("POST", kSecureToken, [this](const RecordedRequest& request) {
        // Counted before the scripted failure, so refreshes that fail are counted too.
        ++m_refreshCount;
        if (auto failure = scriptedFailure(QStringLiteral("token"))) {
            return *failure;
        }
        const auto form = formOf(request.body);
        const auto uid = m_refreshTokens.value(value(form, QStringLiteral("refresh_token")));
        // An unknown or revoked refresh token, or a wrong grant type, gives TOKEN_EXPIRED.
        if (value(form, QStringLiteral("grant_type")) != QLatin1String("refresh_token") || uid.isEmpty()) {
            return error({}, QStringLiteral("TOKEN_EXPIRED"));
        }
        // Each refresh issues a new current ID token; the same refresh token is handed back, not
        // rotated.
        const auto idToken = newToken(QStringLiteral("id"));
        m_idTokens.insert(idToken, uid);
        return FakeResponse::json(200, {{"id_token", idToken},
                                        {"refresh_token", value(form, QStringLiteral("refresh_token"))},
                                        {"expires_in", QString::number(expiresInSeconds)},
                                        {"token_type", "Bearer"},
                                        {"user_id", uid}});
    });
    backend.route("GET", QStringLiteral("/o/oauth2/v2/auth"), [this](const RecordedRequest& request) {
        const QUrlQuery query(QUrl(QString::fromUtf8(request.path)));
        const auto redirect = value(query, QStringLiteral("redirect_uri"));
        QUrl target(redirect);
        QUrlQuery answer;
        answer.addQueryItem(QStringLiteral("state"), value(query, QStringLiteral("state")));
        // When consent is denied, the PKCE check is skipped and the redirect carries only the
        // state and the error.
        if (googleDeniesConsent) {
            answer.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
        } else {
            if (value(query, QStringLiteral("code_challenge_method")) != QLatin1String("S256")) {
                return FakeResponse::text(400, "PKCE with S256 is required");
            }
            const auto code = newToken(QStringLiteral("google-code"));
            // The code remembers what the exchange must later present: the challenge, the redirect
            // URI and the client ID.
            m_googleCodes.insert(code, {value(query, QStringLiteral("code_challenge")), redirect,
                                        value(query, QStringLiteral("client_id"))});
            answer.addQueryItem(QStringLiteral("code"), code);
        }
        target.setQuery(answer);
        // Redirects to redirect_uri with its query replaced by the answer, echoing the client's
        // state.
        return FakeResponse(302).header("Location", target.toEncoded());
    });
    backend.route("POST", QStringLiteral("/token"), [this](const RecordedRequest& request) {
        const auto form = formOf(request.body);
        // take() makes each code single-use, consumed even when the exchange fails; an unknown
        // code yields an empty challenge and so invalid_grant.
        const auto code = m_googleCodes.take(value(form, QStringLiteral("code")));
        const auto verifier = value(form, QStringLiteral("code_verifier")).toLatin1();
        // Derives the S256 challenge from the verifier: a SHA-256 digest in base64url without '='
        // padding, which must equal the challenge stored for the code.
        const auto challenge = QString::fromLatin1(
            QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        if (code.challenge.isEmpty() || challenge != code.challenge ||
            value(form, QStringLiteral("redirect_uri")) != code.redirectURI ||
            value(form, QStringLiteral("client_id")) != code.clientID ||
            value(form, QStringLiteral("client_secret")) != googleClientSecret ||
            value(form, QStringLiteral("grant_type")) != QLatin1String("authorization_code")) {
            return FakeResponse::json(400, {{"error", "invalid_grant"}});
        }
        const auto idToken = newToken(QStringLiteral("google-id"));
        const auto accessToken = newToken(QStringLiteral("google-access"));
        // The new Google ID token is bound to googleEmail; signInWithIdp later resolves the
        // account from it.
        m_googleIdTokens.insert(idToken, googleEmail);
        return FakeResponse::json(200, {{"id_token", idToken},
                                        {"access_token", accessToken},
                                        {"expires_in", 3599},
                                        {"token_type", "Bearer"}});
    });
}

QString FakeIdentityService::emulatorHost() const {
    return QStringLiteral("127.0.0.1:%1").arg(m_backend.port());
}

QString FakeIdentityService::googleAuthorizationURL() const {
    return m_backend.baseURL() + QStringLiteral("/o/oauth2/v2/auth");
}

QString FakeIdentityService::googleTokenURL() const {
    return m_backend.baseURL() + QStringLiteral("/token");
}

FakeIdentityService::Account FakeIdentityService::addAccount(const QString& email, const QString& password,
                                                             const QString& displayName) {
    // uids share the m_next counter with newToken(), so numbers never repeat: a first sign-up
    // gives uid-1, then id-2-… and refresh-3-….
    Account account{QStringLiteral("uid-%1").arg(++m_next), email.toLower(), password, displayName};
    m_accounts.append(account);
    // Google accounts have no password, so nothing is recorded for them.
    if (!password.isEmpty()) {
        m_secrets << password;
    }
    return account;
}

void FakeIdentityService::failNext(const QString& method, const QString& message, int status) {
    // A later call for the same method replaces the earlier scripted failure; each failure is used
    // once.
    m_failures.insert(method, {message, status});
}

void FakeIdentityService::revokeRefreshTokens() {
    // Issued ID tokens stay current; only the next refresh with an old refresh token fails, with
    // TOKEN_EXPIRED.
    m_refreshTokens.clear();
}

bool FakeIdentityService::isCurrentIdToken(const QString& token) const {
    // True for any ID token issued by sessionFor() or a refresh, since none is ever removed;
    // Google ID tokens are not included.
    return m_idTokens.contains(token);
}

std::optional<FakeResponse> FakeIdentityService::scriptedFailure(const QString& method) {
    if (!m_failures.contains(method)) {
        return std::nullopt;
    }
    // take() removes the entry, so only the next call to that method fails.
    const auto [message, status] = m_failures.take(method);
    return error(method, message, status);
}

FakeResponse FakeIdentityService::error(const QString&, const QString& message, int status) {
    // The error body nests the status and message, e.g. {"error": {"code": 400, "message":
    // "EMAIL_EXISTS"}}; the method name is not used.
    return FakeResponse::json(status, {{"error", QJsonObject{{"code", status}, {"message", message}}}});
}

QString FakeIdentityService::newToken(const QString& kind) {
    // Format "kind-N-R", with N from the shared counter and R a random 64-bit number in base 36,
    // so tokens are unique and unguessable across runs.
    const auto token = QStringLiteral("%1-%2-%3")
                           .arg(kind)
                           .arg(++m_next)
                           .arg(QRandomGenerator::global()->generate64(), 0, 36);
    m_secrets << token;
    return token;
}

// Issues a fresh ID and refresh token pair, both bound to the account's uid, and returns them with
// expiresIn as a string.
FakeResponse FakeIdentityService::sessionFor(const Account& account) {
    const auto idToken = newToken(QStringLiteral("id"));
    const auto refreshToken = newToken(QStringLiteral("refresh"));
    m_idTokens.insert(idToken, account.uid);
    m_refreshTokens.insert(refreshToken, account.uid);
    QJsonObject body{{"localId", account.uid},
                     {"email", account.email},
                     {"displayName", account.displayName},
                     {"idToken", idToken},
                     {"refreshToken", refreshToken},
                     {"expiresIn", QString::number(expiresInSeconds)},
                     {"registered", true}};
    return FakeResponse::json(200, body);
}

} // namespace mirelo::fakes
