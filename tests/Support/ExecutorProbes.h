#pragma once

// What the executor suites hold a queue up with and watch a queue's context with.

#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QThread>

namespace mirelo::testing {

// Closed until opened; a block that passes through it holds its queue up.
struct Gate {
    QSemaphore open;
    QSemaphore reached;
    void pass() {
        reached.release();
        open.acquire();
    }
};

// Reports the thread it is destroyed on.
class Witness : public QObject {
public:
    Witness(QString* threadName, QSemaphore* destroyed)
        : m_threadName(threadName)
        , m_destroyed(destroyed) {}
    ~Witness() override {
        *m_threadName = QThread::currentThread()->objectName();
        m_destroyed->release();
    }

private:
    QString* m_threadName;
    QSemaphore* m_destroyed;
};

} // namespace mirelo::testing
