// The process's HTTP client over real loopback sockets: what goes on the wire, when a
// connection is kept, reused, replaced or retried, how broken, cut and oversized responses
// end, TLS trust, and the proxy environment.

#include "Support/HttpClient.h"
#include "fakes/FakeBackend.h"
#include "fakes/FakeForwardProxy.h"
#include "fakes/TestCertificate.h"

#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <algorithm>
#include <functional>
#include <linux/sockios.h>
#include <sys/ioctl.h>

using namespace mirelo;
using namespace mirelo::fakes;

namespace {

// A loopback server that answers each whole request it reads (Content-Length framing) with
// the next scripted bytes, and otherwise stays silent; the test may write and close at will.
class ScriptedServer : public QObject {
public:
    struct Request {
        int connection = 0; // index into the server's connections, in arrival order
        QByteArray head;    // request line and fields, without the blank line
        QByteArray body;

        // Splits the head on LF only, so each line keeps its trailing CR until trimmed(). mid(1)
        // skips the request line. Names match case-insensitively, and each repeated field gives
        // its own entry in arrival order. For example, the head "GET / HTTP/1.1\r\nHost: a\r\nx-a:
        // 1\r\nX-A: 2" gives fields("X-A") == {"1", "2"}.
        QByteArrayList fields(const QByteArray& name) const {
            QByteArrayList values;
            for (const QByteArray& line : head.split('\n').mid(1)) {
                const qsizetype colon = line.indexOf(':');
                if (line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
                    values.append(line.mid(colon + 1).trimmed());
                }
            }
            return values;
        }
    };

    // The server object is reparented to this one and so is deleted with it. A plain QTcpServer is
    // the default; the TLS test passes a QSslServer instead, and from then on everything here
    // reads and writes its sockets the same way.
    explicit ScriptedServer(QTcpServer* server = new QTcpServer)
        : m_server(server) {
        m_server->setParent(this);
        // The loop drains every pending connection, because one signal can stand for several
        // accepted sockets.
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = m_server->nextPendingConnection()) {
                accept(socket);
            }
        });
    }

    // Port 0 is implied, so the system picks a free port; url() and port() read it back only after
    // a successful listen().
    bool listen() { return m_server->listen(QHostAddress::LocalHost); }
    QString url(const QString& pathAndQuery, const QString& scheme = QStringLiteral("http")) const {
        return scheme + QStringLiteral("://127.0.0.1:%1").arg(m_server->serverPort()) + pathAndQuery;
    }
    quint16 port() const { return m_server->serverPort(); }

    // The next request is answered with `bytes`; `close` then closes the connection.
    void answer(const QByteArray& bytes, bool close = false) { m_answers.append({bytes, close}); }
    // The connection of the next request is closed as its first bytes arrive, unread: what
    // follows of it is refused.
    void closeOnArrival() { m_answers.append({{}, true, true}); }
    // flush() pushes the bytes to the kernel now instead of at the next event-loop pass. The
    // connection index is the one recorded in Request::connection.
    void write(int connection, const QByteArray& bytes) {
        m_peers[connection].socket->write(bytes);
        m_peers[connection].socket->flush();
    }
    // disconnectFromHost() first lets any queued bytes go out, then closes the connection.
    void close(int connection) { m_peers[connection].socket->disconnectFromHost(); }
    // Whether everything written on the connection has reached the client's socket.
    bool isDelivered(int connection) const {
        const QTcpSocket* socket = m_peers[connection].socket;
        // SIOCOUTQ reports the bytes still in the kernel's send queue that the peer has not
        // acknowledged. Together with bytesToWrite() being zero, this means the client's kernel
        // already holds everything that was written.
        int unacknowledged = 0;
        return socket->bytesToWrite() == 0 &&
               ::ioctl(int(socket->socketDescriptor()), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    }

    const QList<Request>& requests() const { return m_requests; }
    // m_peers never shrinks, so the count includes connections that have since closed.
    int connectionCount() const { return int(m_peers.size()); }
    // Whether the connection has ended, by either side.
    bool isClosed(int connection) const {
        // The QPointer becomes null if the socket object was deleted. UnconnectedState covers both
        // a close by the client and a local abort().
        return m_peers[connection].socket.isNull() ||
               m_peers[connection].socket->state() == QAbstractSocket::UnconnectedState;
    }

private:
    // onArrival answers carry no bytes. They make read() abort the connection on its first data
    // instead of parsing a request.
    struct Answer {
        QByteArray bytes;
        bool close = false;
        bool onArrival = false;
    };
    // buffer holds the bytes received on this connection that are not yet part of a whole request.
    struct Peer {
        QPointer<QTcpSocket> socket;
        QByteArray buffer;
    };

    // The lambda captures the index rather than a Peer reference, because later appends to m_peers
    // may reallocate it and leave such a reference dangling.
    void accept(QTcpSocket* socket) {
        socket->setParent(this);
        const int index = int(m_peers.size());
        m_peers.append(Peer{socket, {}});
        connect(socket, &QTcpSocket::readyRead, this, [this, index] { read(index); });
    }

    // Each readyRead appends to the buffer and then answers as many whole requests as it now
    // holds. A request split over several reads waits until its last byte arrives.
    void read(int index) {
        Peer& peer = m_peers[index];
        peer.buffer += peer.socket->readAll();
        // Only the answer at the head of the queue decides this. The request is recorded with the
        // head received so far and an empty body, so a test can still count the attempt. abort()
        // then drops the connection without reading the rest.
        if (!m_answers.isEmpty() && m_answers.first().onArrival) {
            m_answers.removeFirst();
            m_requests.append({index, peer.buffer.left(peer.buffer.indexOf("\r\n\r\n")), {}});
            peer.socket->abort();
            return;
        }
        // The loop lets several requests buffered together, such as pipelined ones, each be
        // recorded and answered in turn.
        while (true) {
            const qsizetype end = peer.buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                return;
            }
            Request request{index, peer.buffer.left(end), {}};
            // A missing Content-Length gives an empty value, which converts to 0, so a request
            // without one is taken as having no body.
            const qsizetype length = request.fields("Content-Length").value(0).toLongLong();
            // For example, a head of 40 bytes followed by "Content-Length: 7" needs 40 + 4 + 7 =
            // 51 buffered bytes; with fewer, the method waits for the next read.
            if (peer.buffer.size() < end + 4 + length) {
                return;
            }
            request.body = peer.buffer.mid(end + 4, length);
            // Only this request's bytes are removed, so whatever follows stays for the next pass
            // of the loop.
            peer.buffer.remove(0, end + 4 + length);
            m_requests.append(request);
            // With nothing scripted, the request is recorded and left unanswered. The test can
            // then reply by hand through write().
            if (m_answers.isEmpty()) {
                continue;
            }
            const Answer answer = m_answers.takeFirst();
            peer.socket->write(answer.bytes);
            peer.socket->flush();
            // Returning here leaves any later buffered request unanswered, since the connection is
            // going away.
            if (answer.close) {
                peer.socket->disconnectFromHost();
                return;
            }
        }
    }

    QTcpServer* m_server;
    QList<Peer> m_peers;
    QList<Answer> m_answers;
    QList<Request> m_requests;
};

// A loopback HTTP/2 server over TLS that reads a request's body only as far as the default
// flow-control window (65,535 bytes) lets the client send, until widenWindow(); then it
// answers 200 "ok" once the body has ended. Frames it does not need are read and left.
class Http2WindowServer : public QObject {
public:
    // 65,535 is the flow-control window that HTTP/2 grants a sender until the receiver enlarges it
    // with WINDOW_UPDATE.
    static constexpr int kDefaultWindow = 65535;

    // Offering only h2 in ALPN leads the client to speak HTTP/2 on this connection. The
    // configuration is taken by value, so the caller's copy keeps its own protocol list.
    explicit Http2WindowServer(QSslConfiguration tls) {
        tls.setAllowedNextProtocols({QSslConfiguration::ALPNProtocolHTTP2});
        m_server.setSslConfiguration(tls);
        connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                // Only the most recent connection is kept in m_socket; send() and read() always
                // use that one.
                m_socket = socket;
                connect(socket, &QTcpSocket::readyRead, this, &Http2WindowServer::read);
                send(kSettings, 0, 0, {}); // the server's preface
            }
        });
    }

    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    QString url() const { return QStringLiteral("https://127.0.0.1:%1/upload").arg(m_server.serverPort()); }
    const QByteArray& body() const { return m_body; }

    // Lets the client send a mebibyte more on the stream and on the connection.
    void widenWindow() {
        // The increment is 1 << 20 = 1,048,576, written as four big-endian bytes. Stream 0
        // addresses the connection window. Both windows must grow, because the client may send
        // only as much as the smaller of the two allows.
        QByteArray increment(4, Qt::Uninitialized);
        qToBigEndian<quint32>(1 << 20, increment.data());
        send(kWindowUpdate, 0, m_stream, increment);
        send(kWindowUpdate, 0, 0, increment);
    }

private:
    // These are the HTTP/2 frame type codes this server acts on. Frames of any other type are
    // parsed and then dropped.
    enum : quint8 { kData = 0, kHeaders = 1, kSettings = 4, kWindowUpdate = 8 };
    // END_STREAM and ACK share the value 0x1. Their meaning depends on the frame type, so each is
    // tested only alongside its type.
    enum : quint8 { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4 };

    // Builds the 9-byte frame header: a 24-bit length and an 8-bit type packed into one big-endian
    // word, then the flags byte, then a 32-bit stream id. For example, DATA carrying "ok" starts
    // with the bytes 00 00 02 00.
    void send(quint8 type, quint8 flags, quint32 stream, const QByteArray& payload) {
        QByteArray head(9, Qt::Uninitialized);
        qToBigEndian<quint32>(quint32(payload.size()) << 8 | type, head.data());
        head[4] = char(flags);
        qToBigEndian<quint32>(stream, head.data() + 5);
        m_socket->write(head + payload);
    }

    void read() {
        m_buffer += m_socket->readAll();
        // This is the fixed 24-byte preface every HTTP/2 client sends first. It is skipped by
        // length, not compared.
        const QByteArray preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        if (!m_prefaceRead) {
            if (m_buffer.size() < preface.size()) {
                return;
            }
            m_buffer.remove(0, preface.size());
            m_prefaceRead = true;
        }
        // Each frame is handled only once its header and whole payload are buffered; a partial
        // frame waits for more data.
        while (m_buffer.size() >= 9) {
            // Shifting the first big-endian word right by 8 drops the type byte and leaves the
            // 24-bit payload length.
            const qsizetype length = qsizetype(qFromBigEndian<quint32>(m_buffer.constData()) >> 8);
            if (m_buffer.size() < 9 + length) {
                return;
            }
            const quint8 type = quint8(m_buffer[3]);
            const quint8 flags = quint8(m_buffer[4]);
            // The mask clears the reserved top bit of the stream identifier.
            const quint32 stream = qFromBigEndian<quint32>(m_buffer.constData() + 5) & 0x7fffffff;
            const QByteArray payload = m_buffer.mid(9, length);
            m_buffer.remove(0, 9 + length);
            // A client SETTINGS frame must be acknowledged. Acknowledgements the client sends back
            // need no reply, so they are ignored.
            if (type == kSettings && (flags & kAck) == 0) {
                send(kSettings, kAck, 0, {});
            } else if (type == kHeaders) {
                // Only the stream id of the request is kept; the header block itself is never
                // decoded.
                m_stream = stream;
            } else if (type == kData && stream == m_stream) {
                m_body += payload;
                // The response is sent only after END_STREAM, so the body has fully arrived before
                // the client sees any status.
                if ((flags & kEndStream) != 0) {
                    send(kHeaders, kEndHeaders, m_stream, QByteArray(1, char(0x88))); // :status 200
                    send(kData, kEndStream, m_stream, "ok");
                }
            }
        }
    }

    QSslServer m_server;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_buffer;
    bool m_prefaceRead = false;
    // Stays 0 until a HEADERS frame arrives. widenWindow() uses it as the stream to enlarge, so it
    // must be called after the request started.
    quint32 m_stream = 0;
    QByteArray m_body;
};

// Everything a reply tells, in order.
class Exchange : public QObject {
public:
    // Each signal appends its name to events, so tests can compare the order of what the reply
    // reported. The body is drained on every readyRead and once more on finished, so body ends up
    // holding everything the reply delivered.
    explicit Exchange(QNetworkReply* reply)
        : reply(reply) {
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
            events.append("meta");
            // The hook runs after the event is recorded. A test can set it to act, for instance to
            // abort, from inside the signal.
            if (onMetaData) {
                onMetaData();
            }
        });
        connect(reply, &QNetworkReply::readyRead, this, [this] {
            events.append("read");
            body += this->reply->readAll();
            if (onReadyRead) {
                onReadyRead();
            }
        });
        connect(reply, &QNetworkReply::errorOccurred, this, [this] { events.append("error"); });
        connect(reply, &QNetworkReply::finished, this, [this] {
            events.append("finished");
            body += this->reply->readAll();
        });
        // Each (sent, total) pair is stored as reported, so a test can check the sequence as well
        // as its final value.
        connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
            uploads.append({sent, total});
        });
    }

    // This relies on the finished signal being seen, not on the reply's own state, so it matches
    // what a caller connected to the signal would observe.
    bool isFinished() const { return events.contains("finished"); }
    // A reply with no status attribute yields an invalid QVariant, and that converts to 0. The
    // data rows use 0 to mean "no status".
    int status() const { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

    // A QPointer becomes null when the reply is deleted, as happens when the client owning it is
    // destroyed.
    QPointer<QNetworkReply> reply;
    QByteArrayList events;
    QByteArray body;
    QList<QPair<qint64, qint64>> uploads;
    std::function<void()> onMetaData;
    std::function<void()> onReadyRead;
};

// The 2-byte body and its Content-Length let the client tell where the response ends, so the
// connection can stay open afterwards.
const QByteArray kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// A 204 has no body by definition, so the response ends at the blank line even without a length.
const QByteArray kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";
// In a list of scripted answers: the connection closes as the request arrives, unread.
const QByteArray kClosedOnArrival = "(closed as the request arrives)";

// This overload lets data-driven tests vary the verb and leave the body empty by default.
QNetworkReply* send(HttpClient& client, const QNetworkRequest& request, const QByteArray& verb,
                    const QByteArray& body = {}) {
    return client.send(request, verb, body);
}

// The next request is answered with `body`, the server's second request on its second connection.
void answeredOnASecondConnection(HttpClient& network, const QNetworkRequest& request,
                                 const ScriptedServer& server, const QByteArray& body) {
    Exchange next(network.send(request, "GET"));
    QTRY_VERIFY(next.isFinished());
    QCOMPARE(next.reply->error(), QNetworkReply::NoError);
    QCOMPARE(next.body, body);
    // The helper assumes exactly one request came before this one. The caller must also have
    // queued the answer on the server beforehand.
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.requests()[1].connection, 1);
}

} // namespace

// Each test creates its own servers and client, so no connection is carried from one test to the
// next. Only the certificates made in initTestCase are shared.
class HttpClientTests : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // QTemporaryDir creates its directory on construction; isValid() is false if that failed.
        QVERIFY(m_certificates.isValid());
        QVERIFY2(m_proxiedCertificate.isValid(), qPrintable(m_proxiedCertificate.error()));
        // One certificate for this address and one for another name, both self-signed.
        using Subject = std::pair<const char*, const char*>;
        for (const auto& [name, subject] :
             {Subject{"here", "IP:127.0.0.1"}, Subject{"elsewhere", "DNS:elsewhere.invalid"}}) {
            // This requires an openssl executable on PATH. Each pass writes a self-signed P-256
            // certificate valid for two days, with an unencrypted key (-nodes), as <name>.pem and
            // <name>.key in the temporary directory. trustsOnlyTheCertificatesItIsGiven reads
            // those files.
            QProcess openssl;
            openssl.setWorkingDirectory(m_certificates.path());
            openssl.start(QStringLiteral("openssl"),
                          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-days", "2", "-subj",
                           QStringLiteral("/CN=%1").arg(QString::fromLatin1(name)), "-addext",
                           QStringLiteral("subjectAltName=%1").arg(QString::fromLatin1(subject)), "-keyout",
                           QStringLiteral("%1.key").arg(QString::fromLatin1(name)), "-out",
                           QStringLiteral("%1.pem").arg(QString::fromLatin1(name))});
            // The process gets up to 30 seconds. On failure, its standard error becomes the
            // message of the test failure.
            QVERIFY2(openssl.waitForFinished(30000) && openssl.exitCode() == 0,
                     openssl.readAllStandardError());
        }
    }

    void writesTheRequestLineHostAndLength_data() {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("requestLine");
        QTest::addColumn<QByteArrayList>("contentLength"); // every Content-Length field sent
        // The target is sent exactly as given, so percent-escapes in the path and query must reach
        // the server unchanged.
        QTest::newRow("GET with a query")
            << QByteArray("GET") << "/a/b%20c?x=1&y=%2F%3D" << QByteArray()
            << QByteArray("GET /a/b%20c?x=1&y=%2F%3D HTTP/1.1") << QByteArrayList();
        // An empty path has to go out as "/", because a request line needs a target.
        QTest::newRow("GET of the bare origin")
            << QByteArray("GET") << "" << QByteArray() << QByteArray("GET / HTTP/1.1") << QByteArrayList();
        QTest::newRow("HEAD") << QByteArray("HEAD") << "/h" << QByteArray() << QByteArray("HEAD /h HTTP/1.1")
                              << QByteArrayList();
        QTest::newRow("DELETE") << QByteArray("DELETE") << "/d" << QByteArray()
                                << QByteArray("DELETE /d HTTP/1.1") << QByteArrayList();
        QTest::newRow("POST") << QByteArray("POST") << "/chat" << QByteArray("{\"a\":1}")
                              << QByteArray("POST /chat HTTP/1.1") << QByteArrayList{"7"};
        // An empty POST still carries "Content-Length: 0", while a GET or HEAD with no body
        // carries no length at all. The rows compare every Content-Length field the server saw.
        QTest::newRow("POST with an empty body") << QByteArray("POST") << "/p" << QByteArray()
                                                 << QByteArray("POST /p HTTP/1.1") << QByteArrayList{"0"};
        QTest::newRow("PUT") << QByteArray("PUT") << "/u" << QByteArray("x") << QByteArray("PUT /u HTTP/1.1")
                             << QByteArrayList{"1"};
        QTest::newRow("a verb of the caller's") << QByteArray("PATCH") << "/m?k=v" << QByteArray("abc")
                                                << QByteArray("PATCH /m?k=v HTTP/1.1") << QByteArrayList{"3"};
    }
    void writesTheRequestLineHostAndLength() {
        QFETCH(QByteArray, verb);
        QFETCH(QString, target);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, requestLine);
        QFETCH(QByteArrayList, contentLength);
        ScriptedServer server;
        QVERIFY(server.listen());
        // A 204 has no body, so each row finishes without the response needing a length.
        server.answer(kNoContent);
        HttpClient network;
        QNetworkRequest request(QUrl(server.url(target)));
        request.setRawHeader("X-Trace", "7");
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("text/plain"));
        // The framing is the connection's own: the caller's fields for it are not sent.
        request.setRawHeader("Host", "elsewhere.invalid");
        request.setRawHeader("Content-Length", "99");
        request.setRawHeader("Transfer-Encoding", "chunked");
        request.setRawHeader("Connection", "close");
        Exchange exchange(send(network, request, verb, body));
        QTRY_VERIFY(exchange.isFinished());
        QCOMPARE(exchange.reply->error(), QNetworkReply::NoError);
        QCOMPARE(exchange.status(), 204);

        QCOMPARE(server.requests().size(), 1);
        const auto& seen = server.requests().first();
        // The head is cut at the first CR, so the first piece is the request line without its line
        // end.
        QCOMPARE(seen.head.split('\r').first(), requestLine);
        // The client builds Host from the URL, port included, and does not use the caller's value.
        QCOMPARE(seen.fields("Host"), QByteArrayList{"127.0.0.1:" + QByteArray::number(server.port())});
        QCOMPARE(seen.fields("Content-Length"), contentLength);
        QCOMPARE(seen.fields("Transfer-Encoding"), QByteArrayList());
        QCOMPARE(seen.fields("Connection"), QByteArrayList());
        QCOMPARE(seen.fields("X-Trace"), QByteArrayList{"7"});
        QCOMPARE(seen.fields("Content-Type"), QByteArrayList{"text/plain"});
        QCOMPARE(seen.body, body);
    }

    void readsTheResponse_data() {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<bool>("closeAfter");
        QTest::addColumn<QNetworkReply::NetworkError>("error");
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<int>("status"); // 0: none, -1: not compared
        QTest::addColumn<QByteArray>("body");
        const QByteArray get = "GET";
        const auto noError = QNetworkReply::NoError;
        // The two X-Tag fields differ in letter case. The test expects a single header "a, b" read
        // back under either name.
        QTest::newRow("length, repeated fields joined")
            << get << QByteArray("HTTP/1.1 200 OK\r\nX-Tag: a\r\nContent-Length: 5\r\nx-tag: b\r\n\r\nhello")
            << false << noError << QString() << 200 << QByteArray("hello");
        // The chunk extension ";e=1" carries no data; only the bytes of each chunk count toward
        // the body.
        QTest::newRow("chunked") << get
                                 << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                                               "chunked\r\n\r\n3\r\nabc\r\n2;e=1\r\nde\r\n0\r\n\r\n")
                                 << false << noError << QString() << 200 << QByteArray("abcde");
        // With neither a length nor chunking, the body runs until the server closes the
        // connection, so closeAfter must be true.
        QTest::newRow("until the connection ends")
            << get << QByteArray("HTTP/1.1 200 OK\r\n\r\nto the end") << true << noError << QString() << 200
            << QByteArray("to the end");
        // An interim 1xx response is skipped, so the reply reports only the final 201, and the
        // test checks that metaDataChanged fired exactly once.
        QTest::newRow("interim, then the response")
            << get
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\n!")
            << false << noError << QString() << 201 << QByteArray("!");
        // Any status from 100 to 199 is interim here, even one without a standard name.
        QTest::newRow("an unknown interim status, then the response")
            << get << QByteArray("HTTP/1.1 199 Whatever\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!")
            << false << noError << QString() << 200 << QByteArray("!");
        // The redirect is not followed: the 302 and its empty body are what the caller gets.
        QTest::newRow("a redirect to another origin is the reply")
            << get
            << QByteArray("HTTP/1.1 302 Found\r\nLocation: http://elsewhere.invalid/\r\nContent-Length: 0\r\n\r\n")
            << false << noError << QString() << 302 << QByteArray();
        // A response to HEAD has no body, whatever its Content-Length says, so the reply ends at
        // the blank line.
        QTest::newRow("HEAD, a length and no body")
            << QByteArray("HEAD") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n") << false
            << noError << QString() << 200 << QByteArray();

        const auto closed = QNetworkReply::RemoteHostClosedError;
        const QString cut = QStringLiteral("Connection closed before the response was complete");
        QTest::newRow("closed with no response") << get << QByteArray() << true << closed
                                                 << QStringLiteral("Connection closed") << 0 << QByteArray();
        QTest::newRow("closed in the header fields") << get << QByteArray("HTTP/1.1 200 OK\r\nContent-Le")
                                                     << true << closed << cut << 0 << QByteArray();
        // The status and the five bytes that did arrive stay visible on the reply, but the error
        // still marks it as cut short.
        QTest::newRow("closed short of the length")
            << get << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort") << true << closed
            << cut << 200 << QByteArray("short");
        QTest::newRow("closed between chunks")
            << get << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n") << true
            << closed << cut << 200 << QByteArray("abc");

        const auto broken = QNetworkReply::ProtocolFailure;
        QTest::newRow("not HTTP") << get << QByteArray("SSH-2.0-OpenSSH_9.2\r\n") << false << broken
                                  << QStringLiteral("Invalid HTTP response: Received HTTP/0.9 when not allowed") << 0
                                  << QByteArray();
        // Status -1 skips the status comparison for this row.
        QTest::newRow("bad chunk size")
            << get << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n") << false
            << broken
            << QStringLiteral("Invalid HTTP response: Illegal or missing hexadecimal sequence in chunked-encoding") << -1 << QByteArray();
        // A 101 switch of protocol is not accepted and ends the reply as a protocol failure.
        QTest::newRow("protocol switch")
            << get << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n") << false
            << broken << QStringLiteral("Invalid HTTP response: Unexpected protocol switch") << 0
            << QByteArray();
    }
    void readsTheResponse() {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, response);
        QFETCH(bool, closeAfter);
        QFETCH(QNetworkReply::NetworkError, error);
        QFETCH(QString, errorText);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.answer(response, closeAfter);
        HttpClient network;
        Exchange exchange(send(network, QNetworkRequest(QUrl(server.url(QStringLiteral("/r")))), verb));
        QTRY_VERIFY(exchange.isFinished());
        QCOMPARE(exchange.reply->error(), error);
        // An error shows up as exactly one errorOccurred signal. A success must have reported its
        // header fields exactly once.
        if (error != QNetworkReply::NoError) {
            QCOMPARE(exchange.reply->errorString(), errorText);
            QCOMPARE(exchange.events.count("error"), 1);
        } else {
            QCOMPARE(exchange.events.count("meta"), 1);
        }
        QCOMPARE(exchange.events.count("finished"), 1);
        QCOMPARE(exchange.events.last(), QByteArray("finished"));
        if (status >= 0) {
            QCOMPARE(exchange.status(), status);
        }
        QCOMPARE(exchange.body, body);
        // Rows with no X-Tag field expect an empty value, so this also checks that no stray header
        // appears.
        if (status == 200 && verb == "GET") {
            QCOMPARE(exchange.reply->rawHeader("X-Tag"),
                     QByteArray(response.contains("X-Tag") ? "a, b" : ""));
        }
        QCOMPARE(server.requests().size(), 1);
        // After a protocol failure the client must drop the connection instead of keeping it for
        // reuse, so the server sees the connection end.
        if (error == QNetworkReply::ProtocolFailure) {
            QTRY_VERIFY(server.isClosed(0));
        }
    }

    // The response arrives in pieces cut inside a line, between CR and LF, inside a chunk.
    void readsAResponseCutAnywhere() {
        ScriptedServer server;
        QVERIFY(server.listen());
        HttpClient network;
        Exchange exchange(network.send(QNetworkRequest(QUrl(server.url(QStringLiteral("/split")))), "GET"));
        // Nothing is scripted, so the server stays silent and the test writes the response piece
        // by piece.
        QTRY_COMPARE(server.requests().size(), 1);
        const QByteArrayList pieces{"HTTP/1.1 100 Con",
                                    "tinue\r\n\r\nHTTP/1.",
                                    "1 200 OK\r",
                                    "\nTransfer-Enc",
                                    "oding: chunked\r\nX-A: 1\r\n\r",
                                    "\n5",
                                    ";x=y\r\nhel",
                                    "lo\r",
                                    "\n7\r\n, ",
                                    "world\r\n0\r",
                                    "\nTrailer: t\r\n",
                                    "\r\n"};
        // Each piece must have reached the client's socket, and the client must have had an
        // event-loop pass to read it, before the next piece is written. This keeps each cut
        // visible to the parser instead of merging pieces.
        for (const QByteArray& piece : pieces) {
            // The reply must not finish early: the response completes only with the final blank
            // line after the trailer.
            QVERIFY(!exchange.isFinished());
            server.write(0, piece);
            QTRY_VERIFY(server.isDelivered(0));
            QCoreApplication::processEvents();
        }
        QTRY_VERIFY(exchange.isFinished());
        QCOMPARE(exchange.reply->error(), QNetworkReply::NoError);
        QCOMPARE(exchange.status(), 200);
        QCOMPARE(exchange.reply->rawHeader("X-A"), QByteArray("1"));
        QCOMPARE(exchange.body, QByteArray("hello, world"));
        QCOMPARE(exchange.events.count("meta"), 1);
        // The body arrives over several pieces, so it cannot come in a single readyRead.
        QVERIFY(exchange.events.count("read") >= 2);
    }

    // The server keeps the first connection open either way: the client decides.
    void reusesAConnectionOnlyWhenTheResponseAllows_data() {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<bool>("serverCloses");
        QTest::addColumn<bool>("reused");
        const QByteArray get = "GET";
        QTest::newRow("length") << get << kOk << false << true;
        QTest::newRow("chunked") << get
                                 << QByteArray(
                                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                                 << false << true;
        // A HEAD response ends at its blank line despite the declared length of 50, so the
        // connection is ready for the next request.
        QTest::newRow("HEAD with a length")
            << QByteArray("HEAD") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n") << false
            << true;
        QTest::newRow("204") << get << kNoContent << false << true;
        QTest::newRow("Connection: close")
            << get << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok")
            << false << false;
        QTest::newRow("HTTP/1.0") << get << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")
                                  << false << false;
        // Bytes that follow a complete response cannot belong to any request, so the client does
        // not keep that connection.
        QTest::newRow("bytes beyond the response") << get << kOk + "HTTP/1.1 200 OK\r\n" << false << false;
        QTest::newRow("until the connection ends")
            << get << QByteArray("HTTP/1.1 200 OK\r\n\r\nall") << true << false;
    }
    void reusesAConnectionOnlyWhenTheResponseAllows() {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, response);
        QFETCH(bool, serverCloses);
        QFETCH(bool, reused);
        ScriptedServer server;
        QVERIFY(server.listen());
        // The second scripted answer is for the GET that follows, on whichever connection it uses.
        server.answer(response, serverCloses);
        server.answer(kOk);
        HttpClient network;
        const QNetworkRequest request(QUrl(server.url(QStringLiteral("/k"))));
        Exchange first(send(network, request, verb));
        QTRY_VERIFY(first.isFinished());
        QCOMPARE(first.reply->error(), QNetworkReply::NoError);
        Exchange second(network.send(request, "GET"));
        QTRY_VERIFY(second.isFinished());
        QCOMPARE(second.reply->error(), QNetworkReply::NoError);
        QCOMPARE(second.body, QByteArray("ok"));
        QCOMPARE(server.requests().size(), 2);
        // Connection index 0 means the second request reused the first connection; index 1 means a
        // new one was opened.
        QCOMPARE(server.requests()[1].connection, reused ? 0 : 1);
        // When the client does not reuse the first connection, it closes it itself, even in rows
        // where the server left it open.
        QCOMPARE(server.isClosed(0), !reused);
    }

    // Two requests at once to one origin go on two connections, one exchange each.
    void aBusyConnectionIsNotShared() {
        ScriptedServer server;
        QVERIFY(server.listen());
        HttpClient network;
        const QNetworkRequest request(QUrl(server.url(QStringLiteral("/busy"))));
        Exchange first(network.send(request, "GET"));
        // The server is silent, so the first exchange is still waiting for its response when the
        // second one starts.
        QTRY_COMPARE(server.requests().size(), 1);
        // The second request must not queue behind the first, or pipeline onto its connection; the
        // server sees it arrive on connection 1.
        Exchange second(network.send(request, "GET"));
        QTRY_COMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests()[1].connection, 1);
        // The answers are written in the opposite order of the requests, which shows that each
        // reply reads only its own connection.
        server.write(1, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
        server.write(0, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
        QTRY_VERIFY(first.isFinished() && second.isFinished());
        QCOMPARE(first.body, QByteArray("first"));
        QCOMPARE(second.body, QByteArray("second"));
    }

    void anIdleConnectionTheServerClosedIsReplaced_data() {
        QTest::addColumn<bool>("clientNoticesFirst");
        QTest::newRow("the client has seen the close") << true;
        QTest::newRow("the close crosses the next request") << false;
    }
    void anIdleConnectionTheServerClosedIsReplaced() {
        QFETCH(bool, clientNoticesFirst);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.answer(kOk);
        server.answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain");
        HttpClient network;
        const QNetworkRequest request(QUrl(server.url(QStringLiteral("/idle"))));
        Exchange first(network.send(request, "GET"));
        QTRY_VERIFY(first.isFinished());
        // The server ends the idle kept connection, as a server's idle timeout would.
        server.close(0);
        if (clientNoticesFirst) {
            // The test waits until the client holds no QTcpSocket child. In the other row, the
            // next request goes out at once, so the close and the request may cross.
            QTRY_VERIFY(network.findChildren<QTcpSocket*>().isEmpty());
        }
        answeredOnASecondConnection(network, request, server, "again");
    }

    // Every scripted answer closes its connection; an answer left over shows a retry that
    // should not have happened. A request goes once more, on a new connection, when the kept
    // connection it went out on closed before any byte of the response: the server that
    // closed it had not answered, whatever it read. Never after a response began, never when
    // the connection was new, and never a third time.
    void aRequestIsSentOnceMoreOnlyWhenItsKeptConnectionClosedUnanswered_data() {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<qsizetype>("bodySize");
        QTest::addColumn<bool>("onKeptConnection");
        QTest::addColumn<QByteArrayList>("answers");
        QTest::addColumn<QNetworkReply::NetworkError>("error");
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<int>("attempts");
        const auto closed = QNetworkReply::RemoteHostClosedError;
        const auto noError = QNetworkReply::NoError;
        const QString closedText = QStringLiteral("Connection closed");
        const QString cutText = QStringLiteral("Connection closed before the response was complete");
        const QByteArray post = "POST";
        // 2 MiB. In the closeOnArrival rows, the server aborts on the first bytes it reads, before
        // the whole body has come in.
        const qsizetype large = 2 * 1024 * 1024;
        // An empty answer with close: the server reads the whole request, writes nothing, and
        // closes. The retry then gets kOk on a new connection.
        QTest::newRow("POST, kept, read and closed unanswered, then answered")
            << post << qsizetype(4) << true << QByteArrayList{"", kOk} << noError << QString() << 2;
        QTest::newRow("large POST, kept, closed as it arrives, then answered")
            << post << large << true << QByteArrayList{kClosedOnArrival, kOk} << noError << QString() << 2;
        // The second attempt also closes unanswered, and no third attempt follows, so kOk stays
        // queued and the error reaches the caller.
        QTest::newRow("POST, kept, closed unanswered, and again on the new connection")
            << post << qsizetype(4) << true << QByteArrayList{"", "", kOk} << closed << closedText << 2;
        QTest::newRow("large POST, kept, closed as it arrives, and again on the new connection")
            << post << large << true << QByteArrayList{kClosedOnArrival, kClosedOnArrival, kOk} << closed
            << closedText << 2;
        // Once any byte of the response has arrived, the request is not sent again, even on a kept
        // connection.
        QTest::newRow("POST, kept, closed part way through the response")
            << post << qsizetype(4) << true << QByteArrayList{"HTTP/1.1 200 OK\r\n", kOk} << closed << cutText
            << 1;
        // On a connection opened for this very request, a close without an answer is reported, not
        // retried.
        QTest::newRow("POST, new, closed unanswered")
            << post << qsizetype(4) << false << QByteArrayList{"", kOk} << closed << closedText << 1;
        QTest::newRow("large POST, new, closed as it arrives")
            << post << large << false << QByteArrayList{kClosedOnArrival, kOk} << closed << closedText << 1;
        // The rule does not depend on the verb: a GET is sent once more under the same conditions.
        QTest::newRow("GET, kept, closed unanswered, then answered")
            << QByteArray("GET") << qsizetype(0) << true << QByteArrayList{"", kOk} << noError << QString()
            << 2;
        QTest::newRow("GET, new, closed unanswered") << QByteArray("GET") << qsizetype(0) << false
                                                     << QByteArrayList{"", kOk} << closed << closedText << 1;
    }
    void aRequestIsSentOnceMoreOnlyWhenItsKeptConnectionClosedUnanswered() {
        QFETCH(QByteArray, verb);
        QFETCH(qsizetype, bodySize);
        QFETCH(bool, onKeptConnection);
        QFETCH(QByteArrayList, answers);
        QFETCH(QNetworkReply::NetworkError, error);
        QFETCH(QString, errorText);
        QFETCH(int, attempts);
        ScriptedServer server;
        QVERIFY(server.listen());
        HttpClient network;
        const QNetworkRequest request(QUrl(server.url(QStringLiteral("/again"))));
        // A GET answered on the first connection leaves that connection kept, so the request under
        // test goes out on it.
        if (onKeptConnection) {
            server.answer(kOk);
            Exchange first(network.send(request, "GET"));
            QTRY_VERIFY(first.isFinished());
            QCOMPARE(first.reply->error(), QNetworkReply::NoError);
        }
        // This counts the warm-up request, so the checks below look only at the attempts of the
        // request under test.
        const int before = int(server.requests().size());
        // The answers are queued only after the warm-up, so the first of them applies to the
        // request under test.
        for (const QByteArray& answer : answers) {
            if (answer == kClosedOnArrival) {
                server.closeOnArrival();
            } else {
                server.answer(answer, true);
            }
        }
        QByteArray body(bodySize, Qt::Uninitialized);
        // The seed is the body size, so each row's body is the same on every run. Filling
        // body.size() / 4 words covers all bytes of sizes that are multiples of four; size 0 fills
        // nothing.
        QRandomGenerator(bodySize).fillRange(reinterpret_cast<quint32*>(body.data()), body.size() / 4);
        Exchange exchange(network.send(request, verb, body));
        QTRY_VERIFY(exchange.isFinished());
        QCOMPARE(exchange.reply->error(), error);
        if (error != QNetworkReply::NoError) {
            QCOMPARE(exchange.reply->errorString(), errorText);
        } else {
            QCOMPARE(exchange.body, QByteArray("ok"));
        }
        QCOMPARE(exchange.events.count("finished"), 1);
        QCOMPARE(server.requests().size() - before, attempts);
        for (int attempt = 0; attempt < attempts; ++attempt) {
            const auto& seen = server.requests()[before + attempt];
            QVERIFY(seen.head.startsWith(verb + " /again "));
            // A request closed on arrival is recorded with an empty body, so only fully read
            // attempts are compared with what was sent.
            if (answers[attempt] != kClosedOnArrival) {
                QVERIFY(seen.body == body);
            }
            if (attempt > 0) {
                // Each further attempt arrives on the connection after the previous attempt's,
                // i.e. on a newly opened one.
                QCOMPARE(seen.connection, server.requests()[before + attempt - 1].connection + 1);
            }
        }
    }

    void aRequestThatCouldWriteLinesOfItsOwnIsRefusedUnsent_data() {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        const QByteArray post = "POST";
        QTest::newRow("CR LF in the value") << post << QByteArray("X-Note") << QByteArray("a\r\nInjected: yes");
        QTest::newRow("LF in the value") << post << QByteArray("X-Note") << QByteArray("a\nb");
        QTest::newRow("CR in the value") << post << QByteArray("X-Note") << QByteArray("a\rb");
        QTest::newRow("NUL in the value") << post << QByteArray("X-Note") << QByteArray("a\0b", 3);
        QTest::newRow("CR LF in the name") << post << QByteArray("X-Note\r\nInjected") << QByteArray("yes");
        // A space is not allowed in a field name, so "X Note" is refused like the rows carrying
        // line breaks.
        QTest::newRow("a name that is not a token") << post << QByteArray("X Note") << QByteArray("yes");
        // This verb would write a whole request line and the start of a field of its own.
        QTest::newRow("a verb that is not a token")
            << QByteArray("GET /other HTTP/1.1\r\nX:") << QByteArray("X-Note") << QByteArray("yes");
    }
    void aRequestThatCouldWriteLinesOfItsOwnIsRefusedUnsent() {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.answer(kOk);
        HttpClient network;
        QNetworkRequest request(QUrl(server.url(QStringLiteral("/h"))));
        request.setRawHeader(name, value);
        // The body "secret" would show in the server's records if any byte of this request were
        // written.
        Exchange refused(network.send(request, verb, QByteArray("secret")));
        QTRY_VERIFY(refused.isFinished());
        QCOMPARE(refused.reply->error(), QNetworkReply::ProtocolInvalidOperationError);
        // The refused reply reports no header fields and no data, only the error and then
        // finished.
        QCOMPARE(refused.events, (QByteArrayList{"error", "finished"}));
        // A clean request after it is the only thing the server ever sees.
        Exchange clean(network.send(QNetworkRequest(QUrl(server.url(QStringLiteral("/clean")))), "GET"));
        QTRY_VERIFY(clean.isFinished());
        QCOMPARE(clean.reply->error(), QNetworkReply::NoError);
        // A single connection shows that the refused request never even connected.
        QCOMPARE(server.connectionCount(), 1);
        QCOMPARE(server.requests().size(), 1);
        QVERIFY(server.requests().first().head.startsWith("GET /clean "));
    }

    // A caller that reads the body whole bounds it: a declared length or a body that grows
    // past the bound ends the reply with an error, and what came is not taken for the answer.
    void aBodyPastItsBoundEndsTheReply_data() {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<QNetworkReply::NetworkError>("error");
        // 2000 bytes is twice the bound of 1000 passed to send() in the test.
        const QByteArray big(2000, 'x');
        QTest::newRow("declared length past the bound")
            << "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + big << QNetworkReply::UnknownContentError;
        // The chunk size 7d0 is hexadecimal for 2000, so this body is past the bound without any
        // declared length.
        QTest::newRow("chunks past the bound")
            << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + big + "\r\n0\r\n\r\n"
            << QNetworkReply::UnknownContentError;
        // A body of exactly 1000 bytes is accepted, so a body may reach the bound but not exceed
        // it.
        QTest::newRow("within the bound") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n") +
                                                 QByteArray(1000, 'x')
                                          << QNetworkReply::NoError;
    }
    void aBodyPastItsBoundEndsTheReply() {
        QFETCH(QByteArray, response);
        QFETCH(QNetworkReply::NetworkError, error);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.answer(response);
        HttpClient network;
        // The fourth argument is the bound on the body in bytes.
        Exchange exchange(network.send(QNetworkRequest(QUrl(server.url(QStringLiteral("/big")))), "GET", {}, 1000));
        QTRY_VERIFY(exchange.isFinished());
        QCOMPARE(exchange.reply->error(), error);
        // Even when the reply ends with an error, the bytes already delivered never exceed the
        // bound.
        QVERIFY(exchange.body.size() <= 1000);
    }

    void endingAnExchangeMidResponseClosesItsConnection_data() {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<QString>("how");
        // 100 bytes are declared but only 4 sent, so the reply is still open when the test ends
        // it.
        const QByteArray part = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart";
        // The length is declared but no body bytes follow, so aborting on the header fields
        // happens before any data.
        const QByteArray headers = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
        QTest::newRow("aborted after part of the body") << part << "abort";
        QTest::newRow("aborted as the header fields arrive") << headers << "abort on metaDataChanged";
        QTest::newRow("aborted as part of the body arrives") << part << "abort on readyRead";
        QTest::newRow("reply deleted after part of the body") << part << "delete reply";
        QTest::newRow("client deleted after part of the body") << part << "delete client";
    }
    void endingAnExchangeMidResponseClosesItsConnection() {
        QFETCH(QByteArray, response);
        QFETCH(QString, how);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.answer(response);
        // Holding the client in a unique_ptr lets the "delete client" row destroy it mid-exchange
        // and check later whether it still exists.
        auto network = std::make_unique<HttpClient>();
        const QNetworkRequest request(QUrl(server.url(QStringLiteral("/end"))));
        Exchange exchange(network->send(request, "GET"));
        if (how == QLatin1String("abort on metaDataChanged")) {
            // The hooks abort from inside the reply's own signal handler, not afterwards from the
            // test body.
            exchange.onMetaData = [&exchange] {
                exchange.reply->abort();
            };
        } else if (how == QLatin1String("abort on readyRead")) {
            exchange.onReadyRead = [&exchange] {
                exchange.reply->abort();
            };
        }
        // The test waits until part of the response has arrived, or the hook has already ended the
        // reply.
        QTRY_VERIFY(!exchange.body.isEmpty() || exchange.isFinished() || exchange.events.contains("meta"));
        if (how == QLatin1String("abort")) {
            exchange.reply->abort();
        } else if (how == QLatin1String("delete reply")) {
            delete exchange.reply.data();
        } else if (how == QLatin1String("delete client")) {
            // The reply is gone with its client, which the QPointer in Exchange shows by becoming
            // null.
            network.reset();
            QVERIFY(exchange.reply.isNull());
        }
        // The client must close a connection whose response it left half-read, since the remaining
        // bytes would confuse a later request.
        QTRY_VERIFY(server.isClosed(0));
        if (how.startsWith(QLatin1String("abort"))) {
            QCOMPARE(exchange.reply->error(), QNetworkReply::OperationCanceledError);
            QVERIFY(exchange.reply->isFinished());
            QCOMPARE(exchange.events.count("finished"), 1);
            // The abort reports the error and then finished, and nothing follows them.
            QCOMPARE(exchange.events.mid(exchange.events.indexOf("error")),
                     (QByteArrayList{"error", "finished"}));
            if (how.endsWith(QLatin1String("metaDataChanged"))) {
                QCOMPARE(exchange.body, QByteArray());
            }
        }
        // If the client still exists, its next request must go out on a new connection and
        // succeed.
        if (network) {
            server.answer(kOk);
            answeredOnASecondConnection(*network, request, server, "ok");
        }
    }

    void uploadsALargeBodyWhole() {
        QByteArray data(2 * 1024 * 1024, Qt::Uninitialized);
        // A fixed seed keeps the 2 MiB body the same from run to run.
        QRandomGenerator random(20);
        random.fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.route("POST", QStringLiteral("/upload"), FakeResponse::text(200, "got it"));
        HttpClient network;
        QNetworkRequest request(QUrl(backend.baseURL() + QStringLiteral("/upload")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
        Exchange exchange(network.send(request, "POST", data));
        QTRY_VERIFY(exchange.isFinished());
        QCOMPARE(exchange.reply->error(), QNetworkReply::NoError);
        QCOMPARE(exchange.body, QByteArray("got it"));
        QCOMPARE(backend.requests().size(), 1);
        QVERIFY(backend.requests().first().body == data);
        QVERIFY(!exchange.uploads.isEmpty());
        // The last progress report must be the whole size over the whole size, so the upload ends
        // reported as complete.
        QCOMPARE(exchange.uploads.last(), (QPair<qint64, qint64>(data.size(), data.size())));
        // The total stays the full size in every report, and the count sent never goes down.
        for (qsizetype i = 0; i < exchange.uploads.size(); ++i) {
            QCOMPARE(exchange.uploads[i].second, qint64(data.size()));
            QVERIFY(i == 0 || exchange.uploads[i].first >= exchange.uploads[i - 1].first);
        }
    }

    void trustsOnlyTheCertificatesItIsGiven_data() {
        QTest::addColumn<QString>("served"); // the server's certificate
        QTest::addColumn<bool>("trusted");   // whether the client trusts it
        QTest::addColumn<QNetworkReply::NetworkError>("error");
        QTest::newRow("untrusted") << "here" << false << QNetworkReply::SslHandshakeFailedError;
        QTest::newRow("trusted") << "here" << true << QNetworkReply::NoError;
        QTest::newRow("trusted, for another name")
            << "elsewhere" << true << QNetworkReply::SslHandshakeFailedError;
    }
    void trustsOnlyTheCertificatesItIsGiven() {
        QFETCH(QString, served);
        QFETCH(bool, trusted);
        QFETCH(QNetworkReply::NetworkError, error);
        const auto certificates =
            QSslCertificate::fromPath(m_certificates.filePath(served + QStringLiteral(".pem")));
        QCOMPARE(certificates.size(), 1);
        QFile keyFile(m_certificates.filePath(served + QStringLiteral(".key")));
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        // The keys were made with -newkey ec, so they are read as EC keys.
        const QSslKey key(&keyFile, QSsl::Ec);
        QVERIFY(!key.isNull());
        auto* tls = new QSslServer;
        QSslConfiguration serverConfiguration = QSslConfiguration::defaultConfiguration();
        serverConfiguration.setLocalCertificate(certificates.first());
        serverConfiguration.setPrivateKey(key);
        // The server asks for no client certificate, so only the client's checks of the server
        // decide the handshake.
        serverConfiguration.setPeerVerifyMode(QSslSocket::VerifyNone);
        tls->setSslConfiguration(serverConfiguration);
        // The ScriptedServer takes the QSslServer as its child, so it is deleted with it.
        ScriptedServer server(tls);
        QVERIFY(server.listen());
        // The body "secret" reaches the client only when it trusts the server, and the second
        // answer serves the reuse check.
        server.answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
        server.answer(kOk);

        HttpClient::Options options;
        // Without caFile, the client uses its default trust, which these self-signed certificates
        // are not part of.
        if (trusted) {
            options.caFile = m_certificates.filePath(served + QStringLiteral(".pem"));
        }
        HttpClient network(options);
        const QNetworkRequest request(QUrl(server.url(QStringLiteral("/tls"), QStringLiteral("https"))));
        Exchange exchange(network.send(request, "GET"));
        QTRY_VERIFY(exchange.isFinished());
        QCOMPARE(exchange.reply->error(), error);
        QCOMPARE(exchange.events.count("finished"), 1);
        if (error != QNetworkReply::NoError) {
            // The failed handshake leaves no request recorded: nothing was sent in clear.
            QCOMPARE(server.requests().size(), 0);
            return;
        }
        QCOMPARE(exchange.status(), 200);
        QCOMPARE(exchange.body, QByteArray("secret"));
        Exchange second(network.send(request, "GET"));
        QTRY_VERIFY(second.isFinished());
        QCOMPARE(second.body, QByteArray("ok"));
        QCOMPARE(server.requests().size(), 2);
        // The second request uses the first TLS connection again, with no second handshake.
        QCOMPARE(server.requests()[1].connection, 0);
    }

    // libcurl asks to hear of a writable socket all through an HTTP/2 upload, also while the
    // server's flow-control window is shut and it has nothing it may send: the client then
    // waits for data alone, and the upload goes on when the window opens.
    void anUploadWaitingForTheServersWindowIsNotWokenByAWritableSocket() {
        Http2WindowServer server(m_proxiedCertificate.serverConfiguration());
        QVERIFY(server.listen());
        HttpClient::Options options;
        options.caFile = m_proxiedCertificate.pemPath();
        HttpClient network(options);
        // 256 KiB is four times the default window, so the upload must stall until widenWindow().
        QByteArray body(256 * 1024, Qt::Uninitialized);
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(body.data()), body.size() / 4);
        Exchange exchange(network.send(QNetworkRequest(QUrl(server.url())), "POST", body));
        // Exactly 65,535 bytes arrive: the client stops where the window ends and sends no more.
        QTRY_COMPARE(server.body().size(), qsizetype(Http2WindowServer::kDefaultWindow));
        // The lambda counts the client's enabled QSocketNotifier children of the given type.
        const auto watched = [&network](QSocketNotifier::Type type) {
            const auto notifiers = network.findChildren<QSocketNotifier*>();
            return std::count_if(notifiers.begin(), notifiers.end(), [type](const QSocketNotifier* notifier) {
                return notifier->isEnabled() && notifier->type() == type;
            });
        };
        // While the window is shut, no write notifier stays enabled, and exactly one read notifier
        // waits for the server.
        QTRY_COMPARE(watched(QSocketNotifier::Write), 0);
        QCOMPARE(watched(QSocketNotifier::Read), 1);
        QVERIFY(!exchange.isFinished());

        // The new 1 MiB of window exceeds the 262,144 - 65,535 = 196,609 bytes still to send, so
        // the rest of the body can follow.
        server.widenWindow();
        QTRY_VERIFY(exchange.isFinished());
        QCOMPARE(exchange.reply->error(), QNetworkReply::NoError);
        QCOMPARE(exchange.status(), 200);
        QCOMPARE(exchange.body, QByteArray("ok"));
        QVERIFY(server.body() == body);
    }

    // The proxy variables as libcurl reads them: the request goes through the proxy (plain
    // HTTP in absolute form, HTTPS through a CONNECT tunnel that carries TLS to the server) and
    // reaches the server, unless no_proxy covers the host; a variable of the other scheme is
    // not used.
    void theProxyEnvironmentIsHonoured_data() {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<bool>("bypassed");
        QTest::addColumn<bool>("proxied");
        QTest::newRow("http_proxy") << QByteArray("http_proxy") << "http" << false << true;
        QTest::newRow("https_proxy") << QByteArray("https_proxy") << "https" << false << true;
        QTest::newRow("all_proxy") << QByteArray("all_proxy") << "http" << false << true;
        QTest::newRow("all_proxy, https") << QByteArray("all_proxy") << "https" << false << true;
        // A proxy variable for the other scheme is ignored, so the request goes straight to the
        // server.
        QTest::newRow("https_proxy, http") << QByteArray("https_proxy") << "http" << false << false;
        QTest::newRow("http_proxy, https") << QByteArray("http_proxy") << "https" << false << false;
        QTest::newRow("http_proxy, no_proxy covers the host")
            << QByteArray("http_proxy") << "http" << true << false;
        QTest::newRow("https_proxy, no_proxy covers the host")
            << QByteArray("https_proxy") << "https" << true << false;
    }
    void theProxyEnvironmentIsHonoured() {
        QFETCH(QByteArray, variable);
        QFETCH(QString, scheme);
        QFETCH(bool, bypassed);
        QFETCH(bool, proxied);
        const bool tls = scheme == QLatin1String("https");
        FakeBackend server;
        // The HTTPS rows use the shared test certificate; caFile below makes the client trust it.
        QVERIFY(tls ? server.listen(m_proxiedCertificate.serverConfiguration()) : server.listen());
        server.route("POST", QStringLiteral("/chat"), FakeResponse::text(200, "answer"));
        FakeForwardProxy proxy;
        QVERIFY(proxy.listen());
        // The guard unsets both variables even when a check fails and returns early, so later
        // tests run without them. Values set before the test are not restored.
        const auto restore = qScopeGuard([variable] {
            qunsetenv(variable.constData());
            qunsetenv("no_proxy");
        });
        qputenv(variable.constData(), proxy.url().toUtf8());
        if (bypassed) {
            qputenv("no_proxy", "127.0.0.1");
        }
        HttpClient::Options options;
        options.caFile = m_proxiedCertificate.pemPath();
        // The client is created only after the variables are set.
        HttpClient network(options);
        const QString target = server.baseURL() + QStringLiteral("/chat");
        Exchange exchange(network.send(QNetworkRequest(QUrl(target)), "POST", "question"));
        QTRY_VERIFY(exchange.isFinished());
        QCOMPARE(exchange.reply->error(), QNetworkReply::NoError);
        QCOMPARE(exchange.body, QByteArray("answer"));
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().path, QByteArray("/chat"));
        QCOMPARE(server.requests().first().body, QByteArray("question"));
        if (!proxied) {
            // A bypassed or ignored proxy never receives any connection at all.
            QCOMPARE(proxy.connectionCount(), 0);
            return;
        }
        const QByteArray authority = "127.0.0.1:" + QByteArray::number(server.port());
        // Plain HTTP goes through the proxy as one request in absolute form, with the full target
        // URL. HTTPS goes as one CONNECT to the server's host and port, and the server still
        // receives the request.
        QCOMPARE(proxy.requestLines(), QByteArrayList{tls ? "CONNECT " + authority + " HTTP/1.1"
                                                          : "POST " + target.toUtf8() + " HTTP/1.1"});
    }

private:
    // The directory and the certificates generated into it are removed when the test object is
    // destroyed.
    QTemporaryDir m_certificates;
    TestCertificate m_proxiedCertificate;
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, which gives the event loop that
// QTRY_VERIFY and the sockets rely on.
QTEST_GUILESS_MAIN(HttpClientTests)
#include "HttpClientTests.moc"
