// The executor's promises: order and thread, results on the main thread, destruction that
// never waits and never runs queued work late, and the barrier tests use.

#include "ExecutorProbes.h"
#include "Support/Executor.h"
#include "Support/PlatformError.h"
#include "TestSupport/ExecutorWaits.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <atomic>
#include <memory>
#include <mutex>

using namespace mirelo;
using namespace mirelo::testing;

namespace {

// How record's coroutine ended: Running until the awaited task resumes it, then one value per
// handled exception type or Value when it returned normally.
enum class Outcome { Running, Value, Cancelled, Stopped, Failed };

// Filled by record; value stays 0 and error stays empty unless the matching outcome was reached.
struct Probe {
    Outcome outcome = Outcome::Running;
    int value = 0;
    QString error;
    bool onMainThread = false;
};

// Awaits the task and sorts its end into the probe; exception types other than the three caught
// leave the coroutine without touching the probe.
Task<void> record(Task<int> task, Probe* probe) {
    try {
        probe->value = co_await task;
        probe->outcome = Outcome::Value;
    } catch (const CancellationError&) {
        probe->outcome = Outcome::Cancelled;
    } catch (const ExecutorStoppedError&) {
        probe->outcome = Outcome::Stopped;
    } catch (const PlatformError& error) {
        probe->outcome = Outcome::Failed;
        probe->error = error.localizedDescription();
    }
    // Reached after the value and after each handled exception, so it records on which thread the
    // coroutine resumed, whatever the outcome.
    probe->onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Reports the thread it is destroyed on.
class Owner {
public:
    // The pointed-to variable must outlive the Owner, since the destructor writes the current
    // thread into it.
    explicit Owner(QThread** destroyedOn)
        : m_destroyedOn(destroyedOn) {}
    ~Owner() { *m_destroyedOn = QThread::currentThread(); }

private:
    QThread** m_destroyedOn;
};

} // namespace

class ExecutorTests : public QObject {
    Q_OBJECT

private slots:
    void runsBlocksOneAtATimeInOrderOnAThreadNamedAfterItsLabel() {
        Executor executor(QStringLiteral("com.example.queue"));
        std::mutex mutex;
        QList<int> order;
        QStringList threads;
        std::atomic<int> running = 0;
        bool overlapped = false;
        for (int i = 0; i < 200; ++i) {
            executor.post([&, i] {
                // fetch_add returns the count from before this block entered, so anything but 0
                // means another block was inside at the same moment; once set, overlapped stays
                // true.
                overlapped = overlapped || running.fetch_add(1) != 0;
                const std::lock_guard lock(mutex);
                order << i;
                // A block that ran where isCurrent was false gets a suffix, so it no longer
                // matches the bare label counted below.
                threads << QThread::currentThread()->objectName() +
                               (executor.isCurrent() ? QString() : QStringLiteral(" (not current)"));
                running.fetch_sub(1);
            });
        }
        QVERIFY(!executor.isCurrent());
        waitUntilIdle(executor);
        const std::lock_guard lock(mutex);
        QCOMPARE(order.size(), 200);
        QVERIFY(std::is_sorted(order.begin(), order.end()));
        // 200 exact matches mean every block ran on the thread named after the label and saw
        // isCurrent true there.
        QCOMPARE(threads.count(QStringLiteral("com.example.queue")), 200);
        QVERIFY(!overlapped);
    }

    void runGivesTheValueOrTheErrorToTheWaiterOnTheMainThread_data() {
        QTest::addColumn<bool>("fails");
        QTest::newRow("value") << false;
        QTest::newRow("error") << true;
    }
    void runGivesTheValueOrTheErrorToTheWaiterOnTheMainThread() {
        QFETCH(bool, fails);
        Executor executor(QStringLiteral("work"));
        QString jobThread;
        std::function<int()> job = [&jobThread, fails]() -> int {
            jobThread = QThread::currentThread()->objectName();
            if (fails) {
                throw PlatformError(QStringLiteral("Test"), 1, QStringLiteral("no luck"));
            }
            return 42;
        };
        Probe probe;
        // The returned task is kept in a variable so the awaiting coroutine is not destroyed
        // before the posted events are delivered.
        auto task = record(executor.run(std::move(job)), &probe);
        waitUntilIdle(executor);
        // The result hops to the main thread, never straight into the waiter.
        QCOMPARE(probe.outcome, Outcome::Running);
        // Delivers the posted resumption here, on the main thread, which is why onMainThread can
        // be true.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(probe.outcome, fails ? Outcome::Failed : Outcome::Value);
        QCOMPARE(probe.value, fails ? 0 : 42);
        QCOMPARE(probe.error, fails ? QStringLiteral("no luck") : QString());
        QVERIFY(probe.onMainThread);
        QCOMPARE(jobThread, QStringLiteral("work"));
    }

    void destructionFailsQueuedWorkWithoutWaitingForTheRunningBlock() {
        auto executor = std::make_unique<Executor>(QStringLiteral("ending"));
        Gate gate;
        QString witnessThread;
        QSemaphore witnessGone;
        executor->post([&, context = executor->context()] {
            auto* witness = new Witness(&witnessThread, &witnessGone);
            witness->setParent(context);
        });
        std::atomic<bool> finishedRunning = false;
        executor->post([&] {
            gate.pass();
            finishedRunning = true;
        });
        // The second block is now parked in gate.pass, so the blocks posted next stay queued
        // behind it.
        QVERIFY(gate.reached.tryAcquire(1, 10000));
        std::atomic<bool> lateBlockRan = false;
        executor->post([&] { lateBlockRan = true; });
        std::function<int()> lateJob = [] {
            return 1;
        };
        Probe probe;
        // This job is queued behind the gated block and never starts; its waiter must learn of the
        // destruction instead.
        auto task = record(executor->run(std::move(lateJob)), &probe);

        executor.reset(); // returns although a block is still running

        // The waiter is resumed through a posted event, so its outcome is only visible after this.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(probe.outcome, Outcome::Stopped);
        // Still false, so the reset above returned while the queue's block was blocked in
        // gate.pass.
        QVERIFY(!finishedRunning);
        gate.open.release();
        // The running block ends, then the context's children go, on the queue's thread.
        QVERIFY(witnessGone.tryAcquire(1, 10000));
        QCOMPARE(witnessThread, QStringLiteral("ending"));
        QVERIFY(finishedRunning);
        QVERIFY(!lateBlockRan);
    }

    // Work counts as pending from its post until it has run or been dropped, on every
    // executor alive; a running block counts too.
    void pendingWorkLastsUntilEveryBlockHasRunOrBeenDropped() {
        // Assumes no executor from an earlier test still holds work.
        QVERIFY(!Executor::hasPendingWork());
        Executor running(QStringLiteral("running"));
        auto dropping = std::make_unique<Executor>(QStringLiteral("dropping"));
        Gate gate;
        running.post([&] { gate.pass(); });
        QVERIFY(gate.reached.tryAcquire(1, 10000));
        // The block parked in gate.pass counts as pending while it runs.
        QVERIFY(Executor::hasPendingWork());

        Gate held;
        QSemaphore heldDone;
        dropping->post([&] {
            held.pass();
            heldDone.release();
        });
        QVERIFY(held.reached.tryAcquire(1, 10000));
        // Queued behind the held block, so the dropping executor has one running block and one
        // queued block.
        dropping->post([] {});
        gate.open.release();
        waitUntilIdle(running);
        QVERIFY(Executor::hasPendingWork()); // the other executor is busy still

        dropping.reset(); // its queued block is dropped; the running one is no longer counted
        QVERIFY(!Executor::hasPendingWork());
        // Lets the destroyed executor's thread finish its block; heldDone shows that block still
        // ran to its end.
        held.open.release();
        QVERIFY(heldDone.tryAcquire(1, 10000));
    }

    void cancellingTheWaiterBeforeTheJobStartsSkipsTheJob() {
        Executor executor(QStringLiteral("skipping"));
        Gate gate;
        executor.post([&] { gate.pass(); });
        QVERIFY(gate.reached.tryAcquire(1, 10000));
        std::atomic<bool> jobRan = false;
        std::function<int()> job = [&jobRan] {
            jobRan = true;
            return 5;
        };
        Probe probe;
        auto task = record(executor.run(std::move(job)), &probe);
        // Cancelled while the job waits behind the gated block, so the job has not been able to
        // start.
        task.cancel();
        gate.open.release();
        waitUntilIdle(executor);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(probe.outcome, Outcome::Cancelled);
        QVERIFY(!jobRan);
    }

    // A block that holds its executor's owner keeps it from its last user's release until the
    // block has run, and lets it go on the main thread, never on the owner's own queue.
    void aHoldingBlockKeepsItsOwnerUntilItHasRunAndLetsItGoOnTheMainThread() {
        Executor executor(QStringLiteral("holding"));
        Gate gate;
        executor.post([&] { gate.pass(); });
        QVERIFY(gate.reached.tryAcquire(1, 10000));
        QThread* destroyedOn = nullptr;
        auto owner = std::make_shared<Owner>(&destroyedOn);
        const std::weak_ptr<Owner> watch = owner;
        std::atomic<bool> ran = false;
        // The owner is named through the weak watch; the test's own shared pointer is then
        // dropped, so any later survival comes from the queued block alone.
        postHolding(executor, watch, [&ran](Owner&) { ran = true; });
        owner.reset();
        // Read before the gate opens, so the block cannot have run yet and whatever keeps the
        // owner alive is the queued block.
        const bool heldWhileQueued = !watch.expired();
        gate.open.release();
        waitUntilIdle(executor);
        QVERIFY(heldWhileQueued);
        QVERIFY(ran);
        QVERIFY(!watch.expired());
        // Still null: the queue's thread ran the block without releasing the last reference to the
        // owner.
        QCOMPARE(destroyedOn, nullptr);
        QCoreApplication::sendPostedEvents();
        QVERIFY(watch.expired());
        QCOMPARE(destroyedOn, QCoreApplication::instance()->thread());

        // An owner already gone queues nothing.
        ran = false;
        // watch has expired here, so the block must not be queued or run.
        postHolding(executor, watch, [&ran](Owner&) { ran = true; });
        waitUntilIdle(executor);
        QVERIFY(!ran);
    }
};

// Creates the QCoreApplication that record and the tests compare threads against and whose posted
// events they deliver.
QTEST_GUILESS_MAIN(ExecutorTests)
#include "ExecutorTests.moc"
