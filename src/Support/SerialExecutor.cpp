/*
 * Runs posted blocks on the executor's own thread by queuing them as calls on a QObject that was
 * moved to that thread before the thread started.
 */
#include "Support/SerialExecutor.h"

#include <QMetaObject>

namespace mirelo {

SerialExecutor::SerialExecutor(const QString& label)
    : m_context(std::make_unique<QObject>()) {
    m_thread.setObjectName(label);
    m_context->moveToThread(&m_thread);
    m_thread.start();
}

SerialExecutor::~SerialExecutor() {
    m_thread.quit();
    m_thread.wait();
    // The context is deleted here, after its thread has ended.
}

void SerialExecutor::post(std::function<void()> block) const {
    QMetaObject::invokeMethod(m_context.get(), std::move(block), Qt::QueuedConnection);
}

void SerialExecutor::postAndWait(std::function<void()> block) const {
    // On the queue's own thread, a blocking queued call would wait on itself, so the block runs
    // directly.
    if (isCurrent()) {
        block();
        return;
    }
    QMetaObject::invokeMethod(m_context.get(), std::move(block), Qt::BlockingQueuedConnection);
}

} // namespace mirelo
