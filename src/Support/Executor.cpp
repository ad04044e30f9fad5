#include "Support/Executor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

namespace mirelo {

struct Executor::Shared {
    struct Block {
        std::function<void()> run;
        std::function<void()> dropped;
    };

    std::mutex mutex;
    std::deque<Block> blocks;
    bool stopped = false;
    // Blocks queued or running, for hasPendingWork().
    std::atomic<int> unfinished = 0;

    // Runs the oldest block, if the executor still has one. Each post wakes this once, so
    // blocks run in the order posted.
    void runNext() {
        Block block;
        {
            const std::lock_guard lock(mutex);
            if (blocks.empty()) {
                return;
            }
            block = std::move(blocks.front());
            blocks.pop_front();
        }
        block.run();
        unfinished.fetch_sub(1);
    }

    // Takes what has not started; nothing more is queued from now on.
    std::vector<Block> stop() {
        const std::lock_guard lock(mutex);
        stopped = true;
        std::vector<Block> unrun(std::make_move_iterator(blocks.begin()),
                                 std::make_move_iterator(blocks.end()));
        blocks.clear();
        unfinished.fetch_sub(static_cast<int>(unrun.size()));
        return unrun;
    }

    // Tells the owners of blocks that will never run, then lets the blocks go.
    static void drop(std::vector<Block> unrun) {
        for (auto& block : unrun) {
            if (block.dropped) {
                block.dropped();
            }
        }
    }
};

namespace {

// The thread of one queue. When its loop ends, it deletes the queue's context and the context's
// children itself, on this thread: a deferred deletion would need the application, which may be
// gone by then.
class QueueThread final : public QThread {
public:
    explicit QueueThread(QObject* context)
        : m_context(context) {}

protected:
    void run() override {
        exec();
        delete m_context;
    }

private:
    QObject* m_context;
};

// Threads of destroyed executors that may still be finishing their last block.
class EndingThreads {
public:
    static EndingThreads& instance() {
        static EndingThreads threads;
        return threads;
    }

    void add(QThread* thread) {
        const std::lock_guard lock(m_mutex);
        reapFinishedLocked();
        m_threads.push_back(thread);
    }

    // Waits for every ending thread and frees it.
    void waitForAll() {
        std::vector<QThread*> threads;
        {
            const std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        for (QThread* thread : threads) {
            thread->wait();
            delete thread;
        }
    }

    ~EndingThreads() { waitForAll(); }

private:
    void reapFinishedLocked() {
        std::erase_if(m_threads, [](QThread* thread) {
            if (!thread->isFinished()) {
                return false;
            }
            thread->wait();
            delete thread;
            return true;
        });
    }

    std::mutex m_mutex;
    std::vector<QThread*> m_threads;
};

// The executors alive, for hasPendingWork() and the application's end.
std::mutex g_liveMutex;
std::set<const Executor*> g_live;
// Whether the application alive now will tell us when it ends.
bool g_watchesApplicationEnd = false;

} // namespace

// Once the application is gone, a queue's thread no longer delivers the events that run its
// blocks: what is still queued could never run. It is dropped as at destruction, so that a block
// holding the executor's owner does not keep the two alive together; later posts are dropped
// too. Then the threads of destroyed executors are waited for.
void Executor::applicationEnds() {
    std::vector<Shared::Block> unrun;
    {
        const std::lock_guard lock(g_liveMutex);
        g_watchesApplicationEnd = false;
        for (const Executor* executor : g_live) {
            auto dropped = executor->m_shared->stop();
            std::move(dropped.begin(), dropped.end(), std::back_inserter(unrun));
        }
    }
    // Outside the lock: dropping a block may destroy an executor.
    Shared::drop(std::move(unrun));
    EndingThreads::instance().waitForAll();
}

void Executor::watchApplicationEnd() {
    const std::lock_guard lock(g_liveMutex);
    if (!g_watchesApplicationEnd && QCoreApplication::instance() != nullptr) {
        g_watchesApplicationEnd = true;
        qAddPostRoutine(&Executor::applicationEnds);
    }
}

Executor::Executor(const QString& label)
    : m_label(label)
    , m_shared(std::make_shared<Shared>())
    , m_context(new QObject()) {
    m_thread = new QueueThread(m_context);
    m_thread->setObjectName(label);
    m_context->moveToThread(m_thread);
    m_thread->start();
    watchApplicationEnd();
    const std::lock_guard lock(g_liveMutex);
    g_live.insert(this);
}

Executor::~Executor() {
    {
        const std::lock_guard lock(g_liveMutex);
        g_live.erase(this);
    }
    Shared::drop(m_shared->stop());
    m_thread->quit();
    EndingThreads::instance().add(m_thread);
    watchApplicationEnd();
}

bool Executor::isCurrent() const {
    return QThread::currentThread() == m_thread;
}

void Executor::post(std::function<void()> block) const {
    enqueue(std::move(block), {});
}

void Executor::enqueue(std::function<void()> block, std::function<void()> dropped) const {
    bool queued = false;
    {
        const std::lock_guard lock(m_shared->mutex);
        if (!m_shared->stopped) {
            m_shared->blocks.push_back({std::move(block), std::move(dropped)});
            m_shared->unfinished.fetch_add(1);
            queued = true;
        }
    }
    if (!queued) {
        // Stopped: the block will never run.
        if (dropped) {
            dropped();
        }
        return;
    }
    QMetaObject::invokeMethod(
        m_context, [shared = m_shared] { shared->runNext(); }, Qt::QueuedConnection);
}

bool Executor::hasPendingWork() {
    const std::lock_guard lock(g_liveMutex);
    return std::any_of(g_live.begin(), g_live.end(),
                       [](const Executor* executor) { return executor->m_shared->unfinished.load() > 0; });
}

} // namespace mirelo
