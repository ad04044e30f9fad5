#pragma once

// The one HTTP client of the process, on libcurl: made once by the application and handed to
// every client, so every request shares its kept connections (a connection warmed at launch
// serves the memory calls and the chat request alike). libcurl's multi interface runs on the
// Qt event loop: a socket notifier per socket it watches and one timer.
//
// A request returns a QNetworkReply, so it is awaited, bounded and aborted the way every
// client already does (NetworkAwait.h, ReplyDeadline): metaDataChanged once with the final
// status (HttpStatusCodeAttribute, HttpReasonPhraseAttribute) and the header fields (repeated
// fields joined with ", "), readyRead and downloadProgress as the body arrives, uploadProgress
// as the body goes out, then errorOccurred (on failure) and finished. The reply belongs to the
// client, or to the `owner` the caller names, whose end then ends the exchange, until the
// caller takes it (deleteLater it when done); deleting or aborting one mid-exchange closes its
// connection. Replies still there when the client goes are deleted with it.
//
// What every request gets:
// - redirects followed only within the request's origin and scheme (a token, key or secret
//   in it never reaches another server); a redirect elsewhere is the reply, unfollowed;
// - http_proxy, https_proxy, all_proxy and no_proxy honoured as libcurl reads them;
//   HTTP/2 over TLS where the server offers it, HTTP/1.1 otherwise; the system's CA store;
//   TCP_NODELAY; no cookies, no cache, no content decoding;
// - a header field or verb that could write further lines of the request (CR, LF or NUL in
//   a value, a name or verb that is not a token) is refused unsent
//   (ProtocolInvalidOperationError);
// - a response cut before its end (length or chunked framing) is an error
//   (RemoteHostClosedError), never a complete answer;
// - a request goes once more, as curl sends it again, when the kept connection it went out
//   on closes before any byte of the response: on a new connection, body and all, whatever
//   its verb; never once any of its response has arrived, nor when its connection was new;
// - a body past `maxBodyBytes` ends the reply with UnknownContentError.
// Threading: the thread the client lives on, like its replies. No signal of a reply is
// emitted from inside libcurl: a handler may abort, delete or send anything, the client too.

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <memory>

class QNetworkReply;

namespace mirelo {

class HttpClient final : public QObject {
    Q_OBJECT
public:
    struct Options {
        // A PEM file of certificates trusted instead of the system's (a test's own CA).
        QString caFile;
        // Connections open at once, busy and kept together; further requests wait their turn.
        long maxConnections = 16;
        // A kept connection unused this long is not used again.
        long idleSeconds = 60;
    };

    explicit HttpClient(QObject* parent = nullptr);
    explicit HttpClient(Options options, QObject* parent = nullptr);
    ~HttpClient() override;

    // Starts `verb` for `request` (its URL and raw header fields) with `body`. `maxBodyBytes`
    // bounds the response body for callers that read it whole; -1 leaves it unbounded.
    QNetworkReply* send(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body = {},
                        qint64 maxBodyBytes = -1, QObject* owner = nullptr);

    class Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace mirelo
