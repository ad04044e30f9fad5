#pragma once

// A minimal HTTP/1.1 server on 127.0.0.1 for client tests: records each request and
// answers it with the scripted response, or holds the connection open so that the test
// can send the answer in pieces (or never).
// Threading: main thread.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace mirelo::test {

struct RecordedRequest {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers; // names lower-cased
    QByteArray body;
};

struct ScriptedResponse {
    int status = 200;
    QByteArray contentType = "audio/mpeg";
    QByteArray body;
    // False: read the request and answer nothing until the test sends pieces itself.
    bool answerAtOnce = true;
};

class LoopbackHttpResponder : public QObject {
    Q_OBJECT

public:
    LoopbackHttpResponder();

    QUrl url(const QString& path) const;
    // New connections are refused from now on.
    void stopListening() { m_server.close(); }
    void setResponse(ScriptedResponse response) { m_response = std::move(response); }
    const QList<RecordedRequest>& requests() const { return m_requests; }

    // The status line and headers of the scripted response, then `bodyPiece` of its body;
    // for responses that are not answered at once.
    void sendHead();
    void sendBodyPiece(const QByteArray& bodyPiece);
    // Whether the connection of the last request has been closed by the client.
    bool clientClosedConnection() const;

    static QByteArray head(int status, const QByteArray& contentType, qsizetype contentLength);

signals:
    void requestReceived();

private:
    void readFrom(QTcpSocket* socket);

    QTcpServer m_server;
    ScriptedResponse m_response;
    QList<RecordedRequest> m_requests;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QPointer<QTcpSocket> m_lastSocket;
    bool m_lastSocketClosed = false;
};

} // namespace mirelo::test
