#include "Support/Executor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSemaphore>
#include <QThread>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

namespace mirelo {

struct Executor::Shared {
    struct Block {
        std::function<void()> run;
        std::function<void()> dropped;
        bool isWork = true; // false for a test's barrier
    };

    std::mutex mutex;
    std::deque<Block> blocks;
    bool stopped = false;
    // Blocks run, for drainAll().
    std::atomic<quint64> runCount = 0;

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
        if (block.isWork) {
            runCount.fetch_add(1);
        }
        block.run();
    }
};

namespace {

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
        if (!m_registeredPostRoutine && QCoreApplication::instance() != nullptr) {
            m_registeredPostRoutine = true;
            qAddPostRoutine(&EndingThreads::waitForAll);
        }
    }

    // Waits for every ending thread and frees it.
    static void waitForAll() {
        auto& self = instance();
        std::vector<QThread*> threads;
        {
            const std::lock_guard lock(self.m_mutex);
            threads.swap(self.m_threads);
            self.m_registeredPostRoutine = false;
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
    bool m_registeredPostRoutine = false;
};

// The executors alive, for drainAll().
std::mutex g_liveMutex;
std::set<const Executor*> g_live;

} // namespace

Executor::Executor(const QString& label)
    : m_label(label)
    , m_shared(std::make_shared<Shared>())
    , m_thread(new QThread())
    , m_context(new QObject()) {
    m_thread->setObjectName(label);
    m_context->moveToThread(m_thread);
    // The context and its children are deleted on the queue's thread as it ends.
    QObject::connect(m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread->start();
    const std::lock_guard lock(g_liveMutex);
    g_live.insert(this);
}

Executor::~Executor() {
    {
        const std::lock_guard lock(g_liveMutex);
        g_live.erase(this);
    }
    std::deque<Shared::Block> unrun;
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->stopped = true;
        unrun.swap(m_shared->blocks);
    }
    for (auto& block : unrun) {
        if (block.dropped) {
            block.dropped();
        }
    }
    unrun.clear();
    m_thread->quit();
    EndingThreads::instance().add(m_thread);
}

bool Executor::isCurrent() const {
    return QThread::currentThread() == m_thread;
}

void Executor::post(std::function<void()> block) const {
    enqueue(std::move(block), {});
}

void Executor::enqueue(std::function<void()> block, std::function<void()> dropped, bool isWork) const {
    {
        const std::lock_guard lock(m_shared->mutex);
        if (m_shared->stopped) {
            return;
        }
        m_shared->blocks.push_back({std::move(block), std::move(dropped), isWork});
    }
    QMetaObject::invokeMethod(
        m_context, [shared = m_shared] { shared->runNext(); }, Qt::QueuedConnection);
}

void Executor::waitUntilIdle() const {
    Q_ASSERT(!isCurrent());
    auto reached = std::make_shared<QSemaphore>();
    enqueue([reached] { reached->release(); }, {}, false);
    reached->acquire();
}

void Executor::drainAll() {
    for (;;) {
        QCoreApplication::sendPostedEvents();
        std::vector<const Executor*> live;
        {
            const std::lock_guard lock(g_liveMutex);
            live.assign(g_live.begin(), g_live.end());
        }
        quint64 ran = 0;
        for (const Executor* executor : live) {
            const quint64 before = executor->m_shared->runCount.load();
            executor->waitUntilIdle();
            ran += executor->m_shared->runCount.load() - before;
        }
        if (ran == 0) {
            QCoreApplication::sendPostedEvents();
            return;
        }
    }
}

} // namespace mirelo
