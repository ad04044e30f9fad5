/*
 * Implements the proxy's per-client relay. The server's pending-connection handler wraps each
 * accepted socket in a Connection, which the proxy parents and which deletes itself when its
 * client disconnects. Connection::readClient() cuts the client's byte stream into request heads
 * and bodies and either opens a CONNECT tunnel or rewrites an absolute-form request for its
 * upstream socket. The upstream socket is replaced whenever a request names a different authority,
 * and whatever it reads goes straight back to the client.
 */
#include "fakes/FakeForwardProxy.h"

#include <QPointer>
#include <QTcpSocket>
#include <QUrl>

namespace mirelo::fakes {

// One client connection: requests are passed on as they arrive, head first and then the body
// as far as Content-Length reaches; whatever the server sends back is written to the client.
class FakeForwardProxy::Connection : public QObject {
public:
    // Parented to the proxy, so a Connection that is still open is destroyed with the proxy.
    Connection(FakeForwardProxy& proxy, QTcpSocket* client)
        : QObject(&proxy)
        , m_proxy(proxy)
        , m_client(client) {
        // The connection takes ownership of the client socket, so deleting the connection also
        // frees the socket.
        client->setParent(this);
        // Relayed pieces go on at once, as through a real proxy (no Nagle wait on the delayed ACK).
        client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(client, &QTcpSocket::readyRead, this, &Connection::readClient);
        // Aborting upstream first drops a half-sent request instead of letting it finish after the
        // client is gone.
        connect(client, &QTcpSocket::disconnected, this, [this] {
            if (m_upstream) {
                m_upstream->abort();
            }
            deleteLater();
        });
    }

private:
    // Works through the buffer as a small state machine: tunnel bytes pass through raw, then any
    // remaining body bytes, then the next head. A head split across reads waits in m_buffer until
    // its blank line arrives.
    void readClient() {
        m_buffer += m_client->readAll();
        while (!m_buffer.isEmpty()) {
            if (m_tunnel) {
                m_upstream->write(m_buffer);
                m_buffer.clear();
                return;
            }
            // Example: with Content-Length 10 and 4 body bytes buffered, 4 go upstream and 6 stay
            // owed; the next read supplies the rest before any new head is parsed.
            if (m_bodyLeft > 0) {
                const QByteArray piece = m_buffer.left(m_bodyLeft);
                m_upstream->write(piece);
                m_buffer.remove(0, piece.size());
                m_bodyLeft -= piece.size();
                continue;
            }
            // Reached only after the previous request's body has been fully forwarded, so any
            // further bytes from the client end the connection unforwarded.
            if (m_proxy.m_oneRequestPerConnection && m_requestCount > 0) {
                m_client->abort();
                return;
            }
            const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
            if (headEnd < 0) {
                return;
            }
            // Header lines are split on '\n' alone; the trailing '\r' of each is removed by
            // trimmed() later.
            QByteArrayList lines = m_buffer.left(headEnd).split('\n');
            m_buffer.remove(0, headEnd + 4);
            const QByteArray requestLine = lines.takeFirst().trimmed();
            ++m_requestCount;
            // Recorded before the line is checked, so a malformed request line still shows up in
            // requestLines().
            m_proxy.m_requestLines.append(requestLine);
            const QByteArrayList parts = requestLine.split(' ');
            if (parts.size() != 3) {
                m_client->abort();
                return;
            }
            // Bytes already buffered after the CONNECT head go on through the next loop pass into
            // the tunnel branch, waiting in the new upstream socket's buffer.
            if (parts[0] == "CONNECT") {
                openTunnel(parts[1]);
                continue;
            }
            forward(parts[0], QUrl::fromEncoded(parts[1]), parts[2], lines);
        }
    }

    void openTunnel(const QByteArray& authority) {
        m_tunnel = true;
        const qsizetype colon = authority.lastIndexOf(':');
        connectUpstream(QString::fromLatin1(authority.left(colon)), authority.mid(colon + 1).toUShort());
        connect(m_upstream, &QTcpSocket::connected, this, [this] {
            m_tunnelOpen = true;
            m_client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        });
        // Once the tunnel is up, an upstream error sends nothing; the disconnect relay set up in
        // connectUpstream() closes the client instead.
        connect(m_upstream, &QTcpSocket::errorOccurred, this, [this] {
            if (!m_tunnelOpen) {
                m_client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                m_client->disconnectFromHost();
            }
        });
    }

    void forward(const QByteArray& method, const QUrl& target, const QByteArray& version,
                 const QByteArrayList& fields) {
        const QString authority = target.authority();
        // Keeps the upstream connection across requests to the same authority; a different host or
        // port opens a new one.
        if (!m_upstream || authority != m_authority) {
            m_authority = authority;
            connectUpstream(target.host(), quint16(target.port(80)));
        }
        QByteArray head = method + ' ' + target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) + ' ' +
                          version + "\r\n";
        for (const QByteArray& line : fields) {
            const QByteArray name = line.left(line.indexOf(':')).trimmed();
            // Proxy-* fields, such as proxy credentials, are meant for the proxy and are not
            // passed on; the prefix match is case-sensitive.
            if (name.startsWith("Proxy-")) {
                continue;
            }
            // Sets how many body bytes readClient() must still relay after this head; a head
            // without the field leaves it at 0.
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                m_bodyLeft = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
            }
            head += line.trimmed() + "\r\n";
        }
        m_upstream->write(head + "\r\n");
    }

    // Replaces the connection to the server; bytes written before it is up wait in its buffer.
    void connectUpstream(const QString& host, quint16 port) {
        // Dropping the old socket's signal connections first keeps its disconnect from closing the
        // client.
        if (m_upstream) {
            m_upstream->disconnect();
            m_upstream->disconnectFromHost();
            m_upstream->deleteLater();
        }
        m_upstream = new QTcpSocket(this);
        // The lambda captures the socket itself rather than m_upstream, so it configures the
        // socket that actually connected.
        connect(m_upstream, &QTcpSocket::connected, m_upstream,
                [upstream = m_upstream.data()] { upstream->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
        connect(m_upstream, &QTcpSocket::readyRead, this, [this] { m_client->write(m_upstream->readAll()); });
        // When the server closes, the client is closed too, which ends this Connection through the
        // client's disconnected handler.
        connect(m_upstream, &QTcpSocket::disconnected, m_client, &QTcpSocket::disconnectFromHost);
        m_upstream->connectToHost(host, port);
    }

    FakeForwardProxy& m_proxy;
    QTcpSocket* m_client;
    QPointer<QTcpSocket> m_upstream;
    QString m_authority;
    QByteArray m_buffer;
    qint64 m_bodyLeft = 0;
    int m_requestCount = 0;
    bool m_tunnel = false;
    bool m_tunnelOpen = false;
};

FakeForwardProxy::FakeForwardProxy(QObject* parent)
    : QObject(parent) {
    // Drains every queued connection per signal, counting each before wrapping it.
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            ++m_connectionCount;
            new Connection(*this, socket);
        }
    });
}

FakeForwardProxy::~FakeForwardProxy() = default;

bool FakeForwardProxy::listen() {
    // Port 0 is implied, so the system picks a free port; url() is only meaningful after this
    // succeeds.
    return m_server.listen(QHostAddress::LocalHost);
}

QString FakeForwardProxy::url() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
}

} // namespace mirelo::fakes
