/*
 * Runs a loopback HTTP server for tests. Each accepted socket passes its bytes to readFrom, which
 * waits until it has a full head and a body as long as Content-Length. It then records the request
 * and remembers that socket as the last one. Unless the scripted response says to wait, it writes
 * the head and body at once. sendHead and sendBodyPiece write only to that last socket, so a test
 * holding the answer calls them after requestReceived.
 */
#include "Clients/LoopbackHttpResponder.h"

namespace mirelo::test {

LoopbackHttpResponder::LoopbackHttpResponder() {
    // No port is given, so the system picks a free one, and url() reads it back.
    m_server.listen(QHostAddress::LocalHost);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                // Only the socket of the last complete request sets the flag, and readFrom clears
                // it when a new request is taken.
                if (socket == m_lastSocket) {
                    m_lastSocketClosed = true;
                }
            });
        }
    });
}

QUrl LoopbackHttpResponder::url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

QByteArray LoopbackHttpResponder::head(int status, const QByteArray& contentType, qsizetype contentLength) {
    return "HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(contentLength) + "\r\nConnection: close\r\n\r\n";
}

void LoopbackHttpResponder::sendHead() {
    if (m_lastSocket) {
        m_lastSocket->write(head(m_response.status, m_response.contentType, m_response.body.size()));
        m_lastSocket->flush();
    }
}

void LoopbackHttpResponder::sendBodyPiece(const QByteArray& bodyPiece) {
    if (m_lastSocket) {
        m_lastSocket->write(bodyPiece);
        m_lastSocket->flush();
    }
}

bool LoopbackHttpResponder::clientClosedConnection() const {
    return m_lastSocketClosed;
}

void LoopbackHttpResponder::readFrom(QTcpSocket* socket) {
    // Each socket has its own buffer, so a request that arrives over several reads is joined
    // before it is parsed.
    QByteArray& buffer = m_buffers[socket];
    buffer.append(socket->readAll());
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return;
    }
    RecordedRequest request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    // For example, 'GET /a HTTP/1.1' gives method 'GET' and path '/a'; value() gives an empty
    // array for a missing field.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0) {
            // Names are lower-cased so the content-length lookup below matches in any case; a
            // repeated header replaces the earlier one.
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
        }
    }
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    // The body must be complete: a head ending at index 40 with Content-Length 5 needs 40 + 4 + 5
    // = 49 buffered bytes.
    if (buffer.size() < headerEnd + 4 + length) {
        return;
    }
    request.body = buffer.mid(headerEnd + 4, length);
    // Clearing drops any bytes past the body along with the request.
    buffer.clear();
    m_requests.append(request);
    m_lastSocket = socket;
    m_lastSocketClosed = false;
    if (m_response.answerAtOnce) {
        sendHead();
        sendBodyPiece(m_response.body);
    }
    emit requestReceived();
}

} // namespace mirelo::test
