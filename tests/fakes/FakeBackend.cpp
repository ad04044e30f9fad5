/*
 * Serves HTTP/1.1 on loopback for tests: routes map a method and a slash-separated path pattern to
 * a response made of steps. Each accepted socket gets a Connection that buffers its bytes, parses
 * requests one at a time by their headers and Content-Length, records each with its body timing,
 * and asks answer() for the response. Queued one-shot routes are tried before standing ones; with
 * no match, HEAD gets an empty 200 and anything else a 404 naming the request. Response steps
 * write data, repeat a piece under a write-buffer bound, pause on a timer, stall until
 * releaseStalled(), or drop the connection.
 */
#include "fakes/FakeBackend.h"

#include <QSslServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <chrono>

namespace mirelo::fakes {

namespace {

// Only the text of the status line; an unlisted code is still sent as its own number, followed by
// "Status".
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

// One client connection: parses requests one after another and plays each answer's steps.
class FakeBackend::Connection : public QObject {
public:
    // The connection is a child of the backend and the socket a child of the connection, so
    // deleting a connection closes out its socket and destroying the backend deletes every
    // connection.
    Connection(FakeBackend& backend, QTcpSocket* socket, int number)
        : QObject(&backend)
        , m_backend(backend)
        , m_socket(socket)
        , m_number(number) {
        socket->setParent(this);
        // Each piece of a streamed answer leaves when it is written, as from a real server,
        // instead of waiting for the client's delayed ACK of the one before (Nagle).
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, &Connection::readRequests);
        if (socket->bytesAvailable() > 0) {
            // A TLS connection may have brought its first request with the handshake.
            QMetaObject::invokeMethod(this, &Connection::readRequests, Qt::QueuedConnection);
        }
        // A repeat held back for a full write buffer resumes once fewer than kRepeatLowWater bytes
        // remain queued.
        connect(socket, &QTcpSocket::bytesWritten, this, [this] {
            if (m_waitingToRepeat && m_socket->bytesToWrite() < kRepeatLowWater) {
                m_waitingToRepeat = false;
                playSteps();
            }
        });
        // A client that leaves in the middle of a response is counted as abandoned; either way the
        // connection deletes itself.
        connect(socket, &QTcpSocket::disconnected, this, [this] {
            if (m_responding) {
                ++m_backend.m_abandonedResponses;
            }
            m_responding = false;
            deleteLater();
        });
    }

    // Does nothing unless a stall step stopped this connection.
    void resume() {
        if (m_stalled) {
            m_stalled = false;
            playSteps();
        }
    }

private:
    void readRequests() {
        // The moment the bytes were there to read, before copying them: a large piece costs
        // the copies' time, which is the server's and not the sender's.
        const qint64 readyNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
        const QByteArray incoming = m_socket->readAll();
        if (!incoming.isEmpty()) {
            m_buffer += incoming;
            m_lastReadNs = readyNs;
        }
        // Parses pipelined requests one after another; while a response plays, new bytes stay
        // buffered and playSteps() calls back here when it finishes.
        while (!m_responding) {
            const auto headerEnd = m_buffer.indexOf("\r\n\r\n");
            if (headerEnd < 0) {
                return;
            }
            // The first body byte's time is that of the read that first brought bytes past the
            // header end; a request that arrives in one read gets equal first and last times.
            if (m_firstBodyByteNs == 0 && m_buffer.size() > headerEnd + 4) {
                m_firstBodyByteNs = m_lastReadNs;
            }
            RecordedRequest request;
            request.connectionNumber = m_number;
            // Lines are split on LF and trimmed, which strips the CR; a request line "POST /chat
            // HTTP/1.1" gives method "POST" and path "/chat".
            const auto lines = m_buffer.left(headerEnd).split('\n');
            const auto requestLine = lines.value(0).trimmed().split(' ');
            request.method = requestLine.value(0);
            request.path = requestLine.value(1);
            qsizetype contentLength = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const auto line = lines[i].trimmed();
                const auto colon = line.indexOf(':');
                // Lines without a colon, or starting with one, are skipped.
                if (colon <= 0) {
                    continue;
                }
                const auto name = line.left(colon).trimmed();
                const auto value = line.mid(colon + 1).trimmed();
                request.headers.append({name, value});
                // Matched in any case; a later Content-Length overrides an earlier one, and a
                // value that does not parse counts as 0.
                if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                    contentLength = value.toLongLong();
                }
            }
            // Waits for the whole body: with the header ending at offset 100 and a length of 20,
            // 124 bytes must be buffered.
            if (m_buffer.size() < headerEnd + 4 + contentLength) {
                return;
            }
            request.body = m_buffer.mid(headerEnd + 4, contentLength);
            // Requests without a body carry no body timing.
            if (contentLength > 0) {
                request.firstBodyByteNs = m_firstBodyByteNs;
                request.lastBodyByteNs = m_lastReadNs;
            }
            // Resets the timing for the next request and drops the bytes just consumed, leaving
            // any pipelined request at the front.
            m_firstBodyByteNs = 0;
            m_buffer.remove(0, headerEnd + 4 + contentLength);
            m_closeAfterResponse = request.header("Connection").compare("close", Qt::CaseInsensitive) == 0;
            respond(request);
        }
    }

    // The request is recorded and announced before its handler runs, and the per-response state is
    // reset so no earlier response leaks into this one.
    void respond(const RecordedRequest& request) {
        m_backend.m_requests.append(request);
        emit m_backend.requestReceived(request);
        m_response = m_backend.answer(request);
        m_isHead = request.method == "HEAD";
        // Only streamed responses to non-HEAD requests are sent chunked.
        m_chunked = m_response.isStreamed() && !m_isHead;
        m_nextStep = 0;
        m_repeatsLeft = -1;
        m_waitingToRepeat = false;
        m_responding = true;

        QByteArray head = "HTTP/1.1 " + QByteArray::number(m_response.status()) + ' ' +
                          reasonPhrase(m_response.status()) + "\r\n";
        for (const auto& [name, value] : m_response.headers()) {
            head += name + ": " + value + "\r\n";
        }
        if (m_chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        } else {
            // The advertised length is the sum of the steps' data sizes; a HEAD request advertises
            // 0.
            qsizetype length = 0;
            for (const auto& step : m_response.steps()) {
                length += step.data.size();
            }
            head += "Content-Length: " + QByteArray::number(m_isHead ? 0 : length) + "\r\n";
        }
        if (m_closeAfterResponse) {
            head += "Connection: close\r\n";
        }
        // The head is kept back here and written by sendHead() on the first step that is not a
        // stall.
        m_head = head + "\r\n";
        playSteps();
    }

    void playSteps() {
        // The guard ends the loop if the connection object is gone.
        QPointer<Connection> self(this);
        const auto& steps = m_response.steps();
        while (self && m_responding && m_nextStep < steps.size()) {
            // Copied, since the index has already moved past it.
            const auto step = steps[m_nextStep++];
            if (step.kind != FakeResponse::Step::Kind::stall) {
                sendHead();
            }
            switch (step.kind) {
            case FakeResponse::Step::Kind::data:
                // HEAD sends no body; an empty piece is skipped because a zero-size chunk would
                // end a chunked body.
                if (m_isHead || step.data.isEmpty()) {
                    break;
                }
                if (m_chunked) {
                    // The chunk size is in hexadecimal: a 26-byte piece goes out as "1a\r\n", the
                    // piece, then "\r\n".
                    m_socket->write(QByteArray::number(step.data.size(), 16) + "\r\n" + step.data + "\r\n");
                } else {
                    m_socket->write(step.data);
                }
                m_socket->flush();
                break;
            case FakeResponse::Step::Kind::repeat:
                if (m_repeatsLeft < 0) {
                    // The count is read once, on the first entry into this step; HEAD or an empty
                    // piece means no repeats.
                    m_repeatsLeft = m_isHead || step.data.isEmpty() ? 0 : step.count;
                }
                while (m_repeatsLeft > 0 && m_socket->bytesToWrite() < kRepeatHighWater) {
                    // Batches of about kRepeatBatchBytes: a 1000-byte piece goes 262 times per
                    // batch, capped by the repeats left, and at least once when the piece is
                    // larger than a batch.
                    const qint64 times =
                        std::min<qint64>(m_repeatsLeft, std::max<qint64>(1, kRepeatBatchBytes / step.data.size()));
                    const QByteArray batch = step.data.repeated(times);
                    m_socket->write(QByteArray::number(batch.size(), 16) + "\r\n" + batch + "\r\n");
                    m_repeatsLeft -= times;
                }
                if (m_repeatsLeft > 0) {
                    // The step index is left on the repeat, and the bytesWritten handler resumes
                    // it.
                    --m_nextStep; // the same step goes on once the client has read some
                    m_waitingToRepeat = true;
                    return;
                }
                // Reset so that a later repeat step starts its own count.
                m_repeatsLeft = -1;
                break;
            case FakeResponse::Step::Kind::pause:
                // The timer has this connection as its context, so it does not fire once the
                // connection is destroyed.
                QTimer::singleShot(step.milliseconds, this, &Connection::playSteps);
                return;
            case FakeResponse::Step::Kind::stall:
                // Stays here until resume() is called through releaseStalled().
                m_stalled = true;
                return;
            case FakeResponse::Step::Kind::drop:
                // Cleared before aborting, so the disconnected handler does not count a dropped
                // response as abandoned should that signal follow.
                m_responding = false;
                m_socket->abort();
                deleteLater();
                return;
            }
        }
        // Stopped by a stall, pause, drop, pending repeat or deletion, so the response is not
        // finished here.
        if (!self || !m_responding) {
            return;
        }
        // A response with no steps, or only stalls released, still gets its head here.
        sendHead();
        if (m_chunked) {
            // The zero-size chunk that ends a chunked body.
            m_socket->write("0\r\n\r\n");
        }
        m_socket->flush();
        m_responding = false;
        if (m_closeAfterResponse) {
            m_socket->disconnectFromHost();
            return;
        }
        // Goes on with any request already buffered behind this one.
        readRequests();
    }

    // A stall before anything else holds the status line too: the server has not answered yet.
    void sendHead() {
        // Written at most once per response, then cleared.
        if (!m_head.isEmpty()) {
            m_socket->write(m_head);
            m_head.clear();
        }
    }

    FakeBackend& m_backend;
    QTcpSocket* m_socket;
    int m_number;
    QByteArray m_buffer;
    qint64 m_lastReadNs = 0;
    qint64 m_firstBodyByteNs = 0;
    QByteArray m_head;
    FakeResponse m_response;
    qsizetype m_nextStep = 0;
    bool m_responding = false;
    bool m_stalled = false;
    bool m_chunked = false;
    bool m_isHead = false;
    bool m_closeAfterResponse = false;
    // A repeated piece being written: how many times more, and whether the socket must drain first.
    qint64 m_repeatsLeft = -1;
    bool m_waitingToRepeat = false;
    // A repeat writes batches of 256 KiB, stops writing once 1 MiB is queued, and resumes below
    // 256 KiB.
    static constexpr qint64 kRepeatBatchBytes = 256 * 1024;
    static constexpr qint64 kRepeatHighWater = 1024 * 1024;
    static constexpr qint64 kRepeatLowWater = 256 * 1024;
};

FakeBackend::FakeBackend(QObject* parent)
    : QObject(parent) {}

FakeBackend::~FakeBackend() = default;

bool FakeBackend::listen(quint16 port) {
    return listenOn(std::make_unique<QTcpServer>(), port);
}

bool FakeBackend::listen(const QSslConfiguration& tls, quint16 port) {
    auto server = std::make_unique<QSslServer>();
    server->setSslConfiguration(tls);
    return listenOn(std::move(server), port);
}

// Replaces any earlier server and binds loopback only; a port of 0 lets the system choose, which
// port() then reports.
bool FakeBackend::listenOn(std::unique_ptr<QTcpServer> server, quint16 port) {
    m_server = std::move(server);
    // A TLS server hands a connection over once its handshake is done.
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
        // Takes every waiting connection; connections are numbered from 1 in the order accepted.
        while (auto* socket = m_server->nextPendingConnection()) {
            m_connections.append(new Connection(*this, socket, ++m_connectionCount));
        }
    });
    return m_server->listen(QHostAddress::LocalHost, port);
}

// 0 before any server exists.
quint16 FakeBackend::port() const {
    return m_server ? m_server->serverPort() : 0;
}

// https when the server is the TLS one, else http.
QString FakeBackend::baseURL() const {
    const bool tls = qobject_cast<QSslServer*>(m_server.get()) != nullptr;
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(tls ? QLatin1String("https") : QLatin1String("http"))
        .arg(port());
}

// The fixed response is copied into the handler and returned for each matching request.
void FakeBackend::route(const QByteArray& method, const QString& pattern, const FakeResponse& response) {
    route(method, pattern, [response](const RecordedRequest&) { return response; });
}

// Only standing routes are replaced; queued one-shot routes for the same pattern stay.
void FakeBackend::route(const QByteArray& method, const QString& pattern, Handler handler) {
    // A later route for the same method and pattern replaces the earlier one.
    m_routes.removeIf([&](const Route& r) { return !r.once && r.method == method && r.pattern == pattern; });
    m_routes.append({method, pattern, std::move(handler), false});
}

void FakeBackend::enqueue(const QByteArray& method, const QString& pattern, const FakeResponse& response) {
    // One-shot routes for the same method and pattern are served in the order queued, each once,
    // ahead of any standing route.
    m_routes.append({method, pattern, [response](const RecordedRequest&) { return response; }, true});
}

// Resumes every live connection that is stalled, then prunes the entries of connections already
// destroyed.
void FakeBackend::releaseStalled() {
    for (const auto& connection : std::as_const(m_connections)) {
        if (connection) {
            connection->resume();
        }
    }
    m_connections.removeIf([](const QPointer<Connection>& c) { return c.isNull(); });
}

// Uses the same matching as routing, so a "*" pattern gathers requests across sessions.
QList<RecordedRequest> FakeBackend::requests(const QByteArray& method, const QString& pattern) const {
    QList<RecordedRequest> found;
    for (const auto& request : m_requests) {
        if (request.method == method && matches(pattern, request.path)) {
            found.append(request);
        }
    }
    return found;
}

bool FakeBackend::matches(const QString& pattern, const QByteArray& path) {
    const auto pathOnly = QUrl(QString::fromUtf8(path)).path(QUrl::FullyEncoded);
    const auto want = pattern.split(QLatin1Char('/'));
    const auto have = pathOnly.split(QLatin1Char('/'));
    if (want.size() != have.size()) {
        return false;
    }
    for (qsizetype i = 0; i < want.size(); ++i) {
        if (want[i] != QLatin1String("*") && want[i] != have[i]) {
            return false;
        }
    }
    return true;
}

FakeResponse FakeBackend::answer(const RecordedRequest& request) {
    for (qsizetype i = 0; i < m_routes.size(); ++i) {
        if (m_routes[i].once && m_routes[i].method == request.method &&
            matches(m_routes[i].pattern, request.path)) {
            // Removed before its handler runs, so each queued response answers a single request.
            auto route = m_routes.takeAt(i);
            return route.handler(request);
        }
    }
    for (const auto& route : std::as_const(m_routes)) {
        if (!route.once && route.method == request.method && matches(route.pattern, request.path)) {
            return route.handler(request);
        }
    }
    // A HEAD request with no route still gets an empty 200.
    if (request.method == "HEAD") {
        return FakeResponse(200);
    }
    return FakeResponse::text(404, "no route for " + request.method + ' ' + request.path);
}

} // namespace mirelo::fakes
