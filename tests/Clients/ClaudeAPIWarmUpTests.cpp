#include "Clients/ClaudeAPI.h"
#include "fakes/FakeBackend.h"
#include "fakes/FakeLowDelayConnections.h"

#include <QTest>

using namespace mirelo;
using namespace mirelo::fakes;

// Its own program: the warm-up happens once per process.
class ClaudeAPIWarmUpTests : public QObject {
    Q_OBJECT

private slots:
    void onlyTheFirstClientOfTheProcessSendsOneHeadToTheOrigin() {
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.route("POST", QStringLiteral("/chat"), FakeResponse::chatStream({QStringLiteral("ok")}));

        FakeLowDelayConnections lowDelay;
        const QUrl url(backend.baseURL() + QStringLiteral("/chat?variant=a#frag"));
        ClaudeAPI first(url.toString(), QStringLiteral("m"), &lowDelay);
        QTRY_COMPARE(backend.requests("HEAD", QStringLiteral("/")).size(), 1);
        // The warmed connection is made low-delay once the answer is in.
        QTRY_COMPARE(lowDelay.servers, QList<QUrl>{url});
        const auto head = backend.requests().first();
        QCOMPARE(head.path, QByteArray("/"));
        QVERIFY(!head.hasHeader("Authorization"));

        ClaudeAPI second(backend.baseURL() + QStringLiteral("/chat"), QStringLiteral("m"));
        second.warmUpConnection();
        first.warmUpConnection();
        bool done = false;
        auto ask = [](ClaudeAPI& api, bool* done) -> Task<void> {
            try {
                co_await api.analyzeImageStreaming({}, {}, {}, QStringLiteral("hi"));
            } catch (...) {
            }
            *done = true;
        }(second, &done);
        QTRY_VERIFY(done);
        QCOMPARE(backend.requests("HEAD", QStringLiteral("/")).size(), 1);
        QCOMPARE(backend.requests().size(), 2);
    }
};

QTEST_GUILESS_MAIN(ClaudeAPIWarmUpTests)
#include "ClaudeAPIWarmUpTests.moc"
