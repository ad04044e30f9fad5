#pragma once

// A small HTTP/1.1 server on loopback for tests: records every request and answers each
// path with a scripted response (status, headers, body). Unscripted paths get 404.
// Lives on the thread that created it.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

namespace mirelo::testing {

struct RecordedRequest {
    QByteArray method;
    QString path; // without the query
    QString query;
    QMap<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
};

struct ScriptedResponse {
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
};

class HttpTestServer : public QObject {
    Q_OBJECT
public:
    explicit HttpTestServer(QObject* parent = nullptr);
    ~HttpTestServer() override;

    bool listen();
    quint16 port() const { return m_server.serverPort(); }
    QString baseURL() const;

    // Answers every later request for `path` with `response` (the last one set wins).
    void respond(const QString& path, ScriptedResponse response);
    // Answers requests for `path` with the responses in turn, the last one repeated.
    void respondInTurn(const QString& path, QList<ScriptedResponse> responses);

    const QList<RecordedRequest>& requests() const { return m_requests; }
    QList<RecordedRequest> requestsFor(const QString& path) const;

signals:
    void requestReceived(const mirelo::testing::RecordedRequest& request);

private:
    void handleReadyRead(QTcpSocket* socket);

    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QHash<QString, QList<ScriptedResponse>> m_responses;
    QList<RecordedRequest> m_requests;
};

} // namespace mirelo::testing
