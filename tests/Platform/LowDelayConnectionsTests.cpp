// Nagle's algorithm turned off on exactly the program's connections to the server named.

#include "Platform/Linux/ProcFdLowDelayConnections.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <vector>

using namespace mirelo;

namespace {

// Reads TCP_NODELAY straight from the kernel. A failed getsockopt, such as on a descriptor that is
// not a TCP socket, counts as off, so the result is true only when the option can be read and is
// set.
bool hasNoDelay(qintptr descriptor) {
    int on = 0;
    socklen_t length = sizeof on;
    return getsockopt(int(descriptor), IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
}

} // namespace

// Each test row starts from three new client connections, two to A and one to B. It then checks
// which of them a ProcFdLowDelayConnections pass switches to no-delay, and which it leaves alone.
class LowDelayConnectionsTests : public QObject {
    Q_OBJECT

    QTcpServer m_serverA;
    QTcpServer m_serverB;
    // Two connections to A, one to B, and the server's side of each.
    std::vector<std::unique_ptr<QTcpSocket>> m_toA;
    std::vector<std::unique_ptr<QTcpSocket>> m_toB;
    // Accepted sockets come from nextPendingConnection and are children of their server under Qt's
    // rules, so this vector only holds pointers and clearing it frees nothing.
    std::vector<QTcpSocket*> m_accepted;

    // Waits for both ends, the client connected and the server having a pending connection, so
    // every socket exists in the process before a test runs. It gives null if either 5-second wait
    // fails, and init turns that into a failed QVERIFY.
    std::unique_ptr<QTcpSocket> connectTo(QTcpServer& server) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!socket->waitForConnected(5000) || !server.waitForNewConnection(5000)) {
            return nullptr;
        }
        // The accepted side's local port is the server's port, so keeping it lets the test show
        // that matching is done on the peer and not on the local end.
        m_accepted.push_back(server.nextPendingConnection());
        return socket;
    }

private slots:
    // Runs before every row, so each row gets ports newly chosen by the system and sockets that do
    // not yet have TCP_NODELAY set.
    void init() {
        QVERIFY(m_serverA.listen(QHostAddress::LocalHost));
        QVERIFY(m_serverB.listen(QHostAddress::LocalHost));
        for (int i = 0; i < 2; ++i) {
            m_toA.push_back(connectTo(m_serverA));
            QVERIFY(m_toA.back());
        }
        m_toB.push_back(connectTo(m_serverB));
        QVERIFY(m_toB.back());
    }

    // Destroys the clients and closes both servers so the next row's init can listen again.
    void cleanup() {
        m_toA.clear();
        m_toB.clear();
        m_accepted.clear();
        m_serverA.close();
        m_serverB.close();
    }

    // The rows cover the exact address and port, a host name for the loopback, the right port on
    // another loopback address, the other server, and a URL with no port given.
    void onlyConnectionsToTheServersPortAndAddressChange_data() {
        QTest::addColumn<QString>("url"); // with the port of A or B for "{A}" or "{B}"
        QTest::addColumn<bool>("changesA");
        QTest::addColumn<bool>("changesB");
        QTest::newRow("address and port of A") << "http://127.0.0.1:{A}/chat" << true << false;
        QTest::newRow("name and port of A") << "http://localhost:{A}/chat" << true << false;
        QTest::newRow("port of A on another address") << "http://127.0.0.2:{A}/chat" << false << false;
        QTest::newRow("port of B") << "http://127.0.0.1:{B}/" << false << true;
        QTest::newRow("a port nobody is connected to") << "https://127.0.0.1/chat" << false << false;
    }

    void onlyConnectionsToTheServersPortAndAddressChange() {
        QFETCH(QString, url);
        QFETCH(bool, changesA);
        QFETCH(bool, changesB);
        const QUrl server(QString(url)
                              .replace(QLatin1String("{A}"), QString::number(m_serverA.serverPort()))
                              .replace(QLatin1String("{B}"), QString::number(m_serverB.serverPort())));
        ProcFdLowDelayConnections lowDelay;

        // The count is the number of connections switched. For "port of B" that is (false ? 2 : 0)
        // + (true ? 1 : 0) = 1.
        QCOMPARE(lowDelay.disableNagleOnConnectionsTo(server), (changesA ? 2 : 0) + (changesB ? 1 : 0));
        for (const auto& socket : m_toA) {
            QCOMPARE(hasNoDelay(socket->socketDescriptor()), changesA);
        }
        QCOMPARE(hasNoDelay(m_toB.front()->socketDescriptor()), changesB);
        // The servers' sides talk to other ports.
        for (QTcpSocket* accepted : m_accepted) {
            QVERIFY(!hasNoDelay(accepted->socketDescriptor()));
        }
        // Connections already sending at once are left as they are.
        QCOMPARE(lowDelay.disableNagleOnConnectionsTo(server), 0);
    }
};

// QTEST_GUILESS_MAIN provides a QCoreApplication, which is enough for the sockets' event handling.
QTEST_GUILESS_MAIN(LowDelayConnectionsTests)
#include "LowDelayConnectionsTests.moc"
