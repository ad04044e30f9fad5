/*
 * Drives the batching analytics client against a loopback fake ingestion service, with a virtual
 * clock so timers fire only when a test advances it. Each test captures events, then checks the
 * requests the fake recorded and the batchFinished signal, whose first argument the tests read as
 * whether the batch was delivered. Together they fix when a batch is sent (after an interval or at
 * 20 events) and its JSON shape. They also cover back-off and Retry-After, which refusals drop a
 * batch, stable event uuids on resend, the queue bound, and how flushBeforeQuit ends.
 */
#include "Clients/BatchingAnalyticsClient.h"
#include "Support/HttpClient.h"
#include "Support/VirtualClock.h"
#include "fakes/FakeBackend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QUuid>

using namespace mirelo;
using mirelo::fakes::FakeBackend;
using mirelo::fakes::FakeResponse;
using mirelo::fakes::RecordedRequest;

namespace {

// Parses the body and returns its "batch" array; a body that does not parse gives an empty array.
QJsonArray batchOf(const RecordedRequest& request) {
    return QJsonDocument::fromJson(request.body).object().value("batch").toArray();
}

// A port nothing listens on.
quint16 deadPort() {
    // listen with no port lets the OS choose a free one. The server closes when probe goes out of
    // scope, so nothing listens on the returned port.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

} // namespace

// Every test builds its own client and fake service on the one HttpClient member.
class AnalyticsClientTests : public QObject {
    Q_OBJECT
    HttpClient m_network;

private slots:
    void eventsArriveBatchedWithTheirNamesPropertiesAndKey() {
        FakeBackend ingestion;
        QVERIFY(ingestion.listen());
        // Every POST to /batch/ is answered 200 with an empty JSON object.
        ingestion.route("POST", "/batch/", FakeResponse::text(200, "{}", "application/json"));
        // Client timers follow this clock, so nothing fires until time.advance is called.
        ScopedVirtualClock time;
        BatchingAnalyticsClient client(m_network, QStringLiteral("install-1"));
        client.setup({QStringLiteral("project-key"), ingestion.baseURL()});
        client.capture(QStringLiteral("app_opened"), {{"app_version", QStringLiteral("0.1.0")}});
        client.capture(QStringLiteral("user_message_sent"),
                       {{"transcript", QStringLiteral("hi")}, {"character_count", qint64(2)}});
        QCOMPARE(ingestion.requests().size(), 0); // nothing goes before the interval or 20 events
        // Five virtual seconds reach the send interval. QTRY_COMPARE then spins the event loop
        // until the request arrives.
        time.advance(5);
        QTRY_COMPARE(ingestion.requests().size(), 1);

        const auto request = ingestion.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));
        // The project key travels in the body as api_key, not in an Authorization header.
        QVERIFY(!request.hasHeader("authorization"));
        const auto body = QJsonDocument::fromJson(request.body).object();
        QCOMPARE(body.value("api_key").toString(), QStringLiteral("project-key"));
        const auto batch = batchOf(request);
        QCOMPARE(batch.size(), 2);
        QCOMPARE(batch[0].toObject().value("event").toString(), QStringLiteral("app_opened"));
        const auto properties = batch[1].toObject().value("properties").toObject();
        // distinct_id is the id given to the constructor, added to the event's own properties.
        QCOMPARE(properties.value("distinct_id").toString(), QStringLiteral("install-1"));
        QCOMPARE(properties.value("transcript").toString(), QStringLiteral("hi"));
        QCOMPARE(properties.value("character_count").toInteger(), 2);
        QVERIFY(!batch[0].toObject().value("timestamp").toString().isEmpty());
        // Waits until the reply is handled, after which the sent events are gone from the queue.
        QTRY_VERIFY(!client.isSending());
        QCOMPARE(client.queuedEventCount(), 0);
    }

    void twentyEventsGoAtOnce() {
        FakeBackend ingestion;
        QVERIFY(ingestion.listen());
        ingestion.route("POST", "/batch/", FakeResponse::text(200, "{}", "application/json"));
        ScopedVirtualClock time;
        BatchingAnalyticsClient client(m_network, QStringLiteral("id"));
        client.setup({QStringLiteral("k"), ingestion.baseURL()});
        // Twenty captures reach the batch size, so a send starts without the clock moving.
        for (int i = 0; i < 20; ++i) {
            client.capture(QStringLiteral("e%1").arg(i));
        }
        QTRY_COMPARE(ingestion.requests().size(), 1);
        QCOMPARE(batchOf(ingestion.requests().first()).size(), 20);
    }

    void aFailingHostIsRetriedWithBackOffAndARefusalDropsTheBatch() {
        FakeBackend ingestion;
        QVERIFY(ingestion.listen());
        // Enqueued answers are used one per request, in order, before the route answers the rest.
        ingestion.enqueue("POST", "/batch/", FakeResponse::text(503, "busy"));
        ingestion.enqueue("POST", "/batch/", FakeResponse::text(429, "slow down").header("Retry-After", "7"));
        ingestion.enqueue("POST", "/batch/", FakeResponse::text(400, "bad"));
        ingestion.route("POST", "/batch/", FakeResponse::text(200, "{}"));
        ScopedVirtualClock time;
        BatchingAnalyticsClient client(m_network, QStringLiteral("id"));
        QSignalSpy finished(&client, &BatchingAnalyticsClient::batchFinished);
        client.setup({QStringLiteral("k"), ingestion.baseURL()});
        client.capture(QStringLiteral("first"));
        client.flush();
        QTRY_COMPARE(finished.count(), 1); // 503: kept, retried after 1 s
        QCOMPARE(client.queuedEventCount(), 1);
        // Just short of the 1 s back-off there is still one request; the last 0.1 s lets the retry
        // go.
        time.advance(0.9);
        QCOMPARE(ingestion.requests().size(), 1);
        time.advance(0.1);
        QTRY_COMPARE(finished.count(), 2); // 429 with Retry-After: 7
        // Retry-After 7 sets the wait: nothing at 6.9 s, the third try at 7 s.
        time.advance(6.9);
        QCOMPARE(ingestion.requests().size(), 2);
        time.advance(0.1);
        QTRY_COMPARE(finished.count(), 3); // 400: dropped
        QCOMPARE(client.queuedEventCount(), 0);
        // The dropped batch is reported with false as the signal's first argument.
        QCOMPARE(finished.at(2).at(0).toBool(), false);
    }

    // A batch whose answer never came may have been stored: sent again, its events keep the
    // uuids they were captured with, so the service drops the copies.
    void aBatchSentAgainCarriesTheSameUuids_data() {
        QTest::addColumn<bool>("timesOut");
        QTest::newRow("connection dropped") << false;
        QTest::newRow("timed out") << true;
    }
    void aBatchSentAgainCarriesTheSameUuids() {
        QFETCH(bool, timesOut);
        FakeBackend ingestion;
        QVERIFY(ingestion.listen());
        // stall keeps the request open with no answer, and drop closes the connection. Either way
        // the client cannot know whether the events were stored.
        ingestion.enqueue("POST", "/batch/", timesOut ? FakeResponse(200).stall() : FakeResponse(200).drop());
        ingestion.route("POST", "/batch/", FakeResponse::text(200, "{}"));
        ScopedVirtualClock time;
        BatchingAnalyticsClient client(m_network, QStringLiteral("id"));
        QSignalSpy finished(&client, &BatchingAnalyticsClient::batchFinished);
        client.setup({QStringLiteral("k"), ingestion.baseURL()});
        client.capture(QStringLiteral("first"));
        client.capture(QStringLiteral("second"));
        client.flush();
        QTRY_COMPARE(ingestion.requests().size(), 1);
        if (timesOut) {
            // Thirty virtual seconds are enough for the client to give up on the stalled request;
            // a dropped connection fails without waiting.
            time.advance(30);
        }
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        // One second of back-off before the resend, which the route answers with 200.
        time.advance(1);
        QTRY_COMPARE(finished.count(), 2);
        QCOMPARE(finished.at(1).at(0).toBool(), true);
        // Ends the stalled exchange the fake is still holding.
        ingestion.releaseStalled();

        const auto uuidsOf = [](const RecordedRequest& request) {
            QStringList uuids;
            for (const auto& entry : batchOf(request)) {
                uuids << entry.toObject().value("uuid").toString();
            }
            return uuids;
        };
        const auto requests = ingestion.requests();
        QCOMPARE(requests.size(), 2);
        const QStringList sent = uuidsOf(requests[0]);
        QCOMPARE(sent.size(), 2);
        QVERIFY(sent[0] != sent[1]);
        for (const QString& uuid : sent) {
            // 36 characters is the hyphenated uuid form without braces, and QUuid::fromString
            // gives a null uuid for text it cannot read.
            QVERIFY2(!QUuid::fromString(uuid).isNull() && uuid.size() == 36, qPrintable(uuid));
        }
        QCOMPARE(uuidsOf(requests[1]), sent);
        // The whole batch, timestamps and properties included, is resent unchanged.
        QCOMPARE(batchOf(requests[1]), batchOf(requests[0]));
    }

    void aDeadHostKeepsTheQueueBounded() {
        ScopedVirtualClock time;
        BatchingAnalyticsClient::Options options;
        // At most 50 events may wait in the queue.
        options.maxQueuedEvents = 50;
        BatchingAnalyticsClient client(m_network, QStringLiteral("id"), options);
        QSignalSpy finished(&client, &BatchingAnalyticsClient::batchFinished);
        // Nothing listens on this port, so every send fails and nothing leaves the queue by
        // delivery.
        client.setup({QStringLiteral("k"), QStringLiteral("http://127.0.0.1:%1").arg(deadPort())});
        for (int i = 0; i < 5000; ++i) {
            client.capture(QStringLiteral("e"));
        }
        // Once one batch has failed, the 5000 captures must have been trimmed to the cap.
        QTRY_VERIFY(finished.count() >= 1);
        QVERIFY(client.queuedEventCount() <= 50);
        // Captures made while sends keep failing must not push the queue past the cap either.
        for (int i = 0; i < 500; ++i) {
            client.capture(QStringLiteral("e"));
        }
        QVERIFY(client.queuedEventCount() <= 50);
    }

    void withoutAHostEverythingIsDropped() {
        ScopedVirtualClock time;
        BatchingAnalyticsClient client(m_network, QStringLiteral("id"));
        // An empty host URL turns capturing off.
        client.setup({QStringLiteral("k"), QString()});
        client.capture(QStringLiteral("app_opened"));
        QCOMPARE(client.queuedEventCount(), 0);
        // No timer is left waiting, so nothing will try to send later.
        QCOMPARE(time.clock().pendingTimerCount(), 0);
    }

    // The quit flush sends at once, skipping a retry's wait, batch after batch, and ends when
    // the queue is empty; the clock never moves here, so no deadline or back-off is waited for.
    void theQuitFlushSendsEverythingQueuedAtOnceAndEndsWithTheQueue() {
        FakeBackend ingestion;
        QVERIFY(ingestion.listen());
        // The first batch is refused with a 60 s Retry-After, which the quit flush must not wait
        // for.
        ingestion.enqueue("POST", "/batch/", FakeResponse::text(503, "busy").header("Retry-After", "60"));
        ingestion.route("POST", "/batch/", FakeResponse::text(200, "{}"));
        ScopedVirtualClock time;
        BatchingAnalyticsClient::Options options;
        // Batches of 2 split the five events into 2, 2 and 1.
        options.maxBatchSize = 2;
        BatchingAnalyticsClient client(m_network, QStringLiteral("id"), options);
        QSignalSpy finished(&client, &BatchingAnalyticsClient::batchFinished);
        client.setup({QStringLiteral("k"), ingestion.baseURL()});
        for (int i = 0; i < 5; ++i) {
            client.capture(QStringLiteral("e%1").arg(i));
        }
        client.flush();
        QTRY_COMPARE(finished.count(), 1); // refused for now: a retry waits a minute

        // The argument is the flush's deadline in seconds, as the 1.9 s and 2.0 s steps of the
        // next test show.
        const auto flush = client.flushBeforeQuit(2);
        QTRY_VERIFY(flush.isFinished());
        QVERIFY(!flush.error());
        QCOMPARE(client.queuedEventCount(), 0);
        QStringList delivered;
        const auto requests = ingestion.requests();
        // One refused request plus three batches of 2, 2 and 1.
        QCOMPARE(requests.size(), 4);
        // mid(1) skips the refused first request, whose events were sent again.
        for (const auto& request : requests.mid(1)) {
            QVERIFY(batchOf(request).size() <= 2);
            for (const auto& entry : batchOf(request)) {
                delivered << entry.toObject().value("event").toString();
            }
        }
        // Each event arrives once, in capture order.
        QCOMPARE(delivered, QStringList({"e0", "e1", "e2", "e3", "e4"}));
    }

    void theQuitFlushEndsAtAFailedBatchOrAtItsDeadline_data() {
        QTest::addColumn<bool>("answers");
        QTest::newRow("refused") << true;
        QTest::newRow("never answered") << false;
    }
    void theQuitFlushEndsAtAFailedBatchOrAtItsDeadline() {
        QFETCH(bool, answers);
        FakeBackend ingestion;
        QVERIFY(ingestion.listen());
        ingestion.route("POST", "/batch/",
                        answers ? FakeResponse::text(500, "down") : FakeResponse(200).stall());
        ScopedVirtualClock time;
        BatchingAnalyticsClient::Options options;
        // One event per batch, so the second event would need a second request.
        options.maxBatchSize = 1;
        BatchingAnalyticsClient client(m_network, QStringLiteral("id"), options);
        client.setup({QStringLiteral("k"), ingestion.baseURL()});
        client.capture(QStringLiteral("first"));
        client.capture(QStringLiteral("second"));

        // The flush starts sending without flush() and without the clock moving.
        const auto flush = client.flushBeforeQuit(2);
        QTRY_COMPARE(ingestion.requests().size(), 1);
        if (answers) {
            QTRY_VERIFY(flush.isFinished());
        } else {
            // At 1.9 s of the 2 s deadline the flush is still waiting; processEvents first lets
            // anything already queued run.
            time.advance(1.9);
            QCoreApplication::processEvents();
            QVERIFY(!flush.isFinished());
            time.advance(0.1);
            // Reaching the deadline ends the flush at once, without spinning the event loop.
            QVERIFY(flush.isFinished());
            ingestion.releaseStalled();
        }
        // Neither a refusal nor the deadline counts as an error of the flush.
        QVERIFY(!flush.error());
        QCOMPARE(ingestion.requests().size(), 1); // the second event is not tried after the first failed
    }

    void theQuitFlushEndsAtOnceWithNothingToSendAndWhenTheClientGoes() {
        ScopedVirtualClock time;
        BatchingAnalyticsClient idle(m_network, QStringLiteral("id"));
        idle.setup({QStringLiteral("k"), QStringLiteral("http://127.0.0.1:%1").arg(deadPort())});
        // With nothing queued, the flush is finished as soon as it starts and never touches the
        // dead host.
        QVERIFY(idle.flushBeforeQuit(2).isFinished());

        FakeBackend ingestion;
        QVERIFY(ingestion.listen());
        ingestion.route("POST", "/batch/", FakeResponse(200).stall());
        auto client = std::make_unique<BatchingAnalyticsClient>(m_network, QStringLiteral("id"));
        client->setup({QStringLiteral("k"), ingestion.baseURL()});
        client->capture(QStringLiteral("e"));
        const auto flush = client->flushBeforeQuit(2);
        QTRY_COMPARE(ingestion.requests().size(), 1);
        // Destroys the client while its only request is stalled.
        client.reset();
        QTRY_VERIFY(flush.isFinished());
        // Losing the client ends the flush with an error that is not a cancellation, and leaves no
        // timer behind.
        QVERIFY(flush.error());
        QVERIFY(!isCancellation(flush.error()));
        QCOMPARE(time.clock().pendingTimerCount(), 0);
        ingestion.releaseStalled();
    }
};

QTEST_GUILESS_MAIN(AnalyticsClientTests)
#include "AnalyticsClientTests.moc"
