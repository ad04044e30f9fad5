/*
 * Runs the loopback HTTP server declared in the header. The constructor wires each accepted socket
 * to handleReadyRead, which gathers that socket's bytes, cuts whole requests out of them, records
 * each request, emits requestReceived and writes the scripted answer. m_buffers is keyed by socket
 * and dropped when the socket disconnects. m_responses holds a queue per path, which respond and
 * respondInTurn replace and handleReadyRead takes from. The answer is chosen as the request is
 * parsed, so a path must be scripted before its request arrives.
 */
#include "HttpTestServer.h"

#include <QTcpSocket>

namespace mirelo::testing {

namespace {

// Only 200, 404 and 500 get their usual phrase; any other code, for example 401, goes out as "401
// Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

HttpTestServer::HttpTestServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // Loops until nextPendingConnection returns null, because one newConnection signal can
        // stand for several waiting connections.
        while (auto* socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { handleReadyRead(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                // Drops the socket's half-read bytes so the hash keeps no key for a dead socket;
                // deleteLater defers the delete until control is back in the event loop.
                m_buffers.remove(socket);
                socket->deleteLater();
            });
        }
    });
}

HttpTestServer::~HttpTestServer()
{
    // Connections close as the server goes; they must not call back into a half-destroyed us.
    for (auto* socket : m_server.findChildren<QTcpSocket*>()) {
        socket->disconnect(this);
    }
}

bool HttpTestServer::listen() { return m_server.listen(QHostAddress::LocalHost); }

QString HttpTestServer::baseURL() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

// Stores a one-item queue, which handleReadyRead never shrinks because it only takes from queues
// longer than one.
void HttpTestServer::respond(const QString& path, ScriptedResponse response) { m_responses[path] = {response}; }

void HttpTestServer::respondInTurn(const QString& path, QList<ScriptedResponse> responses)
{
    m_responses[path] = std::move(responses);
}

QList<RecordedRequest> HttpTestServer::requestsFor(const QString& path) const
{
    QList<RecordedRequest> matching;
    for (const auto& request : m_requests) {
        if (request.path == path) {
            matching.append(request);
        }
    }
    return matching;
}

void HttpTestServer::handleReadyRead(QTcpSocket* socket)
{
    // Bytes can arrive split over several readyRead calls or hold several pipelined requests, so
    // they collect per socket and the loop below takes out every complete request present.
    auto& buffer = m_buffers[socket];
    buffer += socket->readAll();
    while (true) {
        const auto headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            return;
        }
        // Splitting on '\n' and trimming each piece also drops the '\r' of each CRLF line.
        const auto lines = buffer.left(headerEnd).split('\n');
        RecordedRequest request;
        const auto requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        const QUrl target(QString::fromUtf8(requestLine.value(1)));
        request.path = target.path();
        request.query = target.query();
        for (const auto& line : lines.mid(1)) {
            const auto colon = line.indexOf(':');
            if (colon > 0) {
                request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
            }
        }
        // Without Content-Length the body counts as empty. Example: headerEnd at 100 with length
        // 20 needs 124 buffered bytes (100 + 4 + 20) before the request is taken; with fewer, the
        // loop returns and waits for more data.
        const auto length = request.headers.value("content-length", "0").toLongLong();
        if (buffer.size() < headerEnd + 4 + length) {
            return;
        }
        request.body = buffer.mid(headerEnd + 4, length);
        buffer.remove(0, headerEnd + 4 + length);
        m_requests.append(request);
        emit requestReceived(request);

        ScriptedResponse response{404, "not found", {}};
        auto it = m_responses.find(request.path);
        if (it != m_responses.end() && !it->isEmpty()) {
            // With a queue of [A, B], the first request takes A and leaves [B]; every later
            // request gets B, which is never taken.
            response = it->size() > 1 ? it->takeFirst() : it->first();
        }
        // Content-Length is always written from the body's size, so the client can find the end of
        // the answer on a connection that stays open.
        QByteArray answer = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) +
                            "\r\nContent-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        for (const auto& header : response.headers) {
            answer += header.first + ": " + header.second + "\r\n";
        }
        answer += "\r\n" + response.body;
        socket->write(answer);
    }
}

} // namespace mirelo::testing
