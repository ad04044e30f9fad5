/*
 * Runs Google's authorization-code sign-in with PKCE through the user's browser and a one-shot
 * HTTP listener on 127.0.0.1. signIn() builds a Flow holding a random state and verifier, a
 * listener on a free port and the resolver of the wait for the redirect. It then opens the browser
 * on the authorization URL and waits for the redirect, which may come from the listener or from
 * handleURL(), or for the timeout or a cancel. After checking the answer it trades the code for
 * tokens at the token endpoint. Only one flow is open at a time, in m_flow, and endOpenFlow()
 * fails its wait as a cancellation.
 */
#include "Platform/Linux/LoopbackGoogleSignInClient.h"

#include "Platform/IdentityClient.h"
#include "Platform/Linux/CredentialRequest.h"
#include "Support/Clock.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

namespace mirelo {

namespace {

// Limits how much a connection may send before the blank line that ends its request head; past
// this the socket is aborted.
constexpr qsizetype kMaxRequestHeadBytes = 16 * 1024;

// Unpadded base64url, used for the state, the verifier and the challenge; for example, 32 bytes
// give 43 characters and 24 bytes give 32.
QString base64url(const QByteArray& bytes) {
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Each byte is one draw of bounded(256) from the system generator, so every value 0 to 255 can
// occur.
QByteArray randomBytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    auto* generator = QRandomGenerator::system();
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator->bounded(256));
    }
    return bytes;
}

// Errors of this client's own domain, as opposed to the identity domain used for cancellation.
PlatformError ownError(int code, const QString& description) {
    return PlatformError(kGoogleSignInErrorDomain, code, description);
}

// A user's refusal, the flow's timeout and a flow ended by signOut(), destruction or a new
// signIn() all surface as this same error.
PlatformError cancelledError() {
    return PlatformError(kIdentityErrorDomain, IdentityErrorCode::webContextCancelled,
                         QStringLiteral("The interaction was cancelled by the user."));
}

// Builds a complete HTTP/1.1 response; any status other than 200 gets the reason "Not Found".
// Content-Length counts the UTF-8 bytes, and the message is HTML-escaped before it is inserted.
QByteArray page(int status, const QString& message) {
    const auto html =
        (QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>Mirelo</title>"
                        "</head><body style=\"font-family:sans-serif\"><p>") +
         message.toHtmlEscaped() + QStringLiteral("</p></body></html>"))
            .toUtf8();
    return "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Not Found") +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
           "Content-Length: " +
           QByteArray::number(html.size()) + "\r\n\r\n" + html;
}

} // namespace

// The state of one sign-in, shared by signIn() and m_flow. The listener and timer callbacks hold
// it only weakly, so they do nothing once it is gone.
struct LoopbackGoogleSignInClient::Flow {
    QString state;
    QString verifier;
    QUrl redirectURI;
    std::unique_ptr<QTcpServer> listener;
    std::optional<Resolver<QUrlQuery>> redirect;
    TimerHandle timeout;

    // Ends the wait for the redirect; the first end wins.
    void finish(const std::function<void(const Resolver<QUrlQuery>&)>& settle) {
        timeout.cancel();
        if (listener) {
            listener->close();
        }
        // `redirect` is empty until the wait has started, and a resolver that is already settled
        // is left alone, so a late timeout or connection cannot override the first result.
        if (redirect && !redirect->isSettled()) {
            settle(*redirect);
        }
    }
};

LoopbackGoogleSignInClient::LoopbackGoogleSignInClient(Endpoints endpoints, OpenBrowser openBrowser,
                                                       QObject* parent)
    : QObject(parent)
    , m_endpoints(std::move(endpoints))
    , m_openBrowser(std::move(openBrowser)) {}

// Fails a pending sign-in with the cancellation error; signIn() sees through `self` that the
// client is gone.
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

// m_flow is cleared before settling, so redirectURI() and handleURL() no longer see this flow, and
// signIn()'s catch finds m_flow no longer equal to it.
void LoopbackGoogleSignInClient::endOpenFlow() {
    if (auto flow = std::exchange(m_flow, nullptr)) {
        flow->finish([](const Resolver<QUrlQuery>& resolver) { resolver.fail(cancelledError()); });
    }
}

// An empty URL means no flow is open.
QUrl LoopbackGoogleSignInClient::redirectURI() const {
    return m_flow ? m_flow->redirectURI : QUrl();
}

Task<std::optional<GoogleSignInResult>> LoopbackGoogleSignInClient::signIn(QWindow*) {
    // Checked before any listener is opened or any flow is replaced.
    if (m_clientID.isEmpty()) {
        throw ownError(GoogleSignInErrorCode::notConfigured,
                       QStringLiteral("Google Sign-In has no client id configured."));
    }
    // A sign-in already open is cancelled first; its waiter gets the cancellation error.
    endOpenFlow();

    auto flow = std::make_shared<Flow>();
    // 32 bytes give a 43-character verifier, the shortest length PKCE allows; the state comes from
    // 24 bytes.
    flow->verifier = base64url(randomBytes(32));
    flow->state = base64url(randomBytes(24));
    flow->listener = std::make_unique<QTcpServer>();
    // Port 0 lets the system choose a free port, which serverPort() then reports for the redirect
    // URI.
    if (!flow->listener->listen(QHostAddress::LocalHost, 0)) {
        throw ownError(GoogleSignInErrorCode::unknown,
                       QStringLiteral("Could not listen on the loopback interface for Google's answer."));
    }
    flow->redirectURI = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(flow->listener->serverPort()));
    m_flow = flow;

    const std::weak_ptr<Flow> weakFlow = flow;
    // The connection's context is the listener, so the handler goes away together with it.
    QObject::connect(flow->listener.get(), &QTcpServer::newConnection, flow->listener.get(), [weakFlow] {
        const auto flow = weakFlow.lock();
        if (!flow) {
            return;
        }
        // Each signal drains every pending connection, since several may be queued at once.
        while (auto* socket = flow->listener->nextPendingConnection()) {
            // The socket outlives the flow long enough to send its page; it goes when closed.
            socket->setParent(nullptr);
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, weakFlow] {
                // A request may arrive in pieces, so the bytes are gathered in a dynamic property
                // of the socket until the blank line after the head arrives.
                auto head = socket->property("head").toByteArray() + socket->readAll();
                socket->setProperty("head", head);
                if (!head.contains("\r\n\r\n")) {
                    // The limit applies only while the head is still incomplete.
                    if (head.size() > kMaxRequestHeadBytes) {
                        socket->abort();
                    }
                    return;
                }
                // The request line splits into method, target and version.
                const auto requestLine = head.left(head.indexOf("\r\n")).split(' ');
                const auto flow = weakFlow.lock();
                // Only a GET of path "/" counts, and only while the flow is alive. Anything else,
                // such as a favicon request, gets a 404 and leaves the flow waiting.
                const bool isRedirect =
                    flow && requestLine.size() == 3 && requestLine[0] == "GET" &&
                    QUrl(QString::fromLatin1(requestLine[1])).path() == QLatin1String("/");
                if (!isRedirect) {
                    socket->write(page(404, QStringLiteral("Not found.")));
                    socket->disconnectFromHost();
                    return;
                }
                const QUrlQuery query(QUrl(QString::fromLatin1(requestLine[1])));
                // This only chooses the page's text. The query is handed on either way, so an
                // error answer also ends the wait, and signIn() judges the state, error and code.
                const bool looksRight = query.hasQueryItem(QStringLiteral("code")) &&
                                        query.queryItemValue(QStringLiteral("state")) == flow->state;
                socket->write(page(200, looksRight
                                            ? QStringLiteral("Signed in. You can close this tab and go back "
                                                             "to Mirelo.")
                                            : QStringLiteral("The sign-in did not finish. Go back to Mirelo "
                                                             "to try again.")));
                socket->disconnectFromHost();
                // finish() closes the listener, so later connections are refused. `query` is
                // captured by reference, which works because the settle callback runs within
                // finish().
                flow->finish([&query](const Resolver<QUrlQuery>& resolver) { resolver.resolve(query); });
            });
        }
    });

    QUrl authorization(m_endpoints.authorizationURL);
    QUrlQuery parameters;
    // The S256 challenge is the unpadded base64url of the SHA-256 of the verifier's ASCII bytes.
    const auto challenge =
        base64url(QCryptographicHash::hash(flow->verifier.toLatin1(), QCryptographicHash::Sha256));
    parameters.setQueryItems({{QStringLiteral("client_id"), m_clientID},
                              {QStringLiteral("redirect_uri"), flow->redirectURI.toString()},
                              {QStringLiteral("response_type"), QStringLiteral("code")},
                              {QStringLiteral("scope"), QStringLiteral("openid email profile")},
                              {QStringLiteral("code_challenge"), challenge},
                              {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
                              {QStringLiteral("state"), flow->state}});
    authorization.setQuery(parameters);

    // When the wait starts, its resolver is stored and the timeout is armed; the timeout fails the
    // wait as a cancellation. The cancel callback ends the flow without settling the wait.
    auto waitForRedirect = awaitCallback<QUrlQuery>(
        [flow](Resolver<QUrlQuery> resolver) {
            flow->redirect = resolver;
            flow->timeout =
                Clock::current().schedule(kFlowTimeoutSeconds, [weak = std::weak_ptr<Flow>(flow)] {
                    if (auto flow = weak.lock()) {
                        flow->finish(
                            [](const Resolver<QUrlQuery>& resolver) { resolver.fail(cancelledError()); });
                    }
                });
        },
        [flow] { flow->finish([](const Resolver<QUrlQuery>&) {}); });
    // If the browser cannot be opened, the flow is ended and the wait is never awaited.
    if (!m_openBrowser(authorization)) {
        endOpenFlow();
        throw ownError(GoogleSignInErrorCode::unknown, QStringLiteral("Could not open the web browser."));
    }

    // Detects the client being destroyed while signIn() is suspended.
    QPointer<LoopbackGoogleSignInClient> self(this);
    QUrlQuery answer;
    try {
        answer = co_await waitForRedirect;
    } catch (...) {
        // m_flow is cleared only if it still holds this flow, because a newer signIn() may already
        // have replaced it.
        if (self && m_flow == flow) {
            m_flow.reset();
        }
        throw;
    }
    if (!self) {
        throw CancellationError();
    }
    if (m_flow == flow) {
        m_flow.reset();
    }
    // The redirect may have come through handleURL() unchecked, so only the state ties the answer
    // to this flow.
    if (answer.queryItemValue(QStringLiteral("state")) != flow->state) {
        throw ownError(GoogleSignInErrorCode::invalidResponse,
                       QStringLiteral("Google's answer did not belong to this sign-in."));
    }
    // access_denied means the user declined and maps to the cancellation error. Any other error
    // code is quoted, cut to 64 characters.
    if (answer.hasQueryItem(QStringLiteral("error"))) {
        if (answer.queryItemValue(QStringLiteral("error")) == QLatin1String("access_denied")) {
            throw cancelledError();
        }
        throw ownError(GoogleSignInErrorCode::invalidResponse,
                       QStringLiteral("Google refused the sign-in (%1).")
                           .arg(answer.queryItemValue(QStringLiteral("error")).left(64)));
    }
    // Percent-escapes in the code are undone here, because formEncode encodes the body again.
    const auto code = answer.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (code.isEmpty()) {
        throw ownError(GoogleSignInErrorCode::invalidResponse,
                       QStringLiteral("Google's answer carried no code."));
    }

    // The verifier lets the token endpoint match this exchange against the challenge sent earlier.
    const auto body = formEncode({{QStringLiteral("code"), code},
                                  {QStringLiteral("client_id"), m_clientID},
                                  {QStringLiteral("client_secret"), m_endpoints.clientSecret},
                                  {QStringLiteral("redirect_uri"), flow->redirectURI.toString()},
                                  {QStringLiteral("code_verifier"), flow->verifier},
                                  {QStringLiteral("grant_type"), QStringLiteral("authorization_code")}});
    const auto response = co_await sendCredentialRequest(m_network, QUrl(m_endpoints.tokenURL),
                                                         "application/x-www-form-urlencoded", body,
                                                         kTokenRequestTimeoutSeconds);
    // The client may have been destroyed during the network request, just as it may during the
    // redirect wait.
    if (!self) {
        throw CancellationError();
    }
    // `answered` false means no HTTP response arrived at all, as opposed to a refusal carrying a
    // status.
    if (!response.answered) {
        throw ownError(GoogleSignInErrorCode::tokenExchangeFailed,
                       QStringLiteral("Could not reach Google to finish signing in."));
    }
    const auto tokens = QJsonDocument::fromJson(response.body).object();
    if (response.status != 200) {
        throw ownError(GoogleSignInErrorCode::tokenExchangeFailed,
                       QStringLiteral("Google refused to finish the sign-in (%1).").arg(response.status));
    }
    const auto accessToken = tokens.value(QStringLiteral("access_token")).toString();
    if (accessToken.isEmpty()) {
        throw ownError(GoogleSignInErrorCode::invalidResponse,
                       QStringLiteral("Google's answer carried no access token."));
    }
    GoogleSignInResult result;
    result.accessToken = accessToken;
    // The ID token is optional; it is set only when present and non-empty.
    if (const auto idToken = tokens.value(QStringLiteral("id_token")).toString(); !idToken.isEmpty()) {
        result.idToken = idToken;
    }
    co_return result;
}

// Accepts the redirect when it is delivered as a URL instead of through the listener. The URL must
// match the open flow's scheme, host, port and path "/", and any query passes, because signIn()
// checks it. Returns false when no flow is open.
bool LoopbackGoogleSignInClient::handleURL(const QUrl& url) {
    if (!m_flow || url.scheme() != QLatin1String("http") || url.host() != m_flow->redirectURI.host() ||
        url.port() != m_flow->redirectURI.port() || url.path() != QLatin1String("/")) {
        return false;
    }
    const QUrlQuery query(url);
    // The local copy keeps the flow alive through finish() even if settling clears m_flow.
    auto flow = m_flow;
    flow->finish([&query](const Resolver<QUrlQuery>& resolver) { resolver.resolve(query); });
    return true;
}

} // namespace mirelo
