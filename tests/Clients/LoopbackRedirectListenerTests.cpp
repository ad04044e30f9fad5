// The sign-in redirect listener on loopback, driven over real sockets as a browser and as
// another local process would, with the connection deadlines on virtual time.

#include "Clients/LoopbackRedirectListener.h"
#include "Support/VirtualClock.h"

#include <QTcpSocket>
#include <QTest>

using namespace mirelo;

namespace {

// The state the listener is built with in init; a redirect with any other state is answered 400 in
// the data rows below.
const QString kState = QStringLiteral("expected-state");

} // namespace

class LoopbackRedirectListenerTests : public QObject {
    Q_OBJECT

private:
    // The listener's connection deadlines run on this clock, and the tests move it forward by hand
    // with advance.
    std::unique_ptr<ScopedVirtualClock> m_time;
    std::unique_ptr<LoopbackRedirectListener> m_listener;
    QList<QUrlQuery> m_redirects;
    // The peers are owned here and cleared in cleanup before the listener is destroyed.
    std::vector<std::unique_ptr<QTcpSocket>> m_peers;

    // A connection to the listener, once accepted by the system.
    QTcpSocket* connectPeer() {
        // connectToHost returns before the connection exists, so callers wait, with QTRY or a
        // read, until the listener has seen it.
        auto& peer = m_peers.emplace_back(std::make_unique<QTcpSocket>());
        peer->connectToHost(QHostAddress::LocalHost, m_listener->redirectURI().port());
        return peer.get();
    }

    // Sends `requestLine` as a whole request and returns the status of the answer.
    int ask(const QByteArray& requestLine) {
        auto* peer = connectPeer();
        peer->write(requestLine + "\r\nHost: 127.0.0.1\r\n\r\n");
        return statusOf(peer);
    }

    // Collects bytes until the listener closes the connection, waiting up to 20 seconds, then
    // reads the second field of the first line: 'HTTP/1.1 404 Not Found' gives 404. It returns -1
    // if the connection never closed or the line has no space.
    static int statusOf(QTcpSocket* peer) {
        QByteArray answer;
        const bool closed = QTest::qWaitFor(
            [&] {
                answer += peer->readAll();
                return peer->state() == QAbstractSocket::UnconnectedState;
            },
            20000);
        answer += peer->readAll();
        const auto statusLine = answer.left(answer.indexOf("\r\n")).split(' ');
        return closed && statusLine.size() > 1 ? statusLine[1].toInt() : -1;
    }

    static bool isClosed(QTcpSocket* peer) {
        return QTest::qWaitFor([peer] { return peer->state() == QAbstractSocket::UnconnectedState; }, 20000);
    }

    // With kState this gives 'GET /?state=expected-state&code=the-code&scope=email HTTP/1.1'.
    QByteArray redirectLine(const QString& state) const {
        return "GET /?state=" + state.toLatin1() + "&code=the-code&scope=email HTTP/1.1";
    }

private slots:
    void init() {
        m_time = std::make_unique<ScopedVirtualClock>();
        m_redirects.clear();
        m_listener = std::make_unique<LoopbackRedirectListener>(
            kState, [this](const QUrlQuery& query) { m_redirects.append(query); });
        QVERIFY(m_listener->listen());
        QCOMPARE(m_listener->redirectURI().host(), QStringLiteral("127.0.0.1"));
    }

    void cleanup() {
        m_peers.clear();
        // Teardown runs in the reverse order of init: peers, then the listener, then the clock.
        m_listener.reset();
        m_time.reset();
    }

    void theMatchingRedirectEndsTheWaitAndEveryConnection() {
        auto* idle = connectPeer();
        // The idle peer must be counted first, so the redirect can be seen to close it.
        QTRY_COMPARE(m_listener->openConnectionCount(), 1);
        QCOMPARE(ask(redirectLine(kState)), 200);
        QCOMPARE(m_redirects.size(), 1);
        QCOMPARE(m_redirects.first().queryItemValue(QStringLiteral("code")), QStringLiteral("the-code"));
        QVERIFY(!m_listener->isListening());
        QVERIFY(m_listener->redirectURI().isEmpty());
        QVERIFY(isClosed(idle));
        QCOMPARE(m_listener->openConnectionCount(), 0);
    }

    void otherRequestsAreRefusedAndTheListenerWaitsOn_data() {
        QTest::addColumn<QByteArray>("requestLine");
        QTest::addColumn<int>("status");
        QTest::newRow("another state") << redirectLine(QStringLiteral("someone-else")) << 400;
        QTest::newRow("no state") << QByteArray("GET /?code=stolen HTTP/1.1") << 400;
        // The first five characters of the right state are refused, so a matching prefix is not
        // enough.
        QTest::newRow("the state as a prefix") << redirectLine(kState.left(5)) << 400;
        QTest::newRow("another path") << QByteArray("GET /favicon.ico HTTP/1.1") << 404;
        // Swaps 'GET' for 'POST' in an otherwise matching redirect, which is answered 404, not
        // 400.
        QTest::newRow("another method") << ("POST" + redirectLine(kState).mid(3)) << 404;
        QTest::newRow("no request line") << QByteArray("hello") << 404;
    }
    void otherRequestsAreRefusedAndTheListenerWaitsOn() {
        QFETCH(QByteArray, requestLine);
        QFETCH(int, status);
        QCOMPARE(ask(requestLine), status);
        QVERIFY(m_redirects.isEmpty());
        QVERIFY(m_listener->isListening());
        // A refused request leaves the listener waiting, so the right redirect is still taken.
        QCOMPARE(ask(redirectLine(kState)), 200);
        QCOMPARE(m_redirects.size(), 1);
    }

    void aConnectionWithoutARequestClosesAfterAFewSeconds() {
        auto* silent = connectPeer();
        auto* slow = connectPeer();
        slow->write("GET /?state=");
        QTRY_COMPARE(m_listener->openConnectionCount(), 2);
        // Half a second before the deadline both connections are open; the partial request line on
        // the slow one does not keep it open past the deadline.
        m_time->advance(LoopbackRedirectListener::kConnectionSeconds - 0.5);
        QCOMPARE(m_listener->openConnectionCount(), 2);
        m_time->advance(0.5);
        QCOMPARE(m_listener->openConnectionCount(), 0);
        QVERIFY(isClosed(silent));
        QVERIFY(isClosed(slow));
        QVERIFY(m_listener->isListening());
    }

    void anOversizedRequestHeadIsDropped() {
        auto* peer = connectPeer();
        // One byte over the head limit, with no line end, so no complete head can ever arrive.
        peer->write("GET /?state=" + QByteArray(LoopbackRedirectListener::kMaxRequestHeadBytes + 1, 'a'));
        QVERIFY(isClosed(peer));
        QCOMPARE(m_listener->openConnectionCount(), 0);
        QVERIFY(m_redirects.isEmpty());
    }

    void aConnectionOverTheBoundClosesTheOneQuietLongest() {
        constexpr int bound = LoopbackRedirectListener::kMaxConnections;
        QList<QTcpSocket*> idle;
        // Fills all but one slot with peers that send nothing.
        for (int i = 0; i < bound - 1; ++i) {
            idle.append(connectPeer());
        }
        QTRY_COMPARE(m_listener->openConnectionCount(), bound - 1);
        // The oldest one speaks. Once a later request is answered, its bytes are in too.
        idle.first()->write("GET /?state=");
        QCOMPARE(ask("GET /favicon.ico HTTP/1.1"), 404);
        // This brings the count up to the bound.
        idle.append(connectPeer());
        QTRY_COMPARE(m_listener->openConnectionCount(), bound);

        // One past the bound closes idle.at(1), which has been quiet longest, because idle.first()
        // has spoken since; the count stays at the bound.
        auto* newest = connectPeer();
        QVERIFY(isClosed(idle.at(1)));
        QTRY_COMPARE(m_listener->openConnectionCount(), bound);
        QCOMPARE(idle.first()->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(newest->state(), QAbstractSocket::ConnectedState);
        // No time has passed: the browser gets in at once.
        QCOMPARE(ask(redirectLine(kState)), 200);
        QCOMPARE(m_redirects.size(), 1);
        // Taking the redirect closes every remaining connection, the newest one included.
        QVERIFY(isClosed(newest));
    }

    void destroyingTheListenerClosesEveryConnection() {
        auto* first = connectPeer();
        auto* second = connectPeer();
        second->write("GET / HTTP/1.1\r\n");
        QTRY_COMPARE(m_listener->openConnectionCount(), 2);
        // Destroying the listener, not a redirect, closes both peers, and no redirect is reported.
        m_listener.reset();
        QVERIFY(isClosed(first));
        QVERIFY(isClosed(second));
        QVERIFY(m_redirects.isEmpty());
    }

    void anOfferedRedirectIsTakenOnlyWithTheExpectedState() {
        // offer takes a redirect query without a socket; a wrong state is refused and the listener
        // keeps listening.
        QUrlQuery forged(QStringLiteral("state=someone-else&code=stolen"));
        QVERIFY(!m_listener->offer(forged));
        QVERIFY(m_listener->isListening());
        QUrlQuery redirect;
        redirect.addQueryItem(QStringLiteral("state"), kState);
        redirect.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
        // An error reply carrying the right state is accepted and reported, which ends listening,
        // so the same offer is refused a second time.
        QVERIFY(m_listener->offer(redirect));
        QCOMPARE(m_redirects.size(), 1);
        QVERIFY(!m_listener->isListening());
        QVERIFY(!m_listener->offer(redirect));
    }
};

QTEST_GUILESS_MAIN(LoopbackRedirectListenerTests)
#include "LoopbackRedirectListenerTests.moc"
