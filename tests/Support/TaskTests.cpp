/*
 * Tests coroutine tasks, the virtual clock and the waits built on them: sleeps ending at a virtual
 * time, timer order, cancellation passing through awaits and aborting network replies, replies
 * deleted under a waiter, resolvers dropped unsettled, and logging by detached tasks. The helpers
 * in the anonymous namespace build small tasks and write how they ended into a Probe. Each test
 * then drives the work by advancing a ScopedVirtualClock or by pumping posted events, and checks
 * the Probe. A task runs as soon as it is created, as the second waiter in the cancellation test
 * shows by finishing before anything is pumped.
 */
#include "Support/Clock.h"
#include "Support/Executor.h"
#include "Support/LifetimeGuard.h"
#include "Support/Log.h"
#include "Support/NetworkAwait.h"
#include "Support/PlatformError.h"
#include "Support/VirtualClock.h"
#include "TestSupport/ExecutorWaits.h"
#include "TestSupport/LogCapture.h"

#include "Support/HttpClient.h"
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace mirelo;

namespace {

// Running stays in place until the recorded task settles; Failed covers only the exceptions the
// recording helpers catch.
enum class Outcome { Running, Value, Cancelled, Failed };

// Written by record or waitForCallback and read by the test, so it must outlive the task that
// records into it; value means something only for Value, error only for Failed.
struct Probe {
    Outcome outcome = Outcome::Running;
    int value = 0;
    QString error;
};

// While it sleeps, it holds exactly one pending timer on the current clock, which the cancellation
// test counts.
Task<int> sleepThenReturn(double seconds, int value) {
    co_await sleepFor(seconds);
    co_return value;
}

// Takes the task by value and maps its three endings onto the probe; any other exception type is
// not caught here and leaves record's own task.
Task<void> record(Task<int> task, Probe* probe) {
    try {
        probe->value = co_await task;
        probe->outcome = Outcome::Value;
    } catch (const CancellationError&) {
        probe->outcome = Outcome::Cancelled;
    } catch (const PlatformError& error) {
        probe->outcome = Outcome::Failed;
        probe->error = error.localizedDescription();
    }
}

// Sleeps first, so the failure arrives only when virtual time reaches `seconds`; its localized
// description is the "boom" the tests compare against.
Task<int> failAfter(double seconds) {
    co_await sleepFor(seconds);
    throw PlatformError(QStringLiteral("Test"), -1, QStringLiteral("boom"));
}

// Hands `start` a Resolver through awaitCallback; only AbandonedOperationError is turned into
// Failed, and its what() text becomes the probe's error.
Task<void> waitForCallback(std::function<void(Resolver<int>)> start, Probe* probe) {
    try {
        probe->value = co_await awaitCallback<int>(std::move(start));
        probe->outcome = Outcome::Value;
    } catch (const AbandonedOperationError& error) {
        probe->outcome = Outcome::Failed;
        probe->error = QString::fromUtf8(error.what());
    }
}

// A long sleep that the detach test cancels, so the task only ever ends by cancellation.
Task<void> cancelledWhileSleeping() {
    co_await sleepFor(10);
}

} // namespace

class TaskTests : public QObject {
    Q_OBJECT

private slots:
    // Advancing to 89.9 leaves the 90-second sleep pending; the next 0.1 reaches it, and the whole
    // chain (inner return, assignment in record) completes inside advance, leaving now at exactly
    // 90.0.
    void sleepsEndOnlyWhenVirtualTimeReachesThem() {
        ScopedVirtualClock time;
        Probe probe;
        auto task = record(sleepThenReturn(90, 7), &probe);
        time.advance(89.9);
        QCOMPARE(probe.outcome, Outcome::Running);
        time.advance(0.1);
        QCOMPARE(probe.outcome, Outcome::Value);
        QCOMPARE(probe.value, 7);
        QVERIFY(task.isFinished());
        QCOMPARE(time.now(), 90.0);
    }

    // Trace: early is due at 0.5, repeating at 1.5 and 3.0, late at 2.0, so advancing to 3.2 gives
    // 0.5, -1.5, 2.0, -3.0. Repeating entries are negated to tell them apart. After cancel, the
    // repetition due at 4.5 never fires, and no timers remain.
    void timersFireInDueOrderWithNowAtTheirDueTime() {
        ScopedVirtualClock time;
        QList<double> fired;
        auto late = time.clock().schedule(2.0, [&] { fired << time.now(); });
        auto early = time.clock().schedule(0.5, [&] { fired << time.now(); });
        auto repeating = time.clock().scheduleRepeating(1.5, [&] { fired << -time.now(); });
        time.advance(3.2);
        QCOMPARE(fired, (QList<double>{0.5, -1.5, 2.0, -3.0}));
        repeating.cancel();
        time.advance(10);
        QCOMPARE(fired.size(), 4);
        QCOMPARE(time.clock().pendingTimerCount(), 0);
    }

    // A block run with runAfter is tied to its context object; deleting that object before the due
    // time drops the block, so only the +10 from the live context counts.
    void delayedBlockIsSkippedWhenItsContextIsGone() {
        ScopedVirtualClock time;
        int runs = 0;
        auto* context = new QObject;
        time.clock().runAfter(0.3, context, [&] { ++runs; });
        QObject alive;
        time.clock().runAfter(0.3, &alive, [&] { runs += 10; });
        delete context;
        time.advance(0.3);
        QCOMPARE(runs, 10);
    }

    // cancel() removes the sleep's timer at once (the count drops to 0), while the cancellation
    // reaches the awaiting code only on advance(0). The inner task is cancelled too, because
    // record was awaiting it.
    void cancellingASleepStopsItsTimerAndResumesLaterWithCancellation() {
        ScopedVirtualClock time;
        Probe probe;
        auto inner = sleepThenReturn(5, 1);
        auto task = record(inner, &probe);
        QCOMPARE(time.clock().pendingTimerCount(), 1);
        task.cancel();
        // The interrupted wait resumes on a later turn of the loop, not inside cancel().
        QCOMPARE(probe.outcome, Outcome::Running);
        QCOMPARE(time.clock().pendingTimerCount(), 0);
        time.advance(0);
        QCOMPARE(probe.outcome, Outcome::Cancelled);
        QVERIFY(inner.isCancelled());
    }

    // Cancelling the waiter makes waitUntilFinished throw CancellationError into the waiter only;
    // the awaited work keeps its timer and finishes after 1 second without error.
    void awaitingATaskForwardsCancellationButWaitUntilFinishedDoesNot() {
        ScopedVirtualClock time;
        auto work = sleepThenReturn(1, 3);
        bool waiterCancelled = false;
        auto waiter = [](Task<int> work, bool* cancelled) -> Task<void> {
            try {
                co_await work.waitUntilFinished();
            } catch (const CancellationError&) {
                *cancelled = true;
            }
        }(work, &waiterCancelled);
        waiter.cancel();
        time.advance(0);
        QVERIFY(waiterCancelled);
        QVERIFY(!work.isCancelled());
        time.advance(1);
        QVERIFY(work.isFinished());
        QVERIFY(!work.error());

        // A finished task with a value can be waited for too, without its value.
        bool waited = false;
        // The work has already finished, so this coroutine runs through waitUntilFinished and sets
        // the flag while it is being created, before anything is pumped.
        auto second = [](Task<int> work, bool* waited) -> Task<void> {
            co_await work.waitUntilFinished();
            *waited = true;
        }(work, &waited);
        QVERIFY(waited);
    }

    // The PlatformError thrown after 0.2 seconds travels through co_await into record's catch,
    // carrying its description.
    void errorsReachTheAwaitingTask() {
        ScopedVirtualClock time;
        Probe probe;
        auto task = record(failAfter(0.2), &probe);
        time.advance(0.2);
        QCOMPARE(probe.outcome, Outcome::Failed);
        QCOMPARE(probe.error, QStringLiteral("boom"));
    }

    // Discarding the Task handle leaves the coroutine running; it still completes when its sleep
    // is due.
    void droppingTheHandleDoesNotStopTheTask() {
        ScopedVirtualClock time;
        Probe probe;
        (void)record(sleepThenReturn(1, 9), &probe); // dropped on purpose
        time.advance(1);
        QCOMPARE(probe.outcome, Outcome::Value);
    }

    // The token is taken after the first sleep. Once cancel() and a turn of the loop have run, the
    // second sleep throws CancellationError instead of running to its end, the token reports the
    // cancellation, and no timer is left.
    void aTaskCancelledBeforeItWaitsDoesNotWaitAtAll() {
        ScopedVirtualClock time;
        bool reachedEnd = false;
        bool cancelled = false;
        auto task = [](bool* reachedEnd, bool* cancelled) -> Task<void> {
            co_await sleepFor(1);
            const auto token = co_await currentCancellationToken();
            try {
                co_await sleepFor(1);
                *reachedEnd = true;
            } catch (const CancellationError&) {
                *cancelled = token.isCancelled();
            }
        }(&reachedEnd, &cancelled);
        time.advance(1);
        task.cancel();
        time.advance(0);
        QVERIFY(cancelled);
        QVERIFY(!reachedEnd);
        QCOMPARE(time.clock().pendingTimerCount(), 0);
    }

    // The server accepts but never answers, so the reply stays open until the cancel. The reply is
    // aborted synchronously inside cancel() (finished, with OperationCanceledError), while the
    // task's catch runs only on a later turn, hence QTRY_VERIFY.
    void cancellingAWaitOnANetworkReplyAbortsTheReply() {
        QTcpServer silentServer;
        QVERIFY(silentServer.listen(QHostAddress::LocalHost));
        HttpClient network;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(silentServer.serverPort())));
        QNetworkReply* reply = network.send(request, "GET");
        bool cancelled = false;
        auto task = [](QNetworkReply* reply, bool* cancelled) -> Task<void> {
            try {
                co_await awaitFinished(reply);
            } catch (const CancellationError&) {
                *cancelled = true;
            }
        }(reply, &cancelled);
        QTRY_VERIFY(silentServer.hasPendingConnections());
        task.cancel();
        QVERIFY(reply->isFinished());
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QTRY_VERIFY(cancelled);
        // The test deletes the reply itself: the task never takes ownership of it.
        delete reply;
    }

    // Deleted by its owner, or with its manager, the reply can never finish: the wait ends at
    // once instead of hanging, and the waiter finds the reply gone (each client turns that into
    // its own error).
    void aReplyDeletedUnderAWaitingTaskEndsTheWait_data() {
        // Two rows: a direct delete while awaitFinished waits, and destroying the HttpClient while
        // awaitReadableOrFinished waits.
        QTest::addColumn<bool>("waitsForBytes");
        QTest::addColumn<bool>("deletesTheManager");
        QTest::newRow("reply deleted, waiting for the end") << false << false;
        QTest::newRow("manager destroyed, waiting for bytes") << true << true;
    }
    void aReplyDeletedUnderAWaitingTaskEndsTheWait() {
        QFETCH(bool, waitsForBytes);
        QFETCH(bool, deletesTheManager);
        QTcpServer silentServer;
        QVERIFY(silentServer.listen(QHostAddress::LocalHost));
        auto network = std::make_unique<HttpClient>();
        QNetworkReply* reply = network->send(
            QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(silentServer.serverPort()))), "GET");
        bool resumed = false;
        bool replyGone = false;
        // The reply comes in as a QPointer so the coroutine can check, after resuming, whether it
        // was deleted.
        auto task = [](QPointer<QNetworkReply> reply, bool waitsForBytes, bool* resumed,
                       bool* replyGone) -> Task<void> {
            if (waitsForBytes) {
                co_await awaitReadableOrFinished(reply);
            } else {
                co_await awaitFinished(reply);
            }
            *resumed = true;
            *replyGone = reply.isNull();
        }(reply, waitsForBytes, &resumed, &replyGone);
        QTRY_VERIFY(silentServer.hasPendingConnections());
        QVERIFY(!resumed);

        if (deletesTheManager) {
            network.reset();
        } else {
            delete reply;
        }
        // Checked right after the delete or reset, with no event pumping, so the wait must end
        // inside the deletion itself; the task then finishes without error.
        QVERIFY(resumed);
        QVERIFY(replyGone);
        QVERIFY(task.isFinished());
        QVERIFY(!task.error());
    }

    void awaitingAReplyReturnsWhenTheServerAnswers() {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        // Answers each request with a fixed 200 response whose Content-Length of 2 matches the
        // body "ok", then closes the connection.
        connect(&server, &QTcpServer::newConnection, this, [&server] {
            auto* socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                socket->disconnectFromHost();
            });
        });
        HttpClient network;
        QNetworkReply* reply = network.send(
            QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()))), "GET");
        QByteArray body;
        // The body is read only after awaitFinished returns, when the reply holds the whole
        // response.
        auto task = [](QNetworkReply* reply, QByteArray* body) -> Task<void> {
            co_await awaitFinished(reply);
            *body = reply->readAll();
        }(reply, &body);
        QTRY_VERIFY(task.isFinished());
        QCOMPARE(body, QByteArray("ok"));
        delete reply;
    }

    // With two copies held, dropping one changes nothing. Dropping the last copy does not resume
    // the waiter inside the destructor; only the next sendPostedEvents resumes it, with
    // AbandonedOperationError and its fixed message.
    void aResolverDroppedUnsettledResumesItsWaiterWithAnError() {
        // Every copy dropped on the main thread: the waiter resumes on a later turn.
        std::optional<Resolver<int>> held;
        std::optional<Resolver<int>> copy;
        Probe probe;
        auto task = waitForCallback(
            [&](Resolver<int> resolver) {
                held = resolver;
                copy = resolver;
            },
            &probe);
        held.reset();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(probe.outcome, Outcome::Running); // one copy still holds it
        copy.reset();
        QCOMPARE(probe.outcome, Outcome::Running); // not inside the destructor
        QCoreApplication::sendPostedEvents();
        QCOMPARE(probe.outcome, Outcome::Failed);
        QCOMPARE(probe.error, QStringLiteral("The operation was abandoned before it finished."));
        QVERIFY(task.isFinished());

        // A start that keeps no resolver fails the wait at once.
        Probe forgotten;
        // The start ignores its resolver, so the only copy is gone when start returns, and the
        // wait fails before the task handle is even returned.
        auto immediate = waitForCallback([](Resolver<int>) {}, &forgotten);
        QCOMPARE(forgotten.outcome, Outcome::Failed);

        // The last copy dropped on another thread: the waiter resumes on the main thread.
        Executor executor(QStringLiteral("dropper"));
        Probe elsewhere;
        // The only surviving copy lives in the block posted to the executor and dies there once
        // the block runs. The resume is posted back to the main thread, so waitUntilIdle alone is
        // not enough and sendPostedEvents is needed.
        auto remote = waitForCallback(
            [&executor](Resolver<int> resolver) { executor.post([resolver] { (void)resolver; }); },
            &elsewhere);
        waitUntilIdle(executor);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(elsewhere.outcome, Outcome::Failed);

        // A settled resolver dropped later changes nothing.
        Probe settled;
        // resolve(4) settles the wait before the resolver is destroyed, so its later drop does not
        // turn the value into an abandonment error.
        auto resolved = waitForCallback([](Resolver<int> resolver) { resolver.resolve(4); }, &settled);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(settled.outcome, Outcome::Value);
        QCOMPARE(settled.value, 4);
    }

    // Of three detached tasks, only the failing one writes a line, "⚠️ Profile fetch failed:
    // <description>". The cancelled task (detached first, then cancelled through its kept handle)
    // and the succeeding one write nothing.
    void detachedTasksLogFailuresButNotCancellation() {
        ScopedVirtualClock time;
        LogCapture log;
        detach(failAfter(1), QStringLiteral("Profile fetch"));
        auto cancelled = cancelledWhileSleeping();
        detach(cancelled, QStringLiteral("Sleeping"));
        cancelled.cancel();
        detach(sleepThenReturn(1, 1), QStringLiteral("Succeeding"));
        time.advance(1);
        QCOMPARE(log.lines(), QStringList{QStringLiteral("⚠️ Profile fetch failed: boom")});
    }

    // Only a CancellationError counts; a PlatformError, a standard exception and a null
    // exception_ptr all give false.
    void isCancellationTellsCancellationFromFailure() {
        QVERIFY(isCancellation(std::make_exception_ptr(CancellationError())));
        QVERIFY(!isCancellation(std::make_exception_ptr(PlatformError(QStringLiteral("D"), 1, QString()))));
        QVERIFY(!isCancellation(std::make_exception_ptr(std::runtime_error("x"))));
        QVERIFY(!isCancellation(nullptr));
    }

    // Both handles become inactive when their clock is destroyed, and cancelling them afterwards
    // is allowed. The old timers never fire because their clock was gone before any advance, so
    // fired counts only the new clock's +10.
    void aTimerHandleThatOutlivesItsClockIsSafeToCancel() {
        TimerHandle oneShot;
        TimerHandle repeating;
        int fired = 0;
        {
            ScopedVirtualClock time;
            oneShot = time.clock().schedule(1, [&] { ++fired; });
            repeating = time.clock().scheduleRepeating(1, [&] { ++fired; });
            QVERIFY(oneShot.isActive());
        }
        QVERIFY(!oneShot.isActive());
        QVERIFY(!repeating.isActive());
        oneShot.cancel();
        {
            // A new clock where the old one was knows nothing of the old handles.
            ScopedVirtualClock next;
            auto unrelated = next.clock().schedule(1, [&] { fired += 10; });
            repeating.cancel();
            QCOMPARE(next.clock().pendingTimerCount(), 1);
            next.advance(1);
        }
        QCOMPARE(fired, 10);
    }

    // A default Watch is not alive, and a Watch tests as bool the same way as isAlive().
    void aLifetimeWatchSeesItsGuardGo() {
        LifetimeGuard::Watch watch;
        QVERIFY(!watch.isAlive()); // a watch of nothing
        LifetimeGuard::Watch copiedOwnersWatch;
        {
            auto guard = std::make_unique<LifetimeGuard>();
            watch = guard->watch();
            // Copying a guard makes a new, independent guard, so its watch outlives the reset of
            // the original and dies only when the copy leaves the inner scope.
            LifetimeGuard copy(*guard);
            copiedOwnersWatch = copy.watch();
            QVERIFY(watch.isAlive());
            QVERIFY(copiedOwnersWatch.isAlive());
            guard.reset();
            QVERIFY(!watch);
            QVERIFY(copiedOwnersWatch); // a copied owner has a guard of its own
        }
        QVERIFY(!copiedOwnersWatch);
    }
};

QTEST_GUILESS_MAIN(TaskTests)
#include "TaskTests.moc"
