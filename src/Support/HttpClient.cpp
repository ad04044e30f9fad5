#include "Support/HttpClient.h"

#include "Support/CurlEntryPoints.h"

#include <QHash>
#include <QList>
#include <QNetworkReply>
#include <QPointer>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <optional>
#include <utility>
#include <cstring>
#include <cstddef>
#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace mirelo {

namespace {

constexpr int kMaxRedirects = 20;

bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(const QByteArray& text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c != 0 && isTokenChar(c); });
}

bool isSafeValue(const QByteArray& value) {
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

bool isFramingHeader(const QByteArray& name) {
    for (const char* framing : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Expect"}) {
        if (name.compare(framing, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// The bytes written to a TCP socket so far, sent or still queued; nothing where the system
// does not tell (not TCP, an older kernel).
std::optional<quint64> bytesWrittenTo(curl_socket_t socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans) {
        return std::nullopt;
    }
    return info.tcpi_bytes_sent - info.tcpi_bytes_retrans + info.tcpi_notsent_bytes;
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    const auto defaultPort = [](const QUrl& url) {
        return url.scheme() == QLatin1String("https") ? 443 : 80;
    };
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(defaultPort(a)) == b.port(defaultPort(b));
}

} // namespace

// One request and its response, as the caller sees them. libcurl's callbacks only record
// what happened; HttpClient::Private::dispatch() tells the caller afterwards.
class HttpReply final : public QNetworkReply {
public:
    HttpReply(HttpClient::Private& client, const QNetworkRequest& request, QByteArray verb, QByteArray body,
              qint64 maxBodyBytes, QObject* parent);
    ~HttpReply() override;

    void abort() override;
    qint64 bytesAvailable() const override {
        return m_received.size() - m_readOffset + QNetworkReply::bytesAvailable();
    }
    bool isSequential() const override { return true; }

    // Refuses a request that could write lines of its own; starts the rest.
    void start();
    // libcurl has ended the transfer (the handle is out of the multi again).
    void transferDone(CURLcode result);
    // Tells the caller what the callbacks recorded; false when the reply or client went.
    bool dispatch();

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onWrite(char* data, size_t size, size_t count, void* self);
    static size_t onRead(char* data, size_t size, size_t count, void* self);
    static int onSeek(void* self, curl_off_t offset, int origin);
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);

    bool configure();
    bool sendAgainIfKeptConnectionClosedUnanswered(CURLcode result);
    void detach();
    void fail(NetworkError error, const QString& text);
    void headersComplete();

    HttpClient::Private* m_client;
    CURL* m_easy = nullptr;
    curl_slist* m_headers = nullptr;
    bool m_attached = false;
    QUrl m_url;
    QByteArray m_verb;
    QByteArray m_body;
    qint64 m_bodySent = 0;  // handed to libcurl
    qint64 m_maxBodyBytes;
    int m_redirects = 0;
    // Whether the request has gone once more after its kept connection closed unanswered
    // (libcurl's resend or ours), and whether ours opens a connection of its own.
    bool m_sentAgain = false;
    bool m_freshConnection = false;
    char m_errorText[CURL_ERROR_SIZE] = {};

    // Recorded by the callbacks, told by dispatch().
    QByteArrayList m_headerLines;
    bool m_sawResponse = false;
    std::optional<QUrl> m_redirect;
    bool m_metaPending = false;
    QByteArray m_received;
    qsizetype m_readOffset = 0;
    qint64 m_receivedTotal = 0;
    qint64 m_expectedTotal = -1;
    bool m_readPending = false;
    bool m_finalHeaders = false;
    // A failure a callback found, which ended the transfer.
    std::optional<std::pair<NetworkError, QString>> m_callbackFailure;
    qint64 m_uploaded = 0;
    bool m_uploadPending = false;
    std::optional<std::pair<NetworkError, QString>> m_failure;
    bool m_donePending = false;
};

class HttpClient::Private {
public:
    explicit Private(HttpClient& owner, Options options)
        : q(&owner)
        , m_options(std::move(options)) {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, q, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    }

    ~Private() {
        // Replies first, wherever their owners are: each takes its transfer out of the multi
        // handle.
        while (!m_replies.isEmpty()) {
            delete *m_replies.begin();
        }
        if (m_multi != nullptr) {
            curl_multi_cleanup(m_multi);
            curl_global_cleanup();
        }
        m_timer.stop();
        // libcurl need not say goodbye to the sockets of the connections it kept.
        qDeleteAll(m_watches);
    }

    const Options& options() const { return m_options; }

    // Opens and sets up libcurl at the first request; why it cannot be used, if so.
    std::optional<QString> libraryProblem() {
        if (auto problem = curlLibrary().problem()) {
            return problem;
        }
        multi();
        return std::nullopt;
    }

    // A transfer that comes or goes may have something to write at once.
    void attach(CURL* easy) {
        releaseHeldWrites();
        curl_multi_add_handle(multi(), easy);
    }
    void detach(CURL* easy) {
        releaseHeldWrites();
        curl_multi_remove_handle(m_multi, easy);
    }

    void adopt(HttpReply* reply) { m_replies.insert(reply); }
    void release(HttpReply* reply) { m_replies.remove(reply); }

    void markDirty(HttpReply* reply) {
        if (!m_dirty.contains(reply)) {
            m_dirty.append(reply);
        }
    }

private:
    // Watches one socket for what libcurl asked.
    struct SocketWatch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
        quint64 serial = 0; // tells a watch from a later one of the same socket number
        int wanted = 0;     // CURL_POLL_IN, CURL_POLL_OUT or both
        // libcurl wrote nothing to the writable socket: its writability is not watched again
        // until data arrives, a timeout is due, libcurl asks anew or a transfer comes or goes.
        bool writeHeld = false;

        void apply() const {
            read->setEnabled((wanted & CURL_POLL_IN) != 0);
            write->setEnabled((wanted & CURL_POLL_OUT) != 0 && !writeHeld);
        }
    };

    static int onSocket(CURL*, curl_socket_t socket, int what, void* data, void* socketData) {
        auto* self = static_cast<Private*>(data);
        auto* watch = static_cast<SocketWatch*>(socketData);
        if (what == CURL_POLL_REMOVE) {
            if (watch != nullptr) {
                self->retire(socket, watch);
                curl_multi_assign(self->m_multi, socket, nullptr);
            }
            return 0;
        }
        if (watch == nullptr) {
            watch = new SocketWatch;
            watch->read = new QSocketNotifier(socket, QSocketNotifier::Read, self->q);
            watch->write = new QSocketNotifier(socket, QSocketNotifier::Write, self->q);
            QObject::connect(watch->read, &QSocketNotifier::activated, self->q,
                             [self, socket] { self->act(socket, CURL_CSELECT_IN); });
            QObject::connect(watch->write, &QSocketNotifier::activated, self->q,
                             [self, socket] { self->act(socket, CURL_CSELECT_OUT); });
            watch->serial = ++self->m_watchSerial;
            curl_multi_assign(self->m_multi, socket, watch);
            self->m_watches.insert(socket, watch);
        }
        watch->wanted = what;
        watch->writeHeld = false;
        watch->apply();
        return 0;
    }

    static int onTimer(CURLM*, long milliseconds, void* data) {
        auto* self = static_cast<Private*>(data);
        if (milliseconds < 0) {
            self->m_timer.stop();
        } else {
            // Never from inside libcurl: a due timeout runs on the loop's next turn.
            self->m_timer.start(int(std::min<long>(milliseconds, 24L * 3600 * 1000)));
        }
        return 0;
    }

    // The notifiers may be the ones whose signal is being handled: disabled now, gone later.
    void retire(curl_socket_t socket, SocketWatch* watch) {
        for (QSocketNotifier* notifier : {watch->read, watch->write}) {
            notifier->setEnabled(false);
            QObject::disconnect(notifier, nullptr, q, nullptr);
            notifier->deleteLater();
        }
        m_watches.remove(socket);
        delete watch;
    }

    void releaseHeldWrites() {
        for (SocketWatch* watch : std::as_const(m_watches)) {
            if (std::exchange(watch->writeHeld, false)) {
                watch->apply();
            }
        }
    }

    void act(curl_socket_t socket, int events) {
        QPointer<HttpClient> alive(q);
        // libcurl 7.88 asks for writability all through an HTTP/2 upload, also while the
        // server's flow-control window is shut: a writable socket it then writes nothing to
        // would wake the thread again and again until the window update arrives.
        const SocketWatch* writable = events == CURL_CSELECT_OUT ? m_watches.value(socket) : nullptr;
        const quint64 serial = writable != nullptr ? writable->serial : 0;
        const std::optional<quint64> writtenBefore =
            writable != nullptr ? bytesWrittenTo(socket) : std::nullopt;
        if (events != CURL_CSELECT_OUT) {
            releaseHeldWrites();
        }
        int running = 0;
        curl_multi_socket_action(m_multi, socket, events, &running);
        SocketWatch* watch = writtenBefore ? m_watches.value(socket) : nullptr;
        if (watch != nullptr && watch->serial == serial && bytesWrittenTo(socket) == writtenBefore) {
            watch->writeHeld = true;
            watch->apply();
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            HttpReply* reply = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &reply);
            const CURLcode result = message->data.result;
            // Restarting a redirect adds the handle again: after the message is read.
            reply->transferDone(result);
        }
        while (alive && !m_dirty.isEmpty()) {
            QPointer<HttpReply> reply = m_dirty.takeFirst();
            if (reply) {
                reply->dispatch();
            }
        }
    }

    CURLM* multi() {
        if (m_multi == nullptr) {
            curl_global_init(CURL_GLOBAL_DEFAULT);
            m_multi = curl_multi_init();
            curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &Private::onSocket);
            curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
            curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &Private::onTimer);
            curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
            curl_multi_setopt(m_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, m_options.maxConnections);
            curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, m_options.maxConnections);
        }
        return m_multi;
    }

    HttpClient* q;
    Options m_options;
    CURLM* m_multi = nullptr;
    QTimer m_timer;
    QList<QPointer<HttpReply>> m_dirty;
    QHash<curl_socket_t, SocketWatch*> m_watches;
    quint64 m_watchSerial = 0;
    QSet<HttpReply*> m_replies;
};

HttpReply::HttpReply(HttpClient::Private& client, const QNetworkRequest& request, QByteArray verb,
                     QByteArray body, qint64 maxBodyBytes, QObject* parent)
    : QNetworkReply(parent)
    , m_client(&client)
    , m_url(request.url())
    , m_verb(std::move(verb))
    , m_body(std::move(body))
    , m_maxBodyBytes(maxBodyBytes) {
    m_client->adopt(this);
    setRequest(request);
    setUrl(m_url);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

HttpReply::~HttpReply() {
    detach();
    m_client->release(this);
    if (m_easy != nullptr) {
        curl_easy_cleanup(m_easy);
    }
    if (m_headers != nullptr) {
        curl_slist_free_all(m_headers);
    }
}

void HttpReply::start() {
    bool safe = isToken(m_verb);
    for (const QByteArray& name : request().rawHeaderList()) {
        safe = safe && isToken(name) && isSafeValue(request().rawHeader(name));
    }
    if (!safe) {
        // Like every other failure, told on the loop's next turn.
        fail(ProtocolInvalidOperationError, QStringLiteral("Invalid header field in the request"));
        QTimer::singleShot(0, this, [this] { dispatch(); });
        return;
    }
    if (m_easy == nullptr) {
        if (const auto problem = m_client->libraryProblem()) {
            fail(ProtocolUnknownError, *problem);
            QTimer::singleShot(0, this, [this] { dispatch(); });
            return;
        }
        m_easy = curl_easy_init();
    }
    if (!configure()) {
        fail(ProtocolUnknownError, QStringLiteral("The request could not be prepared"));
        QTimer::singleShot(0, this, [this] { dispatch(); });
        return;
    }
    m_client->attach(m_easy);
    m_attached = true;
}

bool HttpReply::configure() {
    const HttpClient::Options& options = m_client->options();
    CURL* easy = m_easy;
    curl_easy_reset(easy);
    curl_slist_free_all(m_headers);
    m_headers = nullptr;
    const QByteArray url = m_url.toEncoded();
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, url.constData()) == CURLE_OK;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_errorText);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, long(m_freshConnection));
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, options.idleSeconds);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (!options.caFile.isEmpty()) {
        const QByteArray caFile = options.caFile.toLocal8Bit();
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.constData());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, caFile.constData());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpReply::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpReply::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpReply::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    if (m_maxBodyBytes >= 0) {
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_maxBodyBytes));
    }

    bool hasContentType = false;
    for (const QByteArray& name : request().rawHeaderList()) {
        if (isFramingHeader(name)) {
            continue;
        }
        hasContentType = hasContentType || name.compare("Content-Type", Qt::CaseInsensitive) == 0;
        const QByteArray value = request().rawHeader(name);
        // "Name;" is libcurl's way of sending a field with an empty value.
        const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
        m_headers = curl_slist_append(m_headers, line.constData());
    }
    // No waiting for a "100 Continue" before the body, and no form type nobody chose.
    m_headers = curl_slist_append(m_headers, "Expect:");
    const bool hasBody = !m_body.isEmpty() || m_verb == "POST" || m_verb == "PUT" || m_verb == "PATCH";
    if (hasBody && !hasContentType) {
        m_headers = curl_slist_append(m_headers, "Content-Type:");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_headers);

    if (m_verb == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
        // The body from memory through a reader that rewinds, so that libcurl can send the
        // request once more when its kept connection closed before any byte of the response.
        m_bodySent = 0;
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_body.size()));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &HttpReply::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &HttpReply::onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
        if (m_verb != "POST") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m_verb.constData());
        }
    } else if (m_verb != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m_verb.constData());
    }
    return ok;
}

size_t HttpReply::onHeader(char* data, size_t size, size_t count, void* self) {
    auto* reply = static_cast<HttpReply*>(self);
    const size_t length = size * count;
    QByteArray line(data, qsizetype(length));
    reply->m_sawResponse = true;
    if (line != "\r\n" && line != "\n") {
        reply->m_headerLines.append(line.trimmed());
        return length;
    }
    reply->headersComplete();
    return reply->m_callbackFailure ? 0 : length;
}

void HttpReply::headersComplete() {
    const QByteArrayList lines = std::exchange(m_headerLines, {});
    long code = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &code);
    if (code == 101) {
        // Nothing asked to switch: what follows is no HTTP this client reads.
        m_callbackFailure = std::make_pair(ProtocolFailure,
                                           QStringLiteral("Invalid HTTP response: Unexpected protocol switch"));
        return;
    }
    if (code < 200 || lines.isEmpty()) {
        return; // an interim response: the final one follows
    }
    QList<std::pair<QByteArray, QByteArray>> fields;
    for (const QByteArray& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            fields.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
    }
    if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
        for (const auto& [name, value] : fields) {
            if (name.compare("Location", Qt::CaseInsensitive) != 0) {
                continue;
            }
            const QUrl target = m_url.resolved(QUrl::fromEncoded(value));
            if (target.isValid() && sameOrigin(m_url, target) && m_redirects < kMaxRedirects) {
                m_redirect = target;
                m_finalHeaders = true;
                return;
            }
        }
    }
    // The status line: "HTTP/1.1 200 OK", "HTTP/2 200".
    const QByteArrayList status = lines.first().split(' ');
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, int(code));
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute,
                 status.size() > 2 ? status.mid(2).join(' ') : QByteArray());
    for (const auto& [name, value] : fields) {
        const QByteArray existing = rawHeader(name);
        setRawHeader(name, existing.isEmpty() ? value : existing + ", " + value);
    }
    bool hasLength = false;
    const qint64 length = rawHeader("Content-Length").toLongLong(&hasLength);
    m_expectedTotal = hasLength && !hasRawHeader("Transfer-Encoding") ? length : -1;
    m_finalHeaders = true;
    m_metaPending = true;
    m_client->markDirty(this);
}

size_t HttpReply::onWrite(char* data, size_t size, size_t count, void* self) {
    auto* reply = static_cast<HttpReply*>(self);
    const size_t length = size * count;
    if (reply->m_redirect) {
        return length; // the body of a redirect that is followed
    }
    if (reply->m_maxBodyBytes >= 0 && reply->m_receivedTotal + qint64(length) > reply->m_maxBodyBytes) {
        reply->m_callbackFailure = std::make_pair(
            UnknownContentError, QStringLiteral("The response is larger than %1 bytes").arg(reply->m_maxBodyBytes));
        return 0; // ends the transfer
    }
    reply->m_received.append(data, qsizetype(length));
    reply->m_receivedTotal += qint64(length);
    reply->m_readPending = true;
    reply->m_client->markDirty(reply);
    return length;
}

size_t HttpReply::onRead(char* data, size_t size, size_t count, void* self) {
    auto* reply = static_cast<HttpReply*>(self);
    const qint64 piece = std::min<qint64>(qint64(size * count), reply->m_body.size() - reply->m_bodySent);
    std::memcpy(data, reply->m_body.constData() + reply->m_bodySent, size_t(piece));
    reply->m_bodySent += piece;
    return size_t(piece);
}

int HttpReply::onSeek(void* self, curl_off_t offset, int origin) {
    auto* reply = static_cast<HttpReply*>(self);
    if (origin != SEEK_SET || offset < 0 || offset > reply->m_body.size()) {
        return CURL_SEEKFUNC_FAIL;
    }
    // libcurl rewinds a body that went out only to send the request once more.
    reply->m_sentAgain = reply->m_sentAgain || reply->m_bodySent > 0;
    reply->m_bodySent = qint64(offset);
    return CURL_SEEKFUNC_OK;
}

int HttpReply::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* reply = static_cast<HttpReply*>(self);
    if (qint64(uploaded) != reply->m_uploaded && !reply->m_redirect) {
        reply->m_uploaded = qint64(uploaded);
        reply->m_uploadPending = true;
        reply->m_client->markDirty(reply);
    }
    return 0;
}

void HttpReply::transferDone(CURLcode result) {
    detach();
    if (result == CURLE_OK && m_redirect) {
        m_url = *m_redirect;
        m_redirect.reset();
        ++m_redirects;
        long code = 0;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &code);
        // As browsers do: a 303, and a 301 or 302 of a POST, go on as a GET.
        if ((code == 303 && m_verb != "HEAD") || ((code == 301 || code == 302) && m_verb == "POST")) {
            m_verb = "GET";
            m_body.clear();
        }
        m_sawResponse = false;
        m_finalHeaders = false;
        m_uploaded = 0;
        m_sentAgain = m_freshConnection = false;
        setUrl(m_url);
        start();
        return;
    }
    if (sendAgainIfKeptConnectionClosedUnanswered(result)) {
        return;
    }
    const bool started = m_sawResponse;
    long osError = 0;
    curl_easy_getinfo(m_easy, CURLINFO_OS_ERRNO, &osError);
    if (m_callbackFailure) {
        fail(m_callbackFailure->first, m_callbackFailure->second);
        result = CURLE_OK;
    } else if (result == CURLE_OK && !m_finalHeaders) {
        // Closed inside the header fields: libcurl takes what came as the whole.
        result = CURLE_PARTIAL_FILE;
    } else if (result == CURLE_RECV_ERROR && osError == 0) {
        // Not the socket's failure but the response's own framing.
        result = CURLE_WEIRD_SERVER_REPLY;
    }
    switch (result) {
    case CURLE_OK:
        break;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
        fail(RemoteHostClosedError, started ? QStringLiteral("Connection closed before the response was complete")
                                            : QStringLiteral("Connection closed"));
        break;
    case CURLE_FILESIZE_EXCEEDED:
        fail(UnknownContentError, QStringLiteral("The response is larger than %1 bytes").arg(m_maxBodyBytes));
        break;
    case CURLE_COULDNT_CONNECT:
        fail(ConnectionRefusedError, QString::fromUtf8(m_errorText));
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        fail(HostNotFoundError, QString::fromUtf8(m_errorText));
        break;
    case CURLE_COULDNT_RESOLVE_PROXY:
        fail(ProxyNotFoundError, QString::fromUtf8(m_errorText));
        break;
    case CURLE_OPERATION_TIMEDOUT:
        fail(TimeoutError, QString::fromUtf8(m_errorText));
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        fail(SslHandshakeFailedError, QString::fromUtf8(m_errorText));
        break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        fail(ProtocolFailure, QStringLiteral("Invalid HTTP response: %1").arg(QString::fromUtf8(m_errorText)));
        break;
    default:
        fail(UnknownNetworkError, QString::fromUtf8(m_errorText[0] != 0 ? m_errorText : curl_easy_strerror(result)));
        break;
    }
    m_donePending = true;
    m_client->markDirty(this);
}

// libcurl sends a request once more when its kept connection closes while it waits for the
// response, but not when the connection fails while the body is still going out; the server
// has answered nothing either way, so both go once more.
bool HttpReply::sendAgainIfKeptConnectionClosedUnanswered(CURLcode result) {
    if (result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR && result != CURLE_GOT_NOTHING) {
        return false;
    }
    long newConnections = 0;
    curl_easy_getinfo(m_easy, CURLINFO_NUM_CONNECTS, &newConnections);
    if (m_callbackFailure || m_sawResponse || m_sentAgain || newConnections > 0) {
        return false;
    }
    m_sentAgain = m_freshConnection = true;
    m_uploaded = 0;
    start();
    return true;
}

void HttpReply::fail(NetworkError error, const QString& text) {
    if (!m_failure) {
        m_failure = std::make_pair(error, text);
    }
    m_donePending = true;
}

bool HttpReply::dispatch() {
    QPointer<HttpReply> self(this);
    const auto stillOn = [&] {
        return self && !isFinished();
    };
    if (std::exchange(m_metaPending, false)) {
        emit metaDataChanged();
    }
    if (stillOn() && std::exchange(m_uploadPending, false)) {
        emit uploadProgress(m_uploaded, m_body.size());
    }
    if (stillOn() && std::exchange(m_readPending, false)) {
        emit readyRead();
        if (stillOn()) {
            emit downloadProgress(m_receivedTotal, m_expectedTotal);
        }
    }
    if (!stillOn() || !std::exchange(m_donePending, false)) {
        return bool(self);
    }
    if (m_failure) {
        setError(m_failure->first, m_failure->second);
        emit errorOccurred(m_failure->first);
        if (!stillOn()) {
            return bool(self);
        }
    }
    setFinished(true);
    emit finished();
    return bool(self);
}

void HttpReply::detach() {
    if (m_attached) {
        m_attached = false;
        m_client->detach(m_easy);
    }
}

void HttpReply::abort() {
    if (isFinished()) {
        return;
    }
    detach();
    m_metaPending = m_readPending = m_uploadPending = m_donePending = false;
    setError(OperationCanceledError, QStringLiteral("Operation canceled"));
    QPointer<HttpReply> self(this);
    emit errorOccurred(OperationCanceledError);
    if (self && !isFinished()) {
        setFinished(true);
        emit finished();
    }
}

qint64 HttpReply::readData(char* data, qint64 maxSize) {
    const qint64 count = std::min<qint64>(maxSize, m_received.size() - m_readOffset);
    std::memcpy(data, m_received.constData() + m_readOffset, size_t(count));
    m_readOffset += count;
    if (m_readOffset == m_received.size()) {
        m_received.clear();
        m_readOffset = 0;
    }
    return count;
}

HttpClient::HttpClient(QObject* parent)
    : HttpClient(Options{}, parent) {}

HttpClient::HttpClient(Options options, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>(*this, std::move(options))) {}

HttpClient::~HttpClient() {
    d.reset();
}

QNetworkReply* HttpClient::send(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body,
                                qint64 maxBodyBytes, QObject* owner) {
    auto* reply = new HttpReply(*d, request, verb, body, maxBodyBytes, owner != nullptr ? owner : this);
    reply->start();
    return reply;
}

} // namespace mirelo
