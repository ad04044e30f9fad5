#include "TestSupport/ExecutorWaits.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <memory>

namespace mirelo {

namespace {
// Releases the semaphore when the last copy of the block that holds it goes: after the block
// has run, or when the executor drops it unrun.
struct ReleaseWhenGone {
    explicit ReleaseWhenGone(std::shared_ptr<QSemaphore> semaphore)
        : semaphore(std::move(semaphore)) {}
    ~ReleaseWhenGone() { semaphore->release(); }
    std::shared_ptr<QSemaphore> semaphore;
};
} // namespace

void waitUntilIdle(const Executor& executor) {
    Q_ASSERT(!executor.isCurrent());
    auto reached = std::make_shared<QSemaphore>();
    auto release = std::make_shared<ReleaseWhenGone>(reached);
    executor.post([release] {});
    release.reset();
    reached->acquire();
}

void drainAllExecutors() {
    for (;;) {
        while (Executor::hasPendingWork()) {
            QThread::usleep(100);
        }
        // What the blocks handed back, and what that queues in turn.
        QCoreApplication::sendPostedEvents();
        if (!Executor::hasPendingWork()) {
            return;
        }
    }
}

} // namespace mirelo
