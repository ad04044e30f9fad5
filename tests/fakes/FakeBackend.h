#pragma once

// A real HTTP/1.1 server on the loopback interface that plays the backend proxy: it
// records every request and answers each from a script, chosen by method and path.
// A path pattern matches segment by segment; "*" stands for any one segment
// ("/sessions/*/context"). One-shot answers (enqueue) go before standing routes; a
// request nothing matches gets 404, and a HEAD request that nothing matches gets an
// empty 200 (the chat client's warm-up).
// Lives on the thread that created it; serves through that thread's event loop.

#include "fakes/FakeResponse.h"
#include "fakes/RecordedRequest.h"

#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <functional>
#include <memory>

namespace mirelo::fakes {

class FakeBackend : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<FakeResponse(const RecordedRequest&)>;

    explicit FakeBackend(QObject* parent = nullptr);
    ~FakeBackend() override;

    // Listens on 127.0.0.1 (`port` 0 lets the system choose).
    bool listen(quint16 port = 0);
    // The same over TLS with `tls`'s certificate and key.
    bool listen(const QSslConfiguration& tls, quint16 port = 0);
    quint16 port() const;
    // "http://127.0.0.1:<port>" ("https://" over TLS), without a trailing slash.
    QString baseURL() const;

    void route(const QByteArray& method, const QString& pattern, const FakeResponse& response);
    void route(const QByteArray& method, const QString& pattern, Handler handler);
    // Answers only the next matching request.
    void enqueue(const QByteArray& method, const QString& pattern, const FakeResponse& response);
    // Lets every stalled response go on.
    void releaseStalled();

    QList<RecordedRequest> requests() const { return m_requests; }
    QList<RecordedRequest> requests(const QByteArray& method, const QString& pattern) const;
    // Forgets the recorded requests (routes stay).
    void clearRequests() { m_requests.clear(); }
    // Connections closed by the client while a response was still being sent.
    int abandonedResponseCount() const { return m_abandonedResponses; }

    static bool matches(const QString& pattern, const QByteArray& path);

signals:
    void requestReceived(const mirelo::fakes::RecordedRequest& request);

private:
    class Connection;
    struct Route {
        QByteArray method;
        QString pattern;
        Handler handler;
        bool once = false;
    };

    FakeResponse answer(const RecordedRequest& request);
    bool listenOn(std::unique_ptr<QTcpServer> server, quint16 port);

    std::unique_ptr<QTcpServer> m_server;
    QList<Route> m_routes;
    QList<RecordedRequest> m_requests;
    QList<QPointer<Connection>> m_connections;
    int m_abandonedResponses = 0;
    int m_connectionCount = 0;
};

} // namespace mirelo::fakes
