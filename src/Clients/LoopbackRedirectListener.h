#pragma once

// Waits on 127.0.0.1, on a port the system picks, for the browser's redirect at the end of a
// sign-in in the browser. Any local process can reach the port, so:
// - a GET of "/" whose `state` is the expected one is the redirect: it is answered with a
//   short page, the listener stops listening, closes every other connection and hands the
//   redirect's query to `onRedirect` (which may destroy the listener);
// - a GET of "/" with another state, or none, is answered 400 and the listener keeps
//   listening; any other request is answered 404;
// - every connection is accepted at once and its request is answered as soon as its head is
//   in, whatever else is connected; a connection that has not sent a whole request head
//   kConnectionSeconds after it was accepted is closed (on the clock seam), and so is one
//   whose head grows past kMaxRequestHeadBytes;
// - at most kMaxConnections wait for their request: a new connection over that bound closes
//   the one that has been quiet longest, so a flood of idle connections costs bounded memory
//   and descriptors and never keeps the browser out. An answer is a small page that leaves
//   at once, and its connection closes as soon as it has.
// Destroying the listener closes every connection it holds; a connection whose answer is
// still being sent closes itself once it is.
// Threading: main thread.

#include "Support/Clock.h"

#include <QObject>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>
#include <functional>
#include <list>
#include <map>
#include <memory>

class QTcpSocket;

namespace mirelo {

class LoopbackRedirectListener final : public QObject {
    Q_OBJECT
public:
    static constexpr double kConnectionSeconds = 5;
    static constexpr int kMaxConnections = 64;
    static constexpr qsizetype kMaxRequestHeadBytes = 16 * 1024;

    using RedirectHandler = std::function<void(const QUrlQuery& query)>;

    LoopbackRedirectListener(QString state, RedirectHandler onRedirect, QObject* parent = nullptr);
    ~LoopbackRedirectListener() override;

    // Starts listening; false when the loopback interface refused.
    bool listen();
    // "http://127.0.0.1:<port>/" while listening, else empty.
    QUrl redirectURI() const;
    bool isListening() const { return m_server.isListening(); }
    // Connections accepted and not yet closed or answered.
    int openConnectionCount() const { return static_cast<int>(m_connections.size()); }

    // The redirect when it reached the program some other way: taken, as over the port,
    // only when its state is the expected one.
    bool offer(const QUrlQuery& query);

private:
    struct Connection;

    void acceptConnections();
    void readRequest(QTcpSocket* socket);
    void answerRequest(QTcpSocket* socket, const QByteArray& head);
    void respond(QTcpSocket* socket, int status, const QString& message);
    void dropConnection(QTcpSocket* socket);
    void dropQuietestConnection();
    bool isExpected(const QUrlQuery& query) const;
    void finish(const QUrlQuery& query);

    QString m_state;
    RedirectHandler m_onRedirect;
    QTcpServer m_server;
    std::map<QTcpSocket*, std::unique_ptr<Connection>> m_connections;
    // The same connections, the one quiet longest first.
    std::list<QTcpSocket*> m_byActivity;
};

} // namespace mirelo
