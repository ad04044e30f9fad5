#pragma once

// A forwarding HTTP proxy on the loopback interface, as a user's proxy would be: a plain-HTTP
// request in absolute form ("POST http://host:port/path HTTP/1.1") goes on to its server in
// origin form; a CONNECT opens a tunnel to host:port through which the client speaks TLS (or
// anything) with the server. Answers travel back untouched. It notes the request line of
// every request it was sent, so a test sees what went through it and what did not.
// Request bodies are framed by Content-Length (a chunked request body is not understood).
// Lives on the thread that created it; serves through that thread's event loop.

#include <QByteArrayList>
#include <QObject>
#include <QTcpServer>

namespace mirelo::fakes {

class FakeForwardProxy : public QObject {
    Q_OBJECT
public:
    explicit FakeForwardProxy(QObject* parent = nullptr);
    ~FakeForwardProxy() override;

    // Listens on 127.0.0.1 at a port the system chooses.
    bool listen();
    // "http://127.0.0.1:<port>", as the proxy variables name it.
    QString url() const;

    // Each request line as the client wrote it ("GET http://127.0.0.1:80/a HTTP/1.1",
    // "CONNECT 127.0.0.1:443 HTTP/1.1"), in arrival order.
    QByteArrayList requestLines() const { return m_requestLines; }
    // Connections clients opened to the proxy.
    int connectionCount() const { return m_connectionCount; }

    // Each client connection carries one request, as with a proxy that closes every client
    // connection after the response without saying "Connection: close" (tinyproxy's default),
    // and whose close always crosses the client's next request: that request closes the
    // connection as it arrives and is not passed on.
    void setOneRequestPerConnection(bool on) { m_oneRequestPerConnection = on; }

private:
    class Connection;

    QTcpServer m_server;
    QByteArrayList m_requestLines;
    int m_connectionCount = 0;
    bool m_oneRequestPerConnection = false;
};

} // namespace mirelo::fakes
