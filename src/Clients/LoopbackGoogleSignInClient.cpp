/*
 * Runs a desktop authorization-code sign-in with PKCE. openFlow makes a random verifier and state
 * and starts a loopback listener, and the browser is sent to authorizationURL. The redirect's
 * query resolves a callback awaited in signInThroughBrowser. codeFromRedirect checks that query,
 * exchangeCode posts the code and verifier to the token endpoint, and resultFromTokens reads the
 * tokens. At most one Flow is open, held in m_flow; the listener callback and the timer reach it
 * only through weak pointers, so a flow that has ended is not kept alive by them. handleURL routes
 * redirects that arrive as URLs to the same listener.
 */
#include "Clients/LoopbackGoogleSignInClient.h"

#include "Clients/LoopbackRedirectListener.h"
#include "Platform/IdentityClient.h"
#include "Support/BoundedText.h"
#include "Support/Clock.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrlQuery>

namespace mirelo {

namespace {

// Uses the URL-safe alphabet without padding: 32 bytes give 43 characters and 24 bytes give 32.
QString base64url(const QByteArray& bytes) {
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Each byte comes from the system generator; bounded(256) yields values 0 to 255.
QByteArray randomBytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    auto* generator = QRandomGenerator::system();
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator->bounded(256));
    }
    return bytes;
}

PlatformError ownError(int code, const QString& description) {
    return PlatformError(kGoogleSignInErrorDomain, code, description);
}

// The identity service's own cancelled error, so refused consent, sign-out and a replaced flow all
// look alike to callers.
PlatformError cancelledError() {
    return PlatformError(kIdentityErrorDomain, IdentityErrorCode::webContextCancelled,
                         QStringLiteral("The interaction was cancelled by the user."));
}

} // namespace

// One sign-in, from the browser's opening until its tokens are in. Owned by the client while
// it is open and by the task running it; the listener and the timer hold it weakly.
struct LoopbackGoogleSignInClient::Flow {
    // Random value that the redirect must echo; the listener ignores answers that do not carry it.
    QString state;
    // Leaves the program only with the code exchange; the authorization URL carries only its
    // SHA-256 hash.
    QString verifier;
    QUrl redirectURI;
    std::unique_ptr<LoopbackRedirectListener> listener;
    // Set when the wait begins. It is resolved by the listener's answer, or failed by the time-out
    // or close().
    std::optional<Resolver<QUrlQuery>> redirect;
    TimerHandle timeout;
    // Kept so that close() can cancel a token request that is still in flight.
    Task<CredentialResponse> exchange;
    // Ended by a sign-out, a second flow, the time-out or the client's end.
    bool closed = false;

    // Stops listening; the wait for the redirect, if still on, ends with `error`.
    void stopWaiting(const std::optional<PlatformError>& error) {
        // Cancelling the timer first keeps a pending time-out from firing on a flow that is
        // already stopped.
        timeout.cancel();
        listener.reset();
        // A redirect that has already settled is left alone, so a close after the code arrived
        // fails nothing twice.
        if (error && redirect && !redirect->isSettled()) {
            redirect->fail(*error);
        }
    }
    void close() {
        // Set before anything is cancelled, so signInThroughBrowser's catch can tell a closed flow
        // from another cancellation.
        closed = true;
        stopWaiting(cancelledError());
        exchange.cancel();
    }
};

LoopbackGoogleSignInClient::LoopbackGoogleSignInClient(HttpClient& network, Endpoints endpoints,
                                                       OpenBrowser openBrowser, QObject* parent)
    : QObject(parent)
    , m_network(network)
    , m_endpoints(std::move(endpoints))
    , m_openBrowser(std::move(openBrowser)) {}

LoopbackGoogleSignInClient::~LoopbackGoogleSignInClient() {
    endOpenFlow();
}

void LoopbackGoogleSignInClient::setConfiguration(const QString& clientID) {
    m_clientID = clientID;
}

void LoopbackGoogleSignInClient::signOut() {
    // Nothing of a finished sign-in is kept; only a flow still open is ended.
    endOpenFlow();
}

void LoopbackGoogleSignInClient::endOpenFlow() {
    // m_flow is cleared before close() runs, so anything close() sets off already sees no open
    // flow.
    if (auto flow = std::exchange(m_flow, nullptr)) {
        flow->close();
    }
}

QUrl LoopbackGoogleSignInClient::redirectURI() const {
    // Also empty while the code is exchanged, because the listener is gone by then.
    return m_flow && m_flow->listener ? m_flow->listener->redirectURI() : QUrl();
}

Task<std::optional<GoogleSignInResult>> LoopbackGoogleSignInClient::signIn(QWindow*) {
    // Binding to m_tasks ties the sign-in to the client's lifetime.
    return m_tasks.bind(signInThroughBrowser());
}

Task<std::optional<GoogleSignInResult>> LoopbackGoogleSignInClient::signInThroughBrowser() {
    // Checked before any flow opens, so no port is listened on without a client id.
    if (m_clientID.isEmpty()) {
        throw ownError(GoogleSignInErrorCode::notConfigured,
                       QStringLiteral("Google Sign-In has no client id configured."));
    }
    // A second sign-in ends the first one, whose waiter fails with the cancelled error.
    endOpenFlow();
    const auto flow = openFlow();
    m_flow = flow;
    // The first callable keeps the resolver and starts the time-out; the second stops the listener
    // and the timer without failing the wait.
    auto waitForRedirect = awaitCallback<QUrlQuery>(
        [flow](Resolver<QUrlQuery> resolver) {
            flow->redirect = resolver;
            flow->timeout =
                Clock::current().schedule(kFlowTimeoutSeconds, [weak = std::weak_ptr<Flow>(flow)] {
                    if (auto flow = weak.lock()) {
                        flow->stopWaiting(ownError(GoogleSignInErrorCode::timedOut,
                                                   QStringLiteral("Google sign-in timed out.")));
                    }
                });
        },
        [flow] { flow->stopWaiting(std::nullopt); });
    // If no browser can be started, the flow just opened is ended, releasing its port, before the
    // error is thrown.
    if (!m_openBrowser(authorizationURL(*flow))) {
        endOpenFlow();
        throw ownError(GoogleSignInErrorCode::unknown, QStringLiteral("Could not open the web browser."));
    }

    // The flow stays open, and signOut() can end it, until the tokens are in.
    const auto forgetFlow = [this, &flow] {
        if (m_flow == flow) {
            m_flow.reset();
        }
    };
    CredentialResponse response;
    try {
        const auto answer = co_await waitForRedirect;
        const auto code = codeFromRedirect(answer);
        // Stored in the flow so that close() can cancel the exchange.
        flow->exchange = exchangeCode(code, *flow);
        response = co_await flow->exchange;
    } catch (const CancellationError&) {
        forgetFlow();
        // A flow closed by signOut, a second sign-in or the client's end reports the cancelled
        // error; any other cancellation propagates unchanged.
        if (flow->closed) {
            throw cancelledError();
        }
        throw;
    } catch (...) {
        forgetFlow();
        throw;
    }
    forgetFlow();
    // Errors from resultFromTokens reach the caller only after the flow has been forgotten.
    co_return resultFromTokens(response);
}

std::shared_ptr<LoopbackGoogleSignInClient::Flow> LoopbackGoogleSignInClient::openFlow() {
    auto flow = std::make_shared<Flow>();
    flow->verifier = base64url(randomBytes(32));
    flow->state = base64url(randomBytes(24));
    // Holds the flow weakly. The first matching answer cancels the time-out and resolves the wait;
    // before a resolver exists, an answer is ignored.
    auto onRedirect = [weak = std::weak_ptr<Flow>(flow)](const QUrlQuery& query) {
        if (auto flow = weak.lock(); flow && flow->redirect) {
            flow->timeout.cancel();
            flow->redirect->resolve(query);
        }
    };
    flow->listener = std::make_unique<LoopbackRedirectListener>(flow->state, std::move(onRedirect));
    // When listening fails, the flow is thrown away before it is stored, so no open flow remains.
    if (!flow->listener->listen()) {
        throw ownError(GoogleSignInErrorCode::unknown,
                       QStringLiteral("Could not listen on the loopback interface for Google's answer."));
    }
    // Copied so that the address outlives the listener; the token exchange repeats it after the
    // listener is gone.
    flow->redirectURI = flow->listener->redirectURI();
    return flow;
}

QUrl LoopbackGoogleSignInClient::authorizationURL(const Flow& flow) const {
    QUrl authorization(m_endpoints.authorizationURL);
    QUrlQuery parameters;
    // The challenge is the base64url form of the SHA-256 of the verifier's bytes: a 32-byte hash
    // gives 43 characters.
    const auto challenge =
        base64url(QCryptographicHash::hash(flow.verifier.toLatin1(), QCryptographicHash::Sha256));
    parameters.setQueryItems({{QStringLiteral("client_id"), m_clientID},
                              {QStringLiteral("redirect_uri"), flow.redirectURI.toString()},
                              {QStringLiteral("response_type"), QStringLiteral("code")},
                              {QStringLiteral("scope"), QStringLiteral("openid email profile")},
                              {QStringLiteral("code_challenge"), challenge},
                              {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
                              {QStringLiteral("state"), flow.state}});
    authorization.setQuery(parameters);
    return authorization;
}

QString LoopbackGoogleSignInClient::codeFromRedirect(const QUrlQuery& answer) {
    if (answer.hasQueryItem(QStringLiteral("error"))) {
        // Refused consent counts as a cancellation. Any other error code is quoted, cut to at most
        // 64 characters, in an invalidResponse error.
        if (answer.queryItemValue(QStringLiteral("error")) == QLatin1String("access_denied")) {
            throw cancelledError();
        }
        throw ownError(GoogleSignInErrorCode::invalidResponse,
                       QStringLiteral("Google refused the sign-in (%1).")
                           .arg(boundedText(answer.queryItemValue(QStringLiteral("error")), 64)));
    }
    // Fully decoded here, because formEncode percent-encodes it again for the token request.
    auto code = answer.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (code.isEmpty()) {
        throw ownError(GoogleSignInErrorCode::invalidResponse,
                       QStringLiteral("Google's answer carried no code."));
    }
    return code;
}

Task<CredentialResponse> LoopbackGoogleSignInClient::exchangeCode(const QString& code, const Flow& flow) {
    auto body = formEncode({{QStringLiteral("code"), code},
                            {QStringLiteral("client_id"), m_clientID},
                            {QStringLiteral("client_secret"), m_endpoints.clientSecret},
                            {QStringLiteral("redirect_uri"), flow.redirectURI.toString()},
                            {QStringLiteral("code_verifier"), flow.verifier},
                            {QStringLiteral("grant_type"), QStringLiteral("authorization_code")}});
    // The client is the request's owner, so the request ends when the client goes.
    return sendCredentialRequest(m_network, QUrl(m_endpoints.tokenURL), "application/x-www-form-urlencoded",
                                 std::move(body), kTokenRequestTimeoutSeconds, this);
}

GoogleSignInResult LoopbackGoogleSignInClient::resultFromTokens(const CredentialResponse& response) {
    if (!response.answered) {
        throw ownError(GoogleSignInErrorCode::tokenExchangeFailed,
                       QStringLiteral("Could not reach Google to finish signing in."));
    }
    // Only 200 is accepted: a 400 yields "Google refused to finish the sign-in (400)."
    if (response.status != 200) {
        throw ownError(GoogleSignInErrorCode::tokenExchangeFailed,
                       QStringLiteral("Google refused to finish the sign-in (%1).").arg(response.status));
    }
    // A body that is not a JSON object yields an empty object, which then fails on the missing
    // access token.
    const auto tokens = QJsonDocument::fromJson(response.body).object();
    GoogleSignInResult result;
    result.accessToken = tokens.value(QStringLiteral("access_token")).toString();
    if (result.accessToken.isEmpty()) {
        throw ownError(GoogleSignInErrorCode::invalidResponse,
                       QStringLiteral("Google's answer carried no access token."));
    }
    // The ID token is optional: it stays unset when absent or empty.
    if (const auto idToken = tokens.value(QStringLiteral("id_token")).toString(); !idToken.isEmpty()) {
        result.idToken = idToken;
    }
    return result;
}

bool LoopbackGoogleSignInClient::handleURL(const QUrl& url) {
    // Takes only http URLs whose host and port match the open listener's address and whose path is
    // "/"; every other URL is declined with false.
    if (!m_flow || !m_flow->listener || url.scheme() != QLatin1String("http") ||
        url.host() != m_flow->redirectURI.host() || url.port() != m_flow->redirectURI.port() ||
        url.path() != QLatin1String("/")) {
        return false;
    }
    // The flow may end inside: the listener is asked through a flow held here.
    const auto flow = m_flow;
    // False when the query's state does not match or the listener has stopped listening.
    return flow->listener->offer(QUrlQuery(url));
}

} // namespace mirelo
