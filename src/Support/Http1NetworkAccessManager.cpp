/*
 * Speaks HTTP/1.1 for http and https URLs behind QNetworkAccessManager's interface, and leaves
 * other schemes and unknown operations to Qt's own manager. createRequest() builds an Http1Reply
 * that holds the verb and the whole body, and start() asks the manager for a connection: an idle
 * direct child with the same scheme, host and port, or a new one. An Http1Connection owns a plain
 * or TLS socket, writes the reply's head and body once ready, feeds incoming bytes to an
 * Http1ResponseParser, and passes headers, body and the end back to the reply. A connection serves
 * one reply at a time, is kept for reuse only when the response allows it and nothing follows it,
 * and deletes itself once closed.
 */
#include "Support/Http1NetworkAccessManager.h"

#include "Support/Http1ResponseParser.h"

#include <QBuffer>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <algorithm>
#include <cstring>
#include <memory>

namespace mirelo {

namespace {

bool isHttp(const QUrl& url) {
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

QString originKey(const QUrl& url) {
    const bool secure = url.scheme() == QLatin1String("https");
    return url.scheme() + QLatin1String("://") + url.host(QUrl::FullyEncoded) + QLatin1Char(':') +
           QString::number(url.port(secure ? 443 : 80));
}

// The three TLS failures become one reply error, and anything unlisted becomes
// UnknownNetworkError.
QNetworkReply::NetworkError replyError(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case QAbstractSocket::ProxyConnectionRefusedError:
        return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError:
        return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyNotFoundError:
        return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return QNetworkReply::ProxyTimeoutError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

// head() writes these framing fields itself, so any the caller set would duplicate or contradict
// them; names compare without regard to case.
bool isFramingHeader(const QByteArray& name) {
    for (const char* framing : {"Host", "Content-Length", "Transfer-Encoding", "Connection"}) {
        if (name.compare(framing, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// One request and its response, as the caller sees them.
class Http1Reply final : public QNetworkReply {
    Q_OBJECT
public:
    Http1Reply(Http1NetworkAccessManager& manager, QNetworkAccessManager::Operation operation,
               const QNetworkRequest& request, QByteArray verb, QByteArray body)
        : QNetworkReply(&manager)
        , m_manager(&manager)
        , m_verb(std::move(verb))
        , m_body(std::move(body)) {
        setOperation(operation);
        setRequest(request);
        setUrl(request.url());
        // Opened unbuffered, so reads go straight to readData() and m_received.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    ~Http1Reply() override;

    const QByteArray& verb() const { return m_verb; }
    const QByteArray& body() const { return m_body; }

    // The request line and the header fields, up to the blank line.
    QByteArray head() const;
    void start(bool mayReuse);

    void abort() override;
    qint64 bytesAvailable() const override {
        return m_received.size() - m_readOffset + QNetworkReply::bytesAvailable();
    }
    bool isSequential() const override { return true; }

    // Called by the connection.
    void reportUpload(qint64 sent) {
        // m_sent starts at minus the head's size, so the clamp keeps progress between 0 and the
        // body size while the head is still going out.
        emit uploadProgress(std::clamp<qint64>(sent, 0, m_body.size()), m_body.size());
    }
    void receiveHeaders(const Http1ResponseParser& response);
    void receiveBody(const QByteArray& bytes);
    void complete();
    // `retryable`: a kept connection ended before any of the response. The request goes again
    // on a new connection, whose own end can't be retryable: once at most.
    void failWith(NetworkError error, const QString& text, bool retryable);

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    void finish();

    QPointer<Http1NetworkAccessManager> m_manager;
    QPointer<Http1Connection> m_connection;
    QByteArray m_verb;
    QByteArray m_body;
    QByteArray m_received;
    // Bytes before m_readOffset have been read; the buffer is cleared only once it is read to its
    // end, not trimmed on every read.
    qsizetype m_readOffset = 0;
    qint64 m_receivedTotal = 0;
    // -1 while the length is unknown, which is what downloadProgress is given then.
    qint64 m_expectedTotal = -1;
};

// One socket to one origin, serving one request at a time.
class Http1Connection final : public QObject {
    Q_OBJECT
public:
    Http1Connection(const QNetworkRequest& request, QObject* parent)
        : QObject(parent)
        , m_origin(originKey(request.url())) {
        const QUrl url = request.url();
        const bool secure = url.scheme() == QLatin1String("https");
        if (secure) {
            auto* socket = new QSslSocket(this);
            QSslConfiguration configuration = request.sslConfiguration();
            // Only http/1.1 is offered through ALPN, so the server cannot pick a protocol this
            // code does not speak.
            configuration.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
            socket->setSslConfiguration(configuration);
            m_socket = socket;
            // Over TLS the connection becomes ready after the handshake, not the TCP connect, so
            // the request is never written before encryption.
            connect(socket, &QSslSocket::encrypted, this, &Http1Connection::becomeReady);
        } else {
            m_socket = new QTcpSocket(this);
            connect(m_socket, &QTcpSocket::connected, this, &Http1Connection::becomeReady);
        }
        connect(m_socket, &QTcpSocket::readyRead, this, &Http1Connection::readResponse);
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this](qint64 written) {
            m_sent += written;
            if (m_reply) {
                m_reply->reportUpload(m_sent);
            }
        });
        connect(m_socket, &QTcpSocket::errorOccurred, this, &Http1Connection::socketFailed);
        connect(m_socket, &QTcpSocket::disconnected, this, [this] { endOfConnection(); });
    }

    const QString& origin() const { return m_origin; }
    // A connection that is still connecting, is closed or is serving a reply is never handed out
    // again.
    bool isIdle() const { return m_reply.isNull() && !m_closed && m_ready; }

    void send(Http1Reply* reply) {
        m_reply = reply;
        // The parser is told about HEAD because that response has no body, whatever its headers
        // say.
        m_response = std::make_unique<Http1ResponseParser>(reply->verb() == "HEAD");
        m_sent = 0;
        if (m_ready) {
            write();
            return;
        }
        // Connects once a reply is there to hear of a failure, however early it comes.
        const QUrl url = reply->request().url();
        if (auto* secure = qobject_cast<QSslSocket*>(m_socket)) {
            secure->connectToHostEncrypted(url.host(), url.port(443));
        } else {
            m_socket->connectToHost(url.host(), url.port(80));
        }
    }

    // The reply is gone or given up: what is left of its exchange can't be trusted.
    void detach(Http1Reply* reply) {
        if (m_reply == reply) {
            // A reply that lets go mid-exchange leaves the stream at an unknown point, so the
            // connection is closed rather than reused.
            m_reply = nullptr;
            close();
        }
    }

private:
    void becomeReady() {
        m_ready = true;
        // Disables Nagle's algorithm, so a small request is not held back to be combined with
        // later writes.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (m_reply) {
            write();
        }
    }

    void write() {
        const QByteArray head = m_reply->head();
        // Example: a 200-byte head and a 50-byte body; after the socket reports 250 bytes written,
        // m_sent is 50.
        m_sent = -head.size(); // the body's bytes count from zero
        // One piece: the server reads the request in one go, not its head first.
        m_socket->write(m_reply->body().isEmpty() ? head : head + m_reply->body());
        // Into the kernel now, not on the event loop's next turn.
        m_socket->flush();
    }

    void readResponse() {
        if (!m_reply || !m_response) {
            // Nothing was asked: an idle connection the server speaks on is not reused.
            close();
            return;
        }
        const QByteArray bytes = m_socket->readAll();
        QByteArray body;
        // feed() appends the body bytes to `body` and returns how many input bytes this response
        // used; fewer than read means the server sent bytes beyond the response.
        const qsizetype used = m_response->feed(bytes, body);
        deliver(body, used < bytes.size());
    }

    // Hands what was parsed to the reply; a reply may end the connection in its handlers.
    void deliver(const QByteArray& body, bool leftOver) {
        // Guarded copies notice when a handler deletes the reply or this connection.
        QPointer<Http1Reply> reply = m_reply;
        QPointer<Http1Connection> self(this);
        // Aborted, deleted or let go in a handler: nothing more of this exchange is the reply's.
        const auto stillServing = [&] {
            return reply && self && m_reply == reply;
        };
        if (!m_headersDelivered && m_response->hasHeaders()) {
            m_headersDelivered = true;
            reply->receiveHeaders(*m_response);
        }
        if (stillServing() && !body.isEmpty()) {
            reply->receiveBody(body);
        }
        if (!stillServing()) {
            return;
        }
        if (m_response->hasFailed()) {
            // Unlinked and closed before the reply hears of it, so a handler that starts a new
            // request finds this connection out of use.
            m_reply = nullptr;
            close();
            reply->failWith(QNetworkReply::ProtocolFailure,
                            QStringLiteral("Invalid HTTP response: %1").arg(m_response->failure()), false);
        } else if (m_response->isComplete()) {
            // Bytes after the end of the response would be taken as the next request's response,
            // so a connection with any of them is not kept.
            const bool keeps = m_response->keepsConnection() && !leftOver;
            m_reply = nullptr;
            m_response.reset();
            m_headersDelivered = false;
            // m_served > 0 is what later lets a close that arrives before any response count as
            // retryable.
            ++m_served;
            if (!keeps) {
                close();
            }
            // Completed last, after the reset, so a finished handler may already reuse this kept
            // connection for its next request.
            reply->complete();
        }
    }

    void socketFailed(QAbstractSocket::SocketError error) {
        // A server's close takes the same path as disconnected, where a response that ends with
        // the close can still complete.
        if (error == QAbstractSocket::RemoteHostClosedError) {
            endOfConnection();
            return;
        }
        const QString text = m_socket->errorString();
        // Marked closed so that a disconnected signal that follows does nothing more.
        m_closed = true;
        if (Http1Reply* reply = m_reply) {
            m_reply = nullptr;
            reply->failWith(replyError(error), text, false);
        }
        deleteLater();
    }

    void endOfConnection() {
        // What came with the close is still the response's.
        if (!m_closed && m_reply && m_socket->bytesAvailable() > 0) {
            readResponse();
        }
        if (m_closed) {
            return;
        }
        m_closed = true;
        if (Http1Reply* reply = m_reply) {
            m_reply = nullptr;
            const bool started = m_response->hasStarted();
            // When the parser accepts the close as the end of the response, the reply completes;
            // otherwise it fails.
            if (m_response->finishAtEndOfConnection()) {
                ++m_served;
                reply->complete();
            } else {
                reply->failWith(QNetworkReply::RemoteHostClosedError,
                                started ? QStringLiteral("Connection closed before the response was complete")
                                        : QStringLiteral("Connection closed"),
                                !started && m_served > 0);
            }
        }
        deleteLater();
    }

    void close() {
        m_closed = true;
        // Disconnects the socket from this object first, so the abort's own signals do not reach
        // socketFailed() or endOfConnection().
        m_socket->disconnect(this);
        m_socket->abort();
        // Deferred, since close() can run inside a handler of this object's own socket signals.
        deleteLater();
    }

    QString m_origin;
    QTcpSocket* m_socket = nullptr;
    QPointer<Http1Reply> m_reply;
    std::unique_ptr<Http1ResponseParser> m_response;
    qint64 m_sent = 0;
    int m_served = 0;
    bool m_ready = false;
    bool m_closed = false;
    bool m_headersDelivered = false;
};

Http1Reply::~Http1Reply() {
    if (m_connection) {
        m_connection->detach(this);
    }
}

QByteArray Http1Reply::head() const {
    const QUrl url = request().url();
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) {
        target = "/";
    }
    if (url.hasQuery()) {
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    }
    const bool secure = url.scheme() == QLatin1String("https");
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // A host that contains ':' is an IPv6 address and goes in brackets.
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    if (url.port() != -1 && url.port() != (secure ? 443 : 80)) {
        host += ':' + QByteArray::number(url.port());
    }
    QByteArray head = m_verb + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const QByteArray& name : request().rawHeaderList()) {
        if (isFramingHeader(name)) {
            continue;
        }
        const QByteArray value = request().rawHeader(name);
        head += name + ": " + value + "\r\n";
    }
    // POST and PUT always state a length, so an empty body is still framed as zero bytes; other
    // verbs state one only when there is a body.
    if (!m_body.isEmpty() || m_verb == "POST" || m_verb == "PUT") {
        head += "Content-Length: " + QByteArray::number(m_body.size()) + "\r\n";
    }
    head += "\r\n";
    return head;
}

void Http1Reply::start(bool mayReuse) {
    // A line break in a field would let its value write further fields of its own.
    const auto names = request().rawHeaderList();
    for (const QByteArray& name : names) {
        const QByteArray value = request().rawHeader(name);
        if (name.contains('\r') || name.contains('\n') || value.contains('\r') || value.contains('\n')) {
            // Queued, so errorOccurred and finished come after createRequest() has returned the
            // reply and the caller could connect to it.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    failWith(ProtocolInvalidOperationError,
                             QStringLiteral("Invalid header field in the request"), false);
                },
                Qt::QueuedConnection);
            return;
        }
    }
    // A retry passes false here, which forces a new connection.
    m_connection = m_manager->connectionFor(request(), mayReuse);
    m_connection->send(this);
}

void Http1Reply::abort() {
    if (isFinished()) {
        return;
    }
    if (m_connection) {
        m_connection->detach(this);
    }
    setError(OperationCanceledError, QStringLiteral("Operation canceled"));
    emit errorOccurred(OperationCanceledError);
    finish();
}

void Http1Reply::receiveHeaders(const Http1ResponseParser& response) {
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, response.statusCode());
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, response.reasonPhrase());
    for (const auto& [name, value] : response.headers()) {
        // setRawHeader() replaces the value, so repeated fields are joined with ", " to keep all
        // of them.
        const QByteArray existing = rawHeader(name);
        setRawHeader(name, existing.isEmpty() ? value : existing + ", " + value);
    }
    bool hasLength = false;
    const qint64 length = rawHeader("Content-Length").toLongLong(&hasLength);
    // With Transfer-Encoding the Content-Length does not give the bytes to come, so the total is
    // reported as unknown.
    m_expectedTotal = hasLength && !hasRawHeader("Transfer-Encoding") ? length : -1;
    emit metaDataChanged();
}

void Http1Reply::receiveBody(const QByteArray& bytes) {
    m_received.append(bytes);
    m_receivedTotal += bytes.size();
    // A readyRead handler may delete the reply; progress is emitted only if it is still there.
    QPointer<Http1Reply> self(this);
    emit readyRead();
    if (self) {
        emit downloadProgress(m_receivedTotal, m_expectedTotal);
    }
}

void Http1Reply::complete() {
    m_connection = nullptr;
    finish();
}

void Http1Reply::failWith(NetworkError error, const QString& text, bool retryable) {
    m_connection = nullptr;
    if (isFinished()) {
        return;
    }
    if (retryable && m_manager) {
        // The same reply starts again on a new connection; it stays unfinished and its caller sees
        // no error.
        start(false);
        return;
    }
    setError(error, text);
    // An errorOccurred handler may delete the reply, and then finish() is skipped.
    QPointer<Http1Reply> self(this);
    emit errorOccurred(error);
    if (self) {
        finish();
    }
}

void Http1Reply::finish() {
    setFinished(true);
    emit finished();
}

qint64 Http1Reply::readData(char* data, qint64 maxSize) {
    // Example: with 10 bytes left and maxSize 4096, 10 are copied and the buffer then resets.
    const qint64 count = std::min<qint64>(maxSize, m_received.size() - m_readOffset);
    std::memcpy(data, m_received.constData() + m_readOffset, size_t(count));
    m_readOffset += count;
    if (m_readOffset == m_received.size()) {
        m_received.clear();
        m_readOffset = 0;
    }
    return count;
}

Http1NetworkAccessManager::Http1NetworkAccessManager(QObject* parent)
    : QNetworkAccessManager(parent) {}

// Qt's manager deletes its replies first, each letting go of its connection; the
// connections go with the manager's other children.
Http1NetworkAccessManager::~Http1NetworkAccessManager() = default;

QNetworkReply* Http1NetworkAccessManager::createRequest(Operation operation, const QNetworkRequest& request,
                                                        QIODevice* outgoingData) {
    if (!isHttp(request.url())) {
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    }
    QByteArray verb;
    switch (operation) {
    case HeadOperation:
        verb = "HEAD";
        break;
    case GetOperation:
        verb = "GET";
        break;
    case PutOperation:
        verb = "PUT";
        break;
    case PostOperation:
        verb = "POST";
        break;
    case DeleteOperation:
        verb = "DELETE";
        break;
    case CustomOperation:
        verb = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
        break;
    case UnknownOperation:
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    }
    QByteArray body;
    // Only a QBuffer read from its start can hand over its data as is; any other device is read to
    // its end here, so the whole body is in memory before the request goes.
    if (auto* buffer = qobject_cast<QBuffer*>(outgoingData); buffer != nullptr && buffer->pos() == 0) {
        body = buffer->data(); // shared, not copied
    } else if (outgoingData != nullptr) {
        body = outgoingData->readAll();
    }
    auto* reply = new Http1Reply(*this, operation, request, verb, std::move(body));
    // A first attempt may reuse an idle connection.
    reply->start(true);
    return reply;
}

Http1Connection* Http1NetworkAccessManager::connectionFor(const QNetworkRequest& request, bool mayReuse) {
    if (mayReuse) {
        const QString origin = originKey(request.url());
        for (auto* connection : findChildren<Http1Connection*>(Qt::FindDirectChildrenOnly)) {
            if (connection->origin() == origin && connection->isIdle()) {
                return connection;
            }
        }
    }
    // A new connection is a child of the manager, and that is how the search above finds it later.
    return new Http1Connection(request, this);
}

} // namespace mirelo

#include "Http1NetworkAccessManager.moc"
