// The executor at the application's end: each test makes and destroys its own application,
// as the program does when it quits, with queues still alive or still ending.

#include "ExecutorProbes.h"
#include "Support/Executor.h"
#include "TestSupport/ExecutorWaits.h"

#include <QCoreApplication>
#include <QPointer>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <memory>

using namespace mirelo;
using namespace mirelo::testing;

namespace {

int g_argc = 1;
char g_programName[] = "ExecutorApplicationEndTests";
char* g_argv[] = {g_programName, nullptr};

} // namespace

class ExecutorApplicationEndTests : public QObject {
    Q_OBJECT

private slots:
    // Nothing can run a queued block once the application is gone, so nothing may stay held by
    // one: a block holding its executor's owner would keep both alive for good.
    void blocksThatCanNoLongerRunAreDroppedWhenTheApplicationEnds() {
        auto application = std::make_unique<QCoreApplication>(g_argc, g_argv);
        auto executor = std::make_unique<Executor>(QStringLiteral("outliving"));
        Gate gate;
        executor->post([&gate] { gate.pass(); });
        // Opened before the executor goes, also when a check fails, and its thread has ended
        // (leaving the application it ran in) before the next test makes another.
        const QPointer<QThread> thread = executor->context()->thread();
        const auto openGate = qScopeGuard([&] {
            gate.open.release();
            executor.reset();
            if (thread) {
                thread->wait();
            }
        });
        QVERIFY(gate.reached.tryAcquire(1, 10000));
        auto queued = std::make_shared<int>(1);
        const std::weak_ptr<int> queuedWatch = queued;
        executor->post([queued = std::move(queued)] {});
        QVERIFY(!queuedWatch.expired());

        application.reset();
        QVERIFY(queuedWatch.expired());
        auto late = std::make_shared<int>(2);
        const std::weak_ptr<int> lateWatch = late;
        executor->post([late = std::move(late)] {});
        QVERIFY(lateWatch.expired());
    }

    // The context's children are deleted on the queue's thread when it ends, also when its
    // executor goes after the application (a session released by the application's teardown).
    void theContextGoesWithTheThreadOfAnExecutorDestroyedAfterTheApplication() {
        auto application = std::make_unique<QCoreApplication>(g_argc, g_argv);
        auto executor = std::make_unique<Executor>(QStringLiteral("last"));
        QString witnessThread;
        QSemaphore witnessGone;
        executor->post([&, context = executor->context()] {
            auto* witness = new Witness(&witnessThread, &witnessGone);
            witness->setParent(context);
        });
        waitUntilIdle(*executor);

        application.reset();
        QVERIFY(witnessGone.available() == 0);
        executor.reset();
        QVERIFY(witnessGone.tryAcquire(1, 10000));
        QCOMPARE(witnessThread, QStringLiteral("last"));
    }
};

QTEST_APPLESS_MAIN(ExecutorApplicationEndTests)
#include "ExecutorApplicationEndTests.moc"
