/*
 * Signs users in against a REST identity service by e-mail and password, by sign-up or with a
 * provider credential, and keeps each sign-in in a Session holding its refresh token and cached ID
 * token. idToken hands out that token and refreshes it when it nears expiry; concurrent callers
 * share one refresh. The user is remembered across runs: the refresh token goes to the secret
 * store, and the uid, e-mail and name go to user defaults, but only after the keyring write
 * succeeded. configure must run first, since it loads the API key and starts restoring the
 * remembered user. Every change of user is reported to the registered listeners, and refusals from
 * the service are mapped to identity-domain errors through kKnownErrors.
 */
#include "Clients/RestIdentityClient.h"

#include "Clients/CredentialRequest.h"
#include "Platform/SecretStore.h"
#include "Support/BoundedText.h"
#include "Support/Bundle.h"
#include "Support/Clock.h"
#include "Support/Log.h"
#include "Support/PropertyList.h"
#include "Support/UserDefaults.h"

#include <QJsonDocument>
#include <QUrlQuery>

namespace mirelo {

// One secret-store name is shared by every sign-in, so only one refresh token is kept at a time.
const QString RestIdentityClient::kRefreshTokenSecretName = QStringLiteral("identity-refresh-token");
// restoreRememberedUser looks only at kUserIdKey; keepRefreshToken writes it only after the
// keyring holds the token.
const QString RestIdentityClient::kUserIdKey = QStringLiteral("identityUser/uid");
const QString RestIdentityClient::kUserEmailKey = QStringLiteral("identityUser/email");
const QString RestIdentityClient::kUserDisplayNameKey = QStringLiteral("identityUser/displayName");

namespace {

const QString kLogPrefix = QStringLiteral("Identity service: ");

// A row of kKnownErrors, matched exactly against the part of a message before any colon.
struct KnownError {
    const char* serverMessage;
    int code;
    // In place of the code's usual description.
    const char* description = nullptr;
};

// The service's error messages and the numbers the program knows them by.
constexpr KnownError kKnownErrors[] = {
    {"INVALID_IDP_RESPONSE", IdentityErrorCode::invalidCredential},
    {"INVALID_PENDING_TOKEN", IdentityErrorCode::invalidCredential},
    // A wrong e-mail or password where the project hides which of the two was wrong (the
    // default on new projects): the sign-in form shows this description.
    {"INVALID_LOGIN_CREDENTIALS", IdentityErrorCode::invalidCredential,
     "Incorrect email or password. Try again or create an account."},
    {"USER_DISABLED", IdentityErrorCode::userDisabled},
    {"OPERATION_NOT_ALLOWED", IdentityErrorCode::operationNotAllowed},
    {"PASSWORD_LOGIN_DISABLED", IdentityErrorCode::operationNotAllowed},
    {"EMAIL_EXISTS", IdentityErrorCode::emailAlreadyInUse},
    {"INVALID_EMAIL", IdentityErrorCode::invalidEmail},
    {"INVALID_IDENTIFIER", IdentityErrorCode::invalidEmail},
    {"INVALID_PASSWORD", IdentityErrorCode::wrongPassword},
    {"TOO_MANY_ATTEMPTS_TRY_LATER", IdentityErrorCode::tooManyRequests},
    {"EMAIL_NOT_FOUND", IdentityErrorCode::userNotFound},
    {"USER_NOT_FOUND", IdentityErrorCode::userNotFound},
    {"INVALID_ID_TOKEN", IdentityErrorCode::invalidUserToken},
    {"INVALID_REFRESH_TOKEN", IdentityErrorCode::invalidUserToken},
    {"TOKEN_EXPIRED", IdentityErrorCode::userTokenExpired},
    {"WEAK_PASSWORD", IdentityErrorCode::weakPassword},
    {"MISSING_EMAIL", IdentityErrorCode::missingEmail},
};

// Default text for each code; any code not listed, internalError included, gets the generic
// internal-error text.
QString descriptionFor(int code) {
    switch (code) {
    case IdentityErrorCode::invalidCredential:
        return QStringLiteral("The supplied auth credential is malformed or has expired.");
    case IdentityErrorCode::userDisabled:
        return QStringLiteral("The user account has been disabled by an administrator.");
    case IdentityErrorCode::operationNotAllowed:
        return QStringLiteral("This sign-in method is not enabled for this project.");
    case IdentityErrorCode::emailAlreadyInUse:
        return QStringLiteral("The email address is already in use by another account.");
    case IdentityErrorCode::invalidEmail:
        return QStringLiteral("The email address is badly formatted.");
    case IdentityErrorCode::wrongPassword:
        return QStringLiteral("The password is invalid or the user does not have a password.");
    case IdentityErrorCode::tooManyRequests:
        return QStringLiteral("We have blocked all requests from this device due to unusual activity. "
                              "Try again later.");
    case IdentityErrorCode::userNotFound:
        return QStringLiteral("There is no user record corresponding to this identifier.");
    case IdentityErrorCode::accountExistsWithDifferentCredential:
        return QStringLiteral("An account already exists with the same email address but different "
                              "sign-in credentials.");
    case IdentityErrorCode::invalidUserToken:
        return QStringLiteral("This user's credential isn't valid for this project. The user must sign in "
                              "again.");
    case IdentityErrorCode::networkError:
        return QStringLiteral("Network error (such as timeout, interrupted connection or unreachable host) "
                              "has occurred.");
    case IdentityErrorCode::userTokenExpired:
        return QStringLiteral("The user's credential is no longer valid. The user must sign in again.");
    case IdentityErrorCode::invalidAPIKey:
        return QStringLiteral("An invalid API Key was supplied in the request.");
    case IdentityErrorCode::weakPassword:
        return QStringLiteral("The password must be 6 characters long or more.");
    case IdentityErrorCode::missingEmail:
        return QStringLiteral("An email address must be provided.");
    case IdentityErrorCode::secondFactorRequired:
        return QStringLiteral(
            "Please complete a second factor challenge to finish signing into this account.");
    default:
        return QStringLiteral("An internal error has occurred, print and inspect the error details for more "
                              "information.");
    }
}

// The failure reason, when given, carries the service's own detail next to the default
// description.
PlatformError identityError(int code, std::optional<QString> failureReason = std::nullopt) {
    return PlatformError(kIdentityErrorDomain, code, descriptionFor(code), std::move(failureReason));
}

// The error a refusal of the service stands for. Its message is "CODE" or "CODE : detail".
PlatformError errorFromMessage(const QString& message, int status) {
    // "WEAK_PASSWORD : Password should be at least 6 characters" splits into the name
    // "WEAK_PASSWORD" and the text after the colon as detail. With no colon, the whole message is
    // the name and the detail is empty.
    const auto separator = message.indexOf(QLatin1Char(':'));
    const auto name = (separator < 0 ? message : message.left(separator)).trimmed();
    const auto detail = separator < 0 ? QString() : message.mid(separator + 1).trimmed();
    for (const auto& known : kKnownErrors) {
        if (name == QLatin1String(known.serverMessage)) {
            // An empty detail gives no failure reason; a non-empty one is passed through
            // boundedText first.
            const auto reason = detail.isEmpty() ? std::nullopt : std::optional(boundedText(detail));
            if (known.description != nullptr) {
                return PlatformError(kIdentityErrorDomain, known.code, QString::fromUtf8(known.description),
                                     reason);
            }
            return identityError(known.code, reason);
        }
    }
    // This runs after the table lookup, so a known name wins even on a 403. Any other 403 reads as
    // a bad API key, as do the key messages that arrive without a code.
    if (status == 403 || name.startsWith(QLatin1String("API key not valid")) ||
        name.startsWith(QLatin1String("API_KEY_INVALID"))) {
        return identityError(IdentityErrorCode::invalidAPIKey);
    }
    // A refusal the program has no words of its own for (a project's password policy, a
    // newer check): the service's own, its detail when it gives one.
    const auto own = detail.isEmpty() ? name : detail;
    if (!own.isEmpty()) {
        return PlatformError(kIdentityErrorDomain, IdentityErrorCode::internalError, boundedText(own));
    }
    return identityError(IdentityErrorCode::internalError);
}

// The error of an answer other than 200, or nothing for a 200.
std::optional<PlatformError> errorOfResponse(const CredentialResponse& response) {
    if (!response.answered) {
        // Without its library no request leaves: the log says which one, not "network error".
        if (response.libraryProblem) {
            return PlatformError(kIdentityErrorDomain, IdentityErrorCode::networkError, *response.libraryProblem);
        }
        // Any other unanswered request reads as a network error with the default description.
        return identityError(IdentityErrorCode::networkError);
    }
    // Only 200 is success; any other status goes through the error mapping.
    if (response.status == 200) {
        return std::nullopt;
    }
    // A body that is not JSON, or has no "error", yields an empty message, so errorFromMessage
    // decides on the status alone: 403 becomes invalidAPIKey and anything else becomes
    // internalError.
    const auto error = QJsonDocument::fromJson(response.body).object().value(QStringLiteral("error"));
    // The token endpoint answers some refusals in the OAuth form: "error": "invalid_grant".
    const auto message = error.isObject() ? error.toObject().value(QStringLiteral("message")).toString()
                                          : error.toString().toUpper();
    return errorFromMessage(message, response.status);
}

// Used only after a 200. Anything but a JSON object throws internalError, so callers can read
// fields without further checks.
QJsonObject bodyObject(const CredentialResponse& response) {
    QJsonParseError parse{};
    const auto document = QJsonDocument::fromJson(response.body, &parse);
    if (parse.error != QJsonParseError::NoError || !document.isObject()) {
        throw identityError(IdentityErrorCode::internalError);
    }
    return document.object();
}

// Absent, non-string and empty all read as nothing, so a blank uid or token counts as a missing
// one.
std::optional<QString> nonEmpty(const QJsonValue& value) {
    if (!value.isString() || value.toString().isEmpty()) {
        return std::nullopt;
    }
    return value.toString();
}

double expiresInSeconds(const QJsonValue& value) {
    bool ok = false;
    const double seconds = value.isString() ? value.toString().toDouble(&ok) : value.toDouble();
    return (value.isString() && !ok) || seconds <= 0 ? 3600 : seconds;
}

} // namespace

// A new Session is created for each sign-in and each restore, and it is reset on sign-out, so one
// user's tokens never carry into the next user's session.
struct RestIdentityClient::Session {
    QString refreshToken;
    QString idToken;
    double idTokenExpiry = 0; // on the clock's scale; 0 when no ID token is cached
    // The refresh of this sign-in's ID token: it ends with the sign-in, so its answer can only
    // land in the session it was asked for.
    TaskScope tasks;
};

// The accounts base ends in a colon because each call appends its method name, as in
// "accounts:signUp".
RestIdentityClient::Endpoints RestIdentityClient::hostedEndpoints() {
    return {QStringLiteral("https://identitytoolkit.googleapis.com/v1/accounts:"),
            QStringLiteral("https://securetoken.googleapis.com/v1/token")};
}

// Only a bare host:port is accepted. "localhost:9099" passes; "localhost" (no port),
// "user@host:9099" and "host:9099/x" give nothing. The emulator's paths then repeat the hosted
// hosts' names after the local base.
std::optional<RestIdentityClient::Endpoints>
RestIdentityClient::emulatorEndpoints(const QString& hostAndPort) {
    const QUrl probe(QStringLiteral("http://") + hostAndPort, QUrl::StrictMode);
    if (hostAndPort.isEmpty() || !probe.isValid() || probe.host().isEmpty() || probe.port() <= 0 ||
        !probe.path().isEmpty() || !probe.userInfo().isEmpty() || hostAndPort.contains(QLatin1Char('/'))) {
        return std::nullopt;
    }
    const auto base = QStringLiteral("http://") + hostAndPort;
    return Endpoints{base + QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:"),
                     base + QStringLiteral("/securetoken.googleapis.com/v1/token")};
}

// An unset or blank variable selects the hosted service; a malformed one is logged and also falls
// back to it.
RestIdentityClient::Endpoints RestIdentityClient::endpointsFromEnvironment() {
    const auto host = qEnvironmentVariable("FIREBASE_AUTH_EMULATOR_HOST").trimmed();
    if (host.isEmpty()) {
        return hostedEndpoints();
    }
    if (auto emulator = emulatorEndpoints(host)) {
        logLine(QStringLiteral("🔑 ") + kLogPrefix + QStringLiteral("using the local emulator at ") + host);
        return *emulator;
    }
    logLine(QStringLiteral("⚠️ ") + kLogPrefix +
            QStringLiteral("FIREBASE_AUTH_EMULATOR_HOST is not of the form host:port; using the hosted "
                           "service"));
    return hostedEndpoints();
}

RestIdentityClient::RestIdentityClient(HttpClient& network, SecretStore& secrets, Endpoints endpoints,
                                       const Bundle& bundle, QObject* parent)
    : QObject(parent)
    , m_network(network)
    , m_secrets(secrets)
    , m_endpoints(std::move(endpoints))
    , m_bundle(bundle) {}

RestIdentityClient::~RestIdentityClient() = default;

// Must run before any sign-in, because callAccounts and refreshIDToken refuse with invalidAPIKey
// while m_apiKey is empty. A missing file, an unreadable list, or a non-string or blank entry all
// leave the key empty and the client ID unset.
Task<void> RestIdentityClient::configure() {
    const auto path = m_bundle.pathForResource(QStringLiteral("GoogleService-Info"), QStringLiteral("plist"));
    const auto plist = path.isEmpty() ? std::nullopt : PropertyList::readFile(path);
    const auto values = plist ? plist->toMap() : QVariantMap();
    const auto stringValue = [&values](const QString& key) -> std::optional<QString> {
        const auto value = values.value(key);
        if (value.typeId() != QMetaType::QString || value.toString().trimmed().isEmpty()) {
            return std::nullopt;
        }
        return value.toString().trimmed();
    };
    m_apiKey = stringValue(QStringLiteral("API_KEY")).value_or(QString());
    m_clientID = stringValue(QStringLiteral("CLIENT_ID"));
    if (m_apiKey.isEmpty()) {
        logLine(QStringLiteral("⚠️ ") + kLogPrefix +
                QStringLiteral("GoogleService-Info.plist has no API_KEY; signing in will fail"));
    }
    // The keyring may be waiting for the user (its unlock prompt): the start waits a while,
    // and a user who answers later is signed in then.
    auto restoring = restoreRememberedUser();
    // The restore is started in m_tasks as well as awaited below, so it carries on after the wait
    // gives up.
    m_tasks.start(restoring, QStringLiteral("Remembered sign-in"));
    // The returned task ends when the restore finishes or after kKeyringWaitSeconds, whichever
    // comes first.
    return m_tasks.bind(waitAWhileFor(std::move(restoring)));
}

// Resolves on whichever comes first, the restore finishing or the clock's timer, and timedOut
// records which. The timer is cancelled on both paths, and by a cancelled wait, so it cannot fire
// later.
Task<void> RestIdentityClient::waitAWhileFor(Task<void> restoring) {
    auto timer = std::make_shared<TimerHandle>();
    auto timedOut = std::make_shared<bool>(false);
    auto start = [restoring, timer, timedOut](Resolver<void> resolver) {
        restoring.onFinished([resolver] { resolver.resolve(); });
        *timer = Clock::current().schedule(kKeyringWaitSeconds, [resolver, timedOut] {
            *timedOut = true;
            resolver.resolve();
        });
    };
    auto cancel = [timer] {
        timer->cancel();
    };
    auto waiting = awaitCallback<void>(std::move(start), std::move(cancel));
    co_await waiting;
    timer->cancel();
    // A restore that has finished by now is not reported, even if the timer fired first.
    if (*timedOut && !restoring.isFinished()) {
        logLine(QStringLiteral("🔑 ") + kLogPrefix +
                QStringLiteral("the keyring has not answered yet; signed out until it does"));
    }
}

// A program that ends before the keyring has answered ends this task with the client: the
// user stays remembered for the next run. So does a keyring that cannot answer (not running
// yet at login, locked): only its own word that the entry is gone forgets the user. Until
// then the user is signed in as soon as the keyring opens.
Task<void> RestIdentityClient::restoreRememberedUser() {
    // With no remembered uid there is nothing to restore, and the keyring is not touched.
    const auto uid = UserDefaults::standard().string(kUserIdKey);
    if (!uid || uid->isEmpty()) {
        co_return;
    }
    auto reading = readRememberedSignIn(*uid, false);
    co_await reading;
}

// A second attempt after the keyring could not be read: it waits for the keyring to open, then
// reads again unless someone has signed in or the remembered uid has changed meanwhile.
Task<void> RestIdentityClient::restoreWhenKeyringOpens(QString uid) {
    co_await m_secrets.waitUntilOpen();
    if (!isRememberedUserStillWanted(uid)) {
        co_return;
    }
    auto reading = readRememberedSignIn(uid, true);
    co_await reading;
}

Task<void> RestIdentityClient::readRememberedSignIn(QString uid, bool keyringHasOpened) {
    std::optional<QString> result;
    try {
        result = co_await m_secrets.read(kRefreshTokenSecretName);
    } catch (...) {
        // Unreadable although open: waiting would change nothing this run.
        logLine(QStringLiteral("⚠️ ") + kLogPrefix + QStringLiteral("the keyring could not be read (") +
                describeError(std::current_exception()) +
                (keyringHasOpened
                     ? QStringLiteral("); signed out for this run, the sign-in stays remembered")
                     : QStringLiteral("); signed out until it opens, the sign-in stays remembered")));
        // Only a first read schedules the wait. A failure after the keyring opened stays signed
        // out, so the retry cannot loop.
        if (!keyringHasOpened) {
            m_tasks.start(restoreWhenKeyringOpens(uid), QStringLiteral("Remembered sign-in"));
        }
        co_return;
    }
    // A successful read, even one that finds nothing, is the keyring's own answer and is applied.
    applyRememberedSignIn(uid, result);
}

bool RestIdentityClient::isRememberedUserStillWanted(const QString& uid) const {
    // Someone signed in (or in and out) meanwhile: the remembered user is theirs to replace.
    return !m_user && UserDefaults::standard().string(kUserIdKey) == uid;
}

void RestIdentityClient::applyRememberedSignIn(const QString& uid,
                                               const std::optional<QString>& refreshToken) {
    if (!isRememberedUserStillWanted(uid)) {
        return;
    }
    auto& defaults = UserDefaults::standard();
    // An empty or absent entry is the keyring's word that the token is gone, so the user is
    // forgotten. No listener is called, because no one was signed in.
    if (!refreshToken || refreshToken->isEmpty()) {
        logLine(QStringLiteral("⚠️ ") + kLogPrefix +
                QStringLiteral("the remembered sign-in is not in the keyring; signed out"));
        defaults.remove(kUserIdKey);
        defaults.remove(kUserEmailKey);
        defaults.remove(kUserDisplayNameKey);
        return;
    }
    // A restored session has only a refresh token; its ID token is empty with expiry 0, so the
    // first idToken call refreshes.
    m_session = std::make_unique<Session>();
    m_session->refreshToken = *refreshToken;
    setUser(IdentityUser{uid, defaults.string(kUserDisplayNameKey), defaults.string(kUserEmailKey)});
}

// Handles are successive values of m_nextHandle. A new listener is not called on registration,
// only on the next change of user.
IdentityClient::ListenerHandle RestIdentityClient::addAuthStateListener(AuthStateListener listener) {
    const auto handle = m_nextHandle++;
    m_listeners[handle] = std::move(listener);
    return handle;
}

void RestIdentityClient::removeAuthStateListener(ListenerHandle handle) {
    m_listeners.erase(handle);
}

// The API key, percent-encoded, becomes the only query item and replaces any query already in
// base.
std::optional<QUrl> RestIdentityClient::urlWithKey(const QString& base) const {
    QUrl url(base);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("key"), QString::fromLatin1(QUrl::toPercentEncoding(m_apiKey)));
    url.setQuery(query);
    return url;
}

// Sends the JSON body to the accounts base plus the method, such as "signUp". A missing key fails
// before any request, a non-200 answer throws its mapped error, and a 200 returns the parsed
// object.
Task<QJsonObject> RestIdentityClient::callAccounts(QString method, QJsonObject body) {
    if (m_apiKey.isEmpty()) {
        throw identityError(IdentityErrorCode::invalidAPIKey);
    }
    auto url = *urlWithKey(m_endpoints.accountsBase + method);
    QByteArray contentType("application/json");
    auto payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const auto response = co_await sendCredentialRequest(m_network, std::move(url), std::move(contentType),
                                                         std::move(payload), kRequestTimeoutSeconds, this);
    if (auto error = errorOfResponse(response)) {
        throw *error;
    }
    co_return bodyObject(response);
}

namespace {
QJsonObject emailPasswordBody(const QString& email, const QString& password) {
    // returnSecureToken is set so that the answer carries the tokens signInWith insists on.
    return {{"email", email}, {"password", password}, {"returnSecureToken", true}};
}
} // namespace

// The two e-mail calls differ only in method: "signInWithPassword" for an existing account and
// "signUp" to create one. Either way the user ends up signed in.
Task<void> RestIdentityClient::signInWithEmail(QString email, QString password) {
    return m_tasks.bind(signInWith(QStringLiteral("signInWithPassword"), emailPasswordBody(email, password)));
}

Task<void> RestIdentityClient::createUserWithEmail(QString email, QString password) {
    return m_tasks.bind(signInWith(QStringLiteral("signUp"), emailPasswordBody(email, password)));
}

Task<void> RestIdentityClient::signInWithCredential(GoogleAuthCredential credential) {
    // The provider's tokens travel form-encoded inside the JSON field postBody.
    const auto postBody = formEncode({{QStringLiteral("id_token"), credential.idToken},
                                      {QStringLiteral("access_token"), credential.accessToken},
                                      {QStringLiteral("providerId"), QStringLiteral("google.com")}});
    const QJsonObject body{{"requestUri", "http://localhost"},
                           {"postBody", QString::fromLatin1(postBody)},
                           {"returnSecureToken", true},
                           {"returnIdpCredential", true}};
    return m_tasks.bind(signInWith(QStringLiteral("signInWithIdp"), body));
}

// A 200 can still be a refusal: an errorMessage, a needConfirmation flag or a pending second
// factor each throw before any state changes.
Task<void> RestIdentityClient::signInWith(QString method, QJsonObject body) {
    const auto answer = co_await callAccounts(method, body);
    if (answer.contains(QStringLiteral("errorMessage"))) {
        throw errorFromMessage(answer.value(QStringLiteral("errorMessage")).toString(), 200);
    }
    if (answer.value(QStringLiteral("needConfirmation")).toBool()) {
        throw identityError(IdentityErrorCode::accountExistsWithDifferentCredential);
    }
    if (answer.contains(QStringLiteral("mfaPendingCredential"))) {
        throw identityError(IdentityErrorCode::secondFactorRequired);
    }
    const auto uid = nonEmpty(answer.value(QStringLiteral("localId")));
    const auto idToken = nonEmpty(answer.value(QStringLiteral("idToken")));
    const auto refreshToken = nonEmpty(answer.value(QStringLiteral("refreshToken")));
    // All three values are required. Without any of them the call throws internalError and leaves
    // the current session and user as they were.
    if (!uid || !idToken || !refreshToken) {
        throw identityError(IdentityErrorCode::internalError);
    }
    auto session = std::make_unique<Session>();
    session->refreshToken = *refreshToken;
    session->idToken = *idToken;
    session->idTokenExpiry =
        Clock::current().now() + expiresInSeconds(answer.value(QStringLiteral("expiresIn")));
    // The session before goes, and its refresh with it.
    m_refresh.reset();
    m_session = std::move(session);
    IdentityUser user{*uid, nonEmpty(answer.value(QStringLiteral("displayName"))),
                      nonEmpty(answer.value(QStringLiteral("email")))};
    // Listeners hear of the new user before the keyring write, so a failed write still leaves the
    // user signed in for this run.
    setUser(user);
    // Remembered only once the keyring holds the token, so a restart never finds a user
    // without one.
    (void)m_tasks.bind(keepRefreshToken(user.uid, *refreshToken));
}

// Writes the token first. Only if the same user is still signed in does it record uid, e-mail and
// name in user defaults; a failed write leaves the defaults untouched.
Task<void> RestIdentityClient::keepRefreshToken(QString uid, QString refreshToken) {
    try {
        co_await m_secrets.write(kRefreshTokenSecretName, refreshToken);
    } catch (...) {
        logLine(QStringLiteral("⚠️ ") + kLogPrefix +
                QStringLiteral("could not keep the sign-in in the keyring; it lasts until quit: ") +
                describeError(std::current_exception()));
        co_return;
    }
    if (!m_user || m_user->uid != uid) {
        // Signed out (or in as someone else) meanwhile: the entry must not outlive that.
        if (!m_user) {
            (void)m_tasks.bind(m_secrets.remove(kRefreshTokenSecretName));
        }
        co_return;
    }
    auto& defaults = UserDefaults::standard();
    defaults.set(kUserIdKey, m_user->uid);
    // A missing e-mail or name is removed, so it is not kept over from an earlier user.
    m_user->email ? defaults.set(kUserEmailKey, *m_user->email) : defaults.remove(kUserEmailKey);
    m_user->displayName ? defaults.set(kUserDisplayNameKey, *m_user->displayName)
                        : defaults.remove(kUserDisplayNameKey);
}

// Every listener is called on each call, even when the user is unchanged. The loop runs over a
// copy: a listener removed during the loop is skipped, and one added during it is not called this
// time.
void RestIdentityClient::setUser(std::optional<IdentityUser> user) {
    m_user = std::move(user);
    const auto listeners = m_listeners;
    for (const auto& [handle, listener] : listeners) {
        if (m_listeners.contains(handle)) {
            listener(m_user);
        }
    }
}

// Cannot fail; it ends the session without a log line.
std::optional<PlatformError> RestIdentityClient::signOut() {
    endSession({});
    return std::nullopt;
}

// Clears things in this order: the shared refresh, the session, the remembered defaults and the
// keyring entry (removed in the background). Listeners are told last, and only if a user was
// signed in.
void RestIdentityClient::endSession(const QString& logReason) {
    if (!logReason.isEmpty()) {
        logLine(QStringLiteral("⚠️ ") + kLogPrefix + logReason);
    }
    m_refresh.reset();
    m_session.reset();
    auto& defaults = UserDefaults::standard();
    defaults.remove(kUserIdKey);
    defaults.remove(kUserEmailKey);
    defaults.remove(kUserDisplayNameKey);
    (void)m_tasks.bind(m_secrets.remove(kRefreshTokenSecretName));
    if (m_user) {
        setUser(std::nullopt);
    }
}

Task<QString> RestIdentityClient::idToken() {
    // Refused as userNotFound when either the user or the session is missing.
    if (!m_user || !m_session) {
        throw PlatformError(kIdentityErrorDomain, IdentityErrorCode::userNotFound,
                            QStringLiteral("No user is signed in."));
    }
    // The cached token is used only until kRefreshMarginSeconds before expiry. A 3600 s token
    // fetched at t = 0 is refreshed from t = 3600 − margin onward.
    if (!m_session->idToken.isEmpty() &&
        Clock::current().now() < m_session->idTokenExpiry - kRefreshMarginSeconds) {
        co_return m_session->idToken;
    }
    // Callers that ask while a refresh runs share it.
    if (!m_refresh || m_refresh->isFinished()) {
        // Bound to the session's scope, so ending the session ends this refresh with it.
        m_refresh = m_session->tasks.bind(refreshIDToken());
    }
    // Copied so that this await holds its own handle even if m_refresh is reset or replaced
    // meanwhile.
    const auto refresh = *m_refresh;
    co_return co_await refresh;
}

void RestIdentityClient::idTokenWasRejected(const QString& token) {
    // Only the token still cached: a refusal of an older one says nothing about it.
    if (!m_session || token.isEmpty() || m_session->idToken != token) {
        return;
    }
    // Clearing the token and zeroing its expiry make the next idToken call refresh; the refresh
    // token is kept.
    m_session->idToken.clear();
    m_session->idTokenExpiry = 0;
    logLine(QStringLiteral("🔑 ") + kLogPrefix +
            QStringLiteral("the ID token was refused; the next one is fetched fresh"));
}

// Trades the session's refresh token at the token URL for a new ID token. A refusal saying the
// sign-in itself is no longer valid ends the session. Any other error, a network error included,
// leaves the session in place for a later attempt.
Task<QString> RestIdentityClient::refreshIDToken() {
    auto body = formEncode({{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                            {QStringLiteral("refresh_token"), m_session->refreshToken}});
    if (m_apiKey.isEmpty()) {
        throw identityError(IdentityErrorCode::invalidAPIKey);
    }
    auto url = *urlWithKey(m_endpoints.tokenURL);
    QByteArray contentType("application/x-www-form-urlencoded");
    const auto response = co_await sendCredentialRequest(m_network, std::move(url), std::move(contentType),
                                                         std::move(body), kRequestTimeoutSeconds, this);
    if (auto error = errorOfResponse(response)) {
        switch (error->code()) {
        case IdentityErrorCode::invalidUserToken:
        case IdentityErrorCode::userTokenExpired:
        case IdentityErrorCode::userDisabled:
        case IdentityErrorCode::userNotFound:
            endSession(QStringLiteral("the service refused the stored sign-in (") +
                       error->localizedDescription() + QStringLiteral("); signed out"));
            break;
        default:
            break;
        }
        throw *error;
    }
    const auto answer = bodyObject(response);
    const auto idToken = nonEmpty(answer.value(QStringLiteral("id_token")));
    if (!idToken) {
        throw identityError(IdentityErrorCode::internalError);
    }
    m_session->idToken = *idToken;
    m_session->idTokenExpiry =
        Clock::current().now() + expiresInSeconds(answer.value(QStringLiteral("expires_in")));
    const auto newRefreshToken = nonEmpty(answer.value(QStringLiteral("refresh_token")));
    // The service may send back a different refresh token. Only then is it replaced, at once in
    // the session and in the background in the keyring.
    if (newRefreshToken && *newRefreshToken != m_session->refreshToken) {
        m_session->refreshToken = *newRefreshToken;
        (void)m_tasks.bind(m_secrets.write(kRefreshTokenSecretName, *newRefreshToken));
    }
    co_return *idToken;
}

} // namespace mirelo
