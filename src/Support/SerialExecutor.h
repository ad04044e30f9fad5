#pragma once

// A serial queue: a thread of its own, named after the queue's label, that runs the blocks
// posted to it one at a time in the order posted. context() is a QObject living on that
// thread, for objects and connections that must live there too.
// Threading: post() from any thread; construction and destruction elsewhere than on the
// queue's own thread. Blocks still queued when it is destroyed are dropped.

#include <QObject>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>

namespace mirelo {

class SerialExecutor {
public:
    explicit SerialExecutor(const QString& label);
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    QString label() const { return m_thread.objectName(); }
    QObject* context() const { return m_context.get(); }
    bool isCurrent() const { return QThread::currentThread() == &m_thread; }

    void post(std::function<void()> block) const;
    // Runs `block` on the queue and waits for it to finish.
    void postAndWait(std::function<void()> block) const;

private:
    QThread m_thread;
    std::unique_ptr<QObject> m_context;
};

} // namespace mirelo
