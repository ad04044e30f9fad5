#pragma once

// Executor: the program's one way to run work off the main thread. A serial queue on a
// thread of its own, named after the queue's label, that runs the blocks posted to it one at
// a time in the order posted. context() is a QObject living on that thread, for objects and
// connections that must live there too (a socket with its notifications, say).
//
// Threading: post() from any thread; run(), construction and destruction on the main thread.
// Lifetime:
// - Destruction never waits for the queue's thread. Blocks that have not started are not run:
//   post()'s are dropped, and run()'s waits end with ExecutorStoppedError. A block already
//   running finishes on its thread; then the children of context() are deleted on that thread
//   and the thread ends by itself (also when the application has gone meanwhile).
// - A block may therefore outlive the Executor: it must capture what it uses (by value or by
//   shared ownership), not the object that owns the executor. A block that does hold its owner
//   (so that what it has to send still goes out after the owner's last user lets go) keeps the
//   two alive until it runs or is dropped, which every block is, as follows. postHolding()
//   is the one way to write such a block.
// - At program exit (QCoreApplication's destruction) no queue can run blocks any more: every
//   executor still alive drops what has not started, as at destruction, and drops what is posted
//   afterwards. Then the threads of destroyed executors are waited for, so that no block still
//   runs while the program unloads.

#include "Support/Task.h"

#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

class QThread;

namespace mirelo {

// The wait of a run() whose executor was destroyed before the block started.
class ExecutorStoppedError : public std::exception {
public:
    const char* what() const noexcept override { return "The queue was shut down before the work started."; }
};

class Executor {
public:
    explicit Executor(const QString& label);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    const QString& label() const { return m_label; }
    QObject* context() const { return m_context; }
    bool isCurrent() const;

    // Queues `block`. Dropped unrun when the executor is destroyed before it starts.
    void post(std::function<void()> block) const;

    // Runs `job` on the queue and gives its value (or its exception) to the waiting task on the
    // main thread. Cancelling the task before the job starts skips the job; the wait then ends
    // with CancellationError. A job that has started runs to its end either way.
    template <typename T> Task<T> run(std::function<T()> job) const;

    // Whether any executor alive has a block queued or running. Any thread.
    static bool hasPendingWork();

private:
    struct Shared;
    static void watchApplicationEnd();
    static void applicationEnds();
    // `dropped` runs (on the destroying thread) instead of `block` when the executor goes first.
    void enqueue(std::function<void()> block, std::function<void()> dropped) const;

    QString m_label;
    std::shared_ptr<Shared> m_shared;
    QThread* m_thread = nullptr;
    QObject* m_context = nullptr;
};

// Runs `block` on `queue` holding `owner` (the object that owns the queue) from now until the
// block has run, so that work queued before the owner's last user lets go still happens. The
// reference goes back to the main thread afterwards: the owner is never destroyed on its own
// queue. An owner already going queues nothing (its queue drops what is left anyway).
template <typename Owner>
void postHolding(const Executor& queue, const std::weak_ptr<Owner>& owner,
                 std::type_identity_t<std::function<void(Owner&)>> block) {
    auto held = owner.lock();
    if (!held) {
        return;
    }
    queue.post([held = std::move(held), block = std::move(block)]() mutable {
        block(*held);
        detail::postToMainThread([held = std::move(held)] {});
    });
}

template <typename T> Task<T> Executor::run(std::function<T()> job) const {
    // Set when the waiting task is cancelled: a job that has not started is skipped.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    std::function<void(Resolver<T>)> start = [this, job = std::move(job), abandoned](Resolver<T> resolver) {
        enqueue(
            [job, abandoned, resolver] {
                if (abandoned->load()) {
                    return;
                }
                std::function<void()> settle;
                try {
                    if constexpr (std::is_void_v<T>) {
                        job();
                        settle = [resolver] {
                            resolver.resolve();
                        };
                    } else {
                        settle = [resolver, value = job()]() mutable {
                            resolver.resolve(std::move(value));
                        };
                    }
                } catch (...) {
                    settle = [resolver, error = std::current_exception()] {
                        resolver.reject(error);
                    };
                }
                detail::postToMainThread(std::move(settle));
            },
            [resolver] { detail::postToMainThread([resolver] { resolver.fail(ExecutorStoppedError()); }); });
    };
    std::function<void()> cancel = [abandoned] {
        abandoned->store(true);
    };
    auto result = awaitCallback<T>(std::move(start), std::move(cancel));
    if constexpr (std::is_void_v<T>) {
        co_await result;
    } else {
        co_return co_await result;
    }
}

} // namespace mirelo
