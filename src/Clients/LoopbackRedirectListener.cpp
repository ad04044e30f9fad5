/*
 * Serves a single HTTP request on a loopback port to catch an authorization redirect. Connections
 * are taken one at a time and capped at kMaxConnections, with the least recently active one
 * dropped to make room. Each connection gets a deadline and a bounded request head. A GET to "/"
 * whose state matches gets a small HTML page and ends listening through finish(), which drops
 * every connection and calls the handler once. offer() reaches the same ending for redirects that
 * arrive another way. m_connections and m_byActivity change together.
 */
#include "Clients/LoopbackRedirectListener.h"

#include <QTcpSocket>

namespace mirelo {

namespace {

// Only the statuses respond is given; any other status falls under "Not Found".
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    default:
        return "Not Found";
    }
}

// The message is HTML-escaped. An exact Content-Length with Connection: close marks where the page
// ends, and no-store keeps browsers from caching it.
QByteArray page(int status, const QString& message) {
    const auto html =
        (QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>Mirelo</title>"
                        "</head><body style=\"font-family:sans-serif\"><p>") +
         message.toHtmlEscaped() + QStringLiteral("</p></body></html>"))
            .toUtf8();
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
           "Content-Length: " +
           QByteArray::number(html.size()) + "\r\n\r\n" + html;
}

} // namespace

// head gathers bytes until the blank line, deadline drops a connection that lingers, and activity
// is its place in m_byActivity, so it can be moved or removed without a search.
struct LoopbackRedirectListener::Connection {
    QByteArray head;
    TimerHandle deadline;
    std::list<QTcpSocket*>::iterator activity;
};

LoopbackRedirectListener::LoopbackRedirectListener(QString state, RedirectHandler onRedirect, QObject* parent)
    : QObject(parent)
    , m_state(std::move(state))
    , m_onRedirect(std::move(onRedirect)) {
    // Qt accepts ahead of us only one connection at a time, so the bounds below hold for the
    // descriptors too.
    m_server.setMaxPendingConnections(1);
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackRedirectListener::acceptConnections);
}

LoopbackRedirectListener::~LoopbackRedirectListener() {
    m_server.close();
    // Each drop removes the first entry, so this loop ends.
    while (!m_connections.empty()) {
        dropConnection(m_connections.begin()->first);
    }
}

bool LoopbackRedirectListener::listen() {
    // Port 0 lets the system pick a free port, which redirectURI reads back.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl LoopbackRedirectListener::redirectURI() const {
    // Empty when not listening, as after finish() has closed the server.
    return isListening() ? QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort())) : QUrl();
}

bool LoopbackRedirectListener::offer(const QUrlQuery& query) {
    // The same state check as the HTTP path, so no other answer can end the flow.
    if (!isListening() || !isExpected(query)) {
        return false;
    }
    finish(query);
    return true;
}

void LoopbackRedirectListener::acceptConnections() {
    while (auto* socket = m_server.nextPendingConnection()) {
        // At the cap, the connection that has been quiet longest makes room for the new one.
        if (m_connections.size() >= static_cast<size_t>(kMaxConnections)) {
            dropQuietestConnection();
        }
        socket->setParent(this);
        // Nothing is kept past the head's bound, here or in the socket.
        socket->setReadBufferSize(kMaxRequestHeadBytes + 1);
        auto connection = std::make_unique<Connection>();
        connection->deadline =
            Clock::current().schedule(kConnectionSeconds, [this, socket] { dropConnection(socket); });
        // New connections go to the back, so the front is always the quietest connection.
        connection->activity = m_byActivity.insert(m_byActivity.end(), socket);
        m_connections.emplace(socket, std::move(connection));
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { dropConnection(socket); });
    }
}

void LoopbackRedirectListener::readRequest(QTcpSocket* socket) {
    const auto found = m_connections.find(socket);
    if (found == m_connections.end()) {
        return;
    }
    auto& connection = *found->second;
    // Any read moves the connection to the back of the activity list.
    m_byActivity.splice(m_byActivity.end(), m_byActivity, connection.activity);
    auto& head = connection.head;
    head += socket->readAll();
    const auto end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        // A head still missing its blank line once it holds more than kMaxRequestHeadBytes is
        // dropped rather than grown further.
        if (head.size() > kMaxRequestHeadBytes) {
            dropConnection(socket);
        }
        return;
    }
    // Bytes after the blank line are ignored; only the request line is used.
    answerRequest(socket, head.left(end));
}

void LoopbackRedirectListener::answerRequest(QTcpSocket* socket, const QByteArray& head) {
    const auto lineEnd = head.indexOf("\r\n");
    const auto requestLine = (lineEnd < 0 ? head : head.left(lineEnd)).split(' ');
    // The request line must have exactly three space-separated parts, as in "GET /?state=…&code=…
    // HTTP/1.1".
    const QUrl target = requestLine.size() == 3 ? QUrl(QString::fromLatin1(requestLine[1])) : QUrl();
    if (requestLine.size() != 3 || requestLine[0] != "GET" || target.path() != QLatin1String("/")) {
        respond(socket, 404, QStringLiteral("Not found."));
        return;
    }
    const QUrlQuery query(target);
    // An answer whose state does not match gets 400, and listening goes on.
    if (!isExpected(query)) {
        respond(socket, 400,
                QStringLiteral("This answer does not belong to the sign-in Mirelo is waiting for."));
        return;
    }
    // A matching answer without a code, such as an error redirect, still ends the flow; only the
    // page's wording differs.
    respond(socket, 200,
            query.hasQueryItem(QStringLiteral("code"))
                ? QStringLiteral("Signed in. You can close this tab and go back to Mirelo.")
                : QStringLiteral("The sign-in did not finish. Go back to Mirelo to try again."));
    finish(query);
}

void LoopbackRedirectListener::respond(QTcpSocket* socket, int status, const QString& message) {
    // The answered connection leaves the count and closes itself once its page is out, or
    // after the same grace as any connection when the peer does not take it.
    m_byActivity.erase(m_connections.at(socket)->activity);
    m_connections.erase(socket);
    disconnect(socket, nullptr, this, nullptr);
    // Unparented so that destroying the listener does not delete a socket that is still sending
    // its page.
    socket->setParent(nullptr);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    Clock::current().runAfter(kConnectionSeconds, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->write(page(status, message));
    socket->disconnectFromHost();
}

void LoopbackRedirectListener::dropConnection(QTcpSocket* socket) {
    const auto found = m_connections.find(socket);
    if (found == m_connections.end()) {
        return;
    }
    m_byActivity.erase(found->second->activity);
    m_connections.erase(found);
    disconnect(socket, nullptr, this, nullptr);
    // abort() closes the connection at once. deleteLater is used because this can run from the
    // socket's own disconnected signal.
    socket->abort();
    socket->deleteLater();
}

void LoopbackRedirectListener::dropQuietestConnection() {
    if (!m_byActivity.empty()) {
        dropConnection(m_byActivity.front());
    }
}

bool LoopbackRedirectListener::isExpected(const QUrlQuery& query) const {
    // An empty state matches nothing, so a listener without one never accepts an answer.
    return !m_state.isEmpty() && query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) == m_state;
}

void LoopbackRedirectListener::finish(const QUrlQuery& query) {
    // The server is closed and every connection dropped before the handler runs, so no second
    // answer can come in.
    m_server.close();
    while (!m_connections.empty()) {
        dropConnection(m_connections.begin()->first);
    }
    // The handler may destroy this listener: nothing of it is touched afterwards.
    const auto onRedirect = std::move(m_onRedirect);
    // A moved-from std::function is left in an unspecified state; assigning nullptr makes any
    // later finish() call do nothing.
    m_onRedirect = nullptr;
    if (onRedirect) {
        onRedirect(query);
    }
}

} // namespace mirelo
