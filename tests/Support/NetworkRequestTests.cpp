// The one request path: redirects kept to the request's origin, deadlines on the clock seam.

#include "Support/BackendRequest.h"
#include "Support/NetworkRequest.h"
#include "Support/VirtualClock.h"
#include "fakes/FakeBackend.h"

#include "Support/HttpClient.h"
#include <QTest>

using namespace mirelo;
using namespace mirelo::fakes;

namespace {

// Collects what one `send` produced; `done` is set only after `response` or `error` has been
// stored, so a test waits on `done` before reading either.
struct Outcome {
    bool done = false;
    std::optional<BackendResponse> response;
    std::optional<PlatformError> error;
};

// Posts `{}` as JSON with POST through `sendBackendRequest`, storing either the response or a
// thrown `PlatformError` in `*outcome`. The request is taken by value, so the header added here
// never reaches the caller's copy. `outcome` must outlive the task.
Task<void> send(HttpClient& network, QNetworkRequest request, Outcome* outcome,
                RequestTimeouts timeouts = {}) {
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    try {
        QByteArray verb("POST");
        QByteArray body("{}");
        outcome->response =
            co_await sendBackendRequest(network, request, std::move(verb), std::move(body), timeouts);
    } catch (const PlatformError& error) {
        outcome->error = error;
    }
    // Reached on both the success and the error path, so `done` turning true always means one of
    // the two optionals is filled.
    outcome->done = true;
}

} // namespace

class NetworkRequestTests : public QObject {
    Q_OBJECT

private slots:
    void aRedirectIsFollowedOnlyWithinTheOrigin_data() {
        QTest::addColumn<QString>("location"); // %1: this server's port, %2: the other's
        QTest::addColumn<bool>("followed");
        // A relative `Location` resolves against the request URL, so it stays on this server's
        // scheme, host and port and is followed like the absolute same-origin row.
        QTest::newRow("same origin, other path") << "http://127.0.0.1:%1/moved" << true;
        QTest::newRow("relative") << "/moved" << true;
        QTest::newRow("other port") << "http://127.0.0.1:%2/moved" << false;
        // Differs in both host name and port from the request, so nothing about it matches the
        // origin.
        QTest::newRow("other host name of the other server") << "http://localhost:%2/moved" << false;
        QTest::newRow("other scheme") << "https://127.0.0.1:%1/moved" << false;
    }
    void aRedirectIsFollowedOnlyWithinTheOrigin() {
        QFETCH(QString, location);
        QFETCH(bool, followed);
        FakeBackend backend;
        FakeBackend elsewhere;
        QVERIFY(backend.listen());
        QVERIFY(elsewhere.listen());
        const QByteArray target = QString(location)
                                      .replace(QStringLiteral("%1"), QString::number(backend.port()))
                                      .replace(QStringLiteral("%2"), QString::number(elsewhere.port()))
                                      .toUtf8();
        // A 307 keeps the method, so both redirect targets are routed for POST; `elsewhere`
        // answers "stolen" so a leaked follow would be visible.
        backend.route("POST", QStringLiteral("/chat"), FakeResponse(307).header("Location", target));
        backend.route("POST", QStringLiteral("/moved"), FakeResponse::text(200, "here"));
        elsewhere.route("POST", QStringLiteral("/moved"), FakeResponse::text(200, "stolen"));

        HttpClient network;
        QNetworkRequest request(QUrl(backend.baseURL() + QStringLiteral("/chat")));
        // The bearer token is what would travel to another origin if the redirect were followed
        // there.
        request.setRawHeader("Authorization", "Bearer secret-token");
        Outcome outcome;
        auto task = send(network, request, &outcome);
        QTRY_VERIFY(outcome.done);

        // Holds for every row: the other server is never contacted, whatever the outcome.
        QVERIFY(elsewhere.requests().isEmpty());
        QVERIFY(outcome.response);
        if (followed) {
            QCOMPARE(outcome.response->status, 200);
            QCOMPARE(outcome.response->body, QByteArray("here"));
            QCOMPARE(backend.requests("POST", QStringLiteral("/moved")).size(), 1);
        } else {
            // A redirect that is not followed comes back as the 307 response itself, not as an
            // error, and `backend` saw only the original `/chat` request.
            QCOMPARE(outcome.response->status, 307);
            QCOMPARE(backend.requests().size(), 1);
        }
    }

    // Each row: the bounds, when something moved, and when the deadline must expire.
    void deadlinesExpireOnTheClock_data() {
        // Bounds are in seconds; a bound of 0 is off, as the rows show: with whole 0 the idle-only
        // row still expires at 60, not at 0.
        QTest::addColumn<double>("idle");
        QTest::addColumn<double>("whole");
        QTest::addColumn<QList<double>>("touches");
        QTest::addColumn<double>("expiry");
        QTest::newRow("idle, nothing moves") << 60.0 << 0.0 << QList<double>{} << 60.0;
        // Each touch restarts the 60 s idle window, so the last touch at 59.5 moves expiry to 59.5
        // + 60 = 119.5.
        QTest::newRow("idle restarts when something moves")
            << 60.0 << 0.0 << QList<double>{30, 59.5} << 119.5;
        // Touches keep idle alive (the last would move it to 290 + 120 = 410), but the
        // whole-exchange bound fires first at 300.
        QTest::newRow("whole exchange bounds a busy transfer")
            << 120.0 << 300.0 << QList<double>{100, 200, 290} << 300.0;
        // The touch at 100 sets idle expiry to 100 + 120 = 220, earlier than the whole bound at
        // 300.
        QTest::newRow("idle before whole") << 120.0 << 300.0 << QList<double>{100} << 220.0;
        QTest::newRow("whole alone") << 0.0 << 60.0 << QList<double>{10, 20} << 60.0;
    }
    void deadlinesExpireOnTheClock() {
        QFETCH(double, idle);
        QFETCH(double, whole);
        QFETCH(QList<double>, touches);
        QFETCH(double, expiry);
        ScopedVirtualClock time;
        QList<double> expired;
        // The callback records the virtual time of every call, so comparing against a one-element
        // list also proves it fired exactly once.
        Deadline deadline({idle, whole}, [&] { expired << time.now(); });
        for (const double at : touches) {
            // Touch times are absolute from the start, so the clock is advanced by the gap to
            // reach each one.
            time.advance(at - time.now());
            deadline.touch();
        }
        // 1000 s lies past every row's expected expiry, so any deadline still pending would fire
        // here.
        time.advance(1000);
        QCOMPARE(expired, QList<double>{expiry});
        QVERIFY(deadline.hasExpired());
    }

    void aCancelledOrDestroyedDeadlineNeverCalls() {
        ScopedVirtualClock time;
        int calls = 0;
        Deadline cancelled({10, 20}, [&] { ++calls; });
        cancelled.cancel();
        {
            Deadline destroyed({10, 20}, [&] { ++calls; });
        }
        time.advance(100);
        QCOMPARE(calls, 0);
        // Cancelling and destroying must both remove the timer from the clock, not merely silence
        // the callback.
        QCOMPARE(time.clock().pendingTimerCount(), 0);
    }

    void aBackendRequestWithoutAnAnswerTimesOutOnTheClock() {
        ScopedVirtualClock time;
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.route("POST", QStringLiteral("/auth/validate"), FakeResponse(200).stall());
        HttpClient network;
        Outcome outcome;
        auto task = send(network, QNetworkRequest(QUrl(backend.baseURL() + QStringLiteral("/auth/validate"))),
                         &outcome);
        // The clock is advanced only once the backend has received the request, so the timing is
        // measured against a started exchange.
        QTRY_COMPARE(backend.requests().size(), 1);
        // With default timeouts, the stalled request is still pending at 59.9 virtual seconds and
        // fails exactly at 60.
        time.advance(59.9);
        QVERIFY(!outcome.done);
        time.advance(0.1);
        QTRY_VERIFY(outcome.done);
        QVERIFY(outcome.error);
        // The failure is reported as a URL-loading timeout error, with its domain, code and
        // description all fixed.
        QCOMPARE(outcome.error->domain(), QStringLiteral("NSURLErrorDomain"));
        QCOMPARE(outcome.error->code(), -1001);
        QCOMPARE(outcome.error->localizedDescription(), QStringLiteral("The request timed out."));
        backend.releaseStalled();
    }
};

// Runs under a core application without a GUI; the event loop it provides is what `QTRY_*` spins
// while networking proceeds.
QTEST_GUILESS_MAIN(NetworkRequestTests)
#include "NetworkRequestTests.moc"
