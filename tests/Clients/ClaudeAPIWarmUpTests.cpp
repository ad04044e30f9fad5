/*
 * Checks that building the first ClaudeAPI in a process sends exactly one HEAD to the root of the
 * endpoint's origin. The HEAD drops the endpoint's path, query and fragment and carries no
 * Authorization header. Later clients and repeated warmUpConnection calls send no further HEAD.
 * The first real question then goes over the connection that HEAD opened.
 */
#include "Clients/ClaudeAPI.h"
#include "Support/HttpClient.h"
#include "fakes/FakeBackend.h"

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

        const QUrl url(backend.baseURL() + QStringLiteral("/chat?variant=a#frag"));
        HttpClient network;
        ClaudeAPI first(network, url.toString(), QStringLiteral("m"));
        // QTRY_COMPARE polls while the event loop runs, because the HEAD goes out after the
        // constructor returns.
        QTRY_COMPARE(backend.requests("HEAD", QStringLiteral("/")).size(), 1);
        // No other request has been made yet, so the first recorded request is the HEAD.
        const auto head = backend.requests().first();
        QCOMPARE(head.path, QByteArray("/"));
        QVERIFY(!head.hasHeader("Authorization"));

        ClaudeAPI second(network, backend.baseURL() + QStringLiteral("/chat"), QStringLiteral("m"));
        // Neither call may add a HEAD; the count is checked again once the second client has
        // asked.
        second.warmUpConnection();
        first.warmUpConnection();
        // Any failure is swallowed and only completion is flagged, because the test looks at what
        // reached the backend, not at the reply.
        auto ask = [](ClaudeAPI& api, bool* done) -> Task<void> {
            try {
                const QList<ClaudeImage> images;
                const QList<ClaudeHistoryEntry> history;
                QString noSystemPrompt;
                auto question = QStringLiteral("hi");
                co_await api.analyzeImageStreaming(images, std::move(noSystemPrompt), history,
                                                   std::move(question));
            } catch (...) {
            }
            *done = true;
        };
        bool secondDone = false;
        auto asking = ask(second, &secondDone);
        QTRY_VERIFY(secondDone);
        QCOMPARE(backend.requests("HEAD", QStringLiteral("/")).size(), 1);
        // Two requests: the single HEAD plus the second client's POST.
        QCOMPARE(backend.requests().size(), 2);

        // The first question goes over the warmed connection.
        bool firstDone = false;
        auto askingFirst = ask(first, &firstDone);
        QTRY_VERIFY(firstDone);
        const auto requests = backend.requests();
        QCOMPARE(requests.size(), 3);
        // An equal connection number shows that the first client's POST reused the socket its HEAD
        // warmed.
        QCOMPARE(requests[2].connectionNumber, head.connectionNumber);
    }
};

QTEST_GUILESS_MAIN(ClaudeAPIWarmUpTests)
#include "ClaudeAPIWarmUpTests.moc"
