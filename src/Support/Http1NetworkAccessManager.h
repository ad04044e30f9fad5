#pragma once

// A QNetworkAccessManager whose HTTP and HTTPS requests go over HTTP/1.1 connections of its
// own, kept open between requests, with Nagle's algorithm off. Each request goes to the
// socket whole, at once: Qt's own HTTP stack hands a body to its network thread through the
// thread that owns the reply, one 16 KB piece at a time, so a large upload (a question with
// its screenshots) waits on that thread for every piece.
//
// What the replies do as any QNetworkReply does: readyRead and downloadProgress as the body
// arrives, metaDataChanged with the status (HttpStatusCodeAttribute, HttpReasonPhraseAttribute)
// and the raw header fields, uploadProgress as the request goes out, abort(), errorOccurred
// and finished. A reply belongs to the manager until the caller takes it (deleteLater it when
// done); deleting one mid-exchange closes its connection.
// What they differ in: redirects are never followed (a 3xx is the reply); no cookies, no
// cache, no content decoding (nothing asks for it); a connection cut before its response is
// complete is an error (RemoteHostClosedError), also between two chunks. A request on a kept
// connection that the server closed before answering is sent again once on a new one.
// Other schemes go to Qt's own handling.
// Threading: the thread the manager lives on, like its replies and sockets.

#include <QNetworkAccessManager>

namespace mirelo {

class Http1Connection;

class Http1NetworkAccessManager final : public QNetworkAccessManager {
    Q_OBJECT
public:
    explicit Http1NetworkAccessManager(QObject* parent = nullptr);
    ~Http1NetworkAccessManager() override;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                                 QIODevice* outgoingData) override;

private:
    friend class Http1Reply;
    // An idle kept connection to the request's origin, or a new one.
    Http1Connection* connectionFor(const QNetworkRequest& request, bool mayReuse);
};

} // namespace mirelo
