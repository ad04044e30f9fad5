// Tasks bound to their owner: an ended task runs none of its code after the wait it was in,
// aborts what it waited for, and releases whoever waits for it with a cancellation.

#include "Support/Clock.h"
#include "Support/Executor.h"
#include "Support/HttpClient.h"
#include "Support/NetworkAwait.h"
#include "Support/TaskScope.h"
#include "Support/VirtualClock.h"
#include "TestSupport/ExecutorWaits.h"

#include <QNetworkReply>
#include <QSemaphore>
#include <QTcpServer>
#include <QTest>

#include <memory>
#include <optional>

using namespace mirelo;

namespace {

// What a task did, kept outside it so the test can read it after the task is gone.
struct Trace {
    int stepsAfterWait = 0;
    int localsDestroyed = 0;
    bool cancellationCaught = false;
};

// A local whose destructor counts.
struct Local {
    explicit Local(Trace* trace)
        : trace(trace) {}
    ~Local() { ++trace->localsDestroyed; }
    Trace* trace;
};

// Waits for `wait` and records what follows it.
template <typename Awaitable> Task<void> traced(Trace* trace, Awaitable wait) {
    Local local(trace);
    try {
        co_await std::move(wait);
        ++trace->stepsAfterWait;
    } catch (const CancellationError&) {
        trace->cancellationCaught = true;
    }
    ++trace->stepsAfterWait;
}

Task<int> sleepThenReturn(double seconds, int value) {
    co_await sleepFor(seconds);
    co_return value;
}

// An owner with a task of its own that uses it after every wait.
class Sleeper {
public:
    explicit Sleeper(Trace* trace)
        : m_trace(trace) {}
    void startNaps(double seconds) { m_tasks.start(napForever(seconds), QStringLiteral("Naps")); }
    void startLatest(double seconds) {
        auto makeTask = [this, seconds] { return napForever(seconds); };
        m_latest.start(makeTask, QStringLiteral("Latest"));
    }
    int naps = 0;
    TaskSlot m_latest;
    TaskScope m_tasks;

private:
    Task<void> napForever(double seconds) {
        Local local(m_trace);
        for (;;) {
            co_await sleepFor(seconds);
            ++naps;
            ++m_trace->stepsAfterWait;
        }
    }
    Trace* m_trace;
};

} // namespace

class TaskScopeTests : public QObject {
    Q_OBJECT

private slots:
    // The waits a task can be in when its owner goes: each ends with no code after it run, its
    // locals destroyed, what it waited for stopped, and nothing delivered later.
    void anEndedTaskRunsNothingAfterItsWait_data() {
        QTest::addColumn<QString>("wait");
        QTest::newRow("sleep") << QStringLiteral("sleep");
        QTest::newRow("child task") << QStringLiteral("child");
        QTest::newRow("callback settled later") << QStringLiteral("callback");
        QTest::newRow("cancelled, resumption queued") << QStringLiteral("cancelled");
    }
    void anEndedTaskRunsNothingAfterItsWait() {
        QFETCH(QString, wait);
        ScopedVirtualClock time;
        Trace trace;
        std::optional<Resolver<int>> resolver;
        std::optional<Task<int>> child;
        {
            TaskScope scope;
            if (wait == QLatin1String("sleep")) {
                scope.start(traced(&trace, sleepFor(1)), QStringLiteral("Sleep"));
            } else if (wait == QLatin1String("child")) {
                child = sleepThenReturn(1, 5);
                scope.start(traced(&trace, *child), QStringLiteral("Child"));
            } else if (wait == QLatin1String("callback")) {
                auto start = [&resolver](Resolver<int> r) { resolver = r; };
                scope.start(traced(&trace, awaitCallback<int>(std::move(start))), QStringLiteral("Callback"));
            } else {
                auto task = scope.bind(traced(&trace, sleepFor(1)));
                task.cancel(); // its resumption is now queued on the event loop
            }
            QCOMPARE(scope.runningCount(), 1);
            QCOMPARE(trace.localsDestroyed, 0);
        }
        QCOMPARE(trace.localsDestroyed, 1);
        QCOMPARE(time.clock().pendingTimerCount(), 0);
        if (resolver) {
            resolver->resolve(3);
        }
        resolver.reset();
        time.advance(2);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(trace.stepsAfterWait, 0);
        QVERIFY(!trace.cancellationCaught);
        if (child) {
            // The child waited for with co_await ended with its waiter.
            QVERIFY(child->isFinished());
            QVERIFY(isCancellation(child->error()));
        }
    }

    void anEndedTaskAbortsTheReplyItWaitsFor() {
        QTcpServer silentServer;
        QVERIFY(silentServer.listen(QHostAddress::LocalHost));
        HttpClient network;
        QNetworkReply* reply = network.send(
            QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(silentServer.serverPort()))), "GET");
        Trace trace;
        auto scope = std::make_unique<TaskScope>();
        scope->start(traced(&trace, awaitFinished(reply)), QStringLiteral("Reply"));
        QTRY_VERIFY(silentServer.hasPendingConnections());
        scope.reset();
        QVERIFY(reply->isFinished());
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QCoreApplication::processEvents();
        QCOMPARE(trace.stepsAfterWait, 0);
        QCOMPARE(trace.localsDestroyed, 1);
        delete reply;
    }

    // The job runs on to its end on its thread; its result, handed to the main thread, finds
    // the task gone.
    void anEndedTaskIgnoresTheResultOfAJobOnAnotherThread() {
        Executor executor(QStringLiteral("worker"));
        QSemaphore started;
        QSemaphore release;
        std::function<int()> job = [&] {
            started.release();
            release.acquire();
            return 4;
        };
        Trace trace;
        auto scope = std::make_unique<TaskScope>();
        scope->start(traced(&trace, executor.run(job)), QStringLiteral("Job"));
        started.acquire();
        scope.reset();
        release.release();
        waitUntilIdle(executor);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(trace.stepsAfterWait, 0);
        QCOMPARE(trace.localsDestroyed, 1);

        // One that has not started is skipped.
        bool skippedRan = false;
        std::function<int()> blocker = [&] {
            release.acquire();
            return 0;
        };
        std::function<int()> skipped = [&] {
            skippedRan = true;
            return 1;
        };
        auto first = executor.run(blocker);
        scope = std::make_unique<TaskScope>();
        scope->start(traced(&trace, executor.run(skipped)), QStringLiteral("Skipped"));
        scope.reset();
        release.release();
        waitUntilIdle(executor);
        QCoreApplication::sendPostedEvents();
        QVERIFY(!skippedRan);
        QVERIFY(first.isFinished());
    }

    // Whoever waits for an ended task sees a cancellation, on a later turn.
    void waitersOfAnEndedTaskResumeLaterWithCancellation() {
        ScopedVirtualClock time;
        Trace trace;
        Trace waiterTrace;
        auto scope = std::make_unique<TaskScope>();
        auto ended = scope->bind(traced(&trace, sleepFor(5)));
        auto waiter = traced(&waiterTrace, ended.waitUntilFinished());
        auto child = traced(&waiterTrace, ended);
        scope.reset();
        QVERIFY(ended.isFinished());
        QVERIFY(isCancellation(ended.error()));
        QCOMPARE(waiterTrace.stepsAfterWait, 0);
        QCoreApplication::sendPostedEvents();
        QVERIFY(waiter.isFinished());
        QVERIFY(child.isFinished());
        // waitUntilFinished returns; co_await rethrows the cancellation.
        QVERIFY(waiterTrace.cancellationCaught);
        QCOMPARE(waiterTrace.stepsAfterWait, 3);
    }

    // An owner's own task, using the owner after each wait, stops with it.
    void anOwnersTasksGoWithIt() {
        ScopedVirtualClock time;
        Trace trace;
        auto sleeper = std::make_unique<Sleeper>(&trace);
        sleeper->startNaps(1);
        sleeper->startNaps(2);
        time.advance(2);
        QCOMPARE(sleeper->naps, 3);
        sleeper.reset();
        QCOMPARE(trace.localsDestroyed, 2);
        time.advance(10);
        QCOMPARE(trace.stepsAfterWait, 3);
        QCOMPARE(time.clock().pendingTimerCount(), 0);
    }

    void finishedTasksLeaveTheScope() {
        ScopedVirtualClock time;
        TaskScope scope;
        scope.start(sleepThenReturn(1, 1), QStringLiteral("Short"));
        scope.start(sleepThenReturn(0, 1), QStringLiteral("Shorter"));
        QCOMPARE(scope.runningCount(), 2);
        time.advance(1);
        QCOMPARE(scope.runningCount(), 0);
        auto finished = scope.bind(sleepThenReturn(1, 1));
        time.advance(1);
        scope.endAll();
        QVERIFY(!finished.error()); // ending a finished task changes nothing
    }

    // Starting a slot's task ends the one before it before the new one runs a line.
    void aSupersededTaskEndsBeforeItsSuccessorStarts() {
        ScopedVirtualClock time;
        Trace trace;
        Sleeper sleeper(&trace);
        sleeper.startLatest(1);
        time.advance(1);
        QCOMPARE(sleeper.naps, 1);
        int destroyedWhenSecondStarted = -1;
        auto second = [&]() -> Task<void> {
            destroyedWhenSecondStarted = trace.localsDestroyed;
            co_await sleepFor(10);
        };
        sleeper.m_latest.start(second, QStringLiteral("Second"));
        QCOMPARE(destroyedWhenSecondStarted, 1);
        QVERIFY(sleeper.m_latest.isRunning());
        time.advance(5);
        QCOMPARE(sleeper.naps, 1);
        sleeper.m_latest.end();
        QVERIFY(!sleeper.m_latest.isRunning());
        QCOMPARE(time.clock().pendingTimerCount(), 0);
    }

    // A slot's task cancelled rather than ended runs its own cancellation path, and a later
    // end() finds nothing left to end.
    void aCancelledSlotTaskRunsItsCancellationPath() {
        ScopedVirtualClock time;
        Trace trace;
        TaskSlot slot;
        auto makeTask = [&trace] { return traced(&trace, sleepFor(10)); };
        auto task = slot.startAndKeep(makeTask, QStringLiteral("Cancelled"));
        slot.cancel();
        QVERIFY(!task.isFinished());
        QCoreApplication::sendPostedEvents();
        QVERIFY(task.isFinished());
        QVERIFY(trace.cancellationCaught);
        QCOMPARE(trace.stepsAfterWait, 1);
        QCOMPARE(trace.localsDestroyed, 1);
        QVERIFY(!task.error());
        QVERIFY(!slot.isRunning());
        slot.end();
        QCOMPARE(time.clock().pendingTimerCount(), 0);
    }

    // A task that ends itself (its step starts the slot's next task, or destroys its owner)
    // cannot be destroyed while it runs: it ends at its next wait, whatever that wait is.
    void aTaskEndedWhileItRunsEndsAtItsNextWait_data() {
        QTest::addColumn<int>("nextWait");
        QTest::newRow("sleep") << 0;
        QTest::newRow("cancellation check") << 1;
        QTest::newRow("finished task") << 2;
    }
    void aTaskEndedWhileItRunsEndsAtItsNextWait() {
        QFETCH(int, nextWait);
        ScopedVirtualClock time;
        Trace trace;
        auto scope = std::make_unique<TaskScope>();
        auto* scopeAddress = &scope;
        auto task = [](std::unique_ptr<TaskScope>* scope, Trace* trace, int nextWait) -> Task<void> {
            Local local(trace);
            co_await sleepFor(1);
            scope->reset();
            ++trace->stepsAfterWait; // runs: the task was running when its owner went
            if (nextWait == 0) {
                co_await sleepFor(1);
            } else if (nextWait == 1) {
                co_await checkCancellation();
            } else {
                auto done = []() -> Task<int> { co_return 1; }();
                const int unused = co_await done;
                (void)unused;
            }
            ++trace->stepsAfterWait;
        };
        auto running = scope->bind(task(scopeAddress, &trace, nextWait));
        time.advance(1);
        QCoreApplication::sendPostedEvents();
        time.advance(2);
        QCOMPARE(trace.stepsAfterWait, 1);
        QCOMPARE(trace.localsDestroyed, 1);
        QVERIFY(running.isFinished());
        QVERIFY(isCancellation(running.error()));
        QCOMPARE(time.clock().pendingTimerCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TaskScopeTests)
#include "TaskScopeTests.moc"
