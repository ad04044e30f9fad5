#pragma once

// Follows whether the user's session is locked: a screen locker or the screen saver covers the
// desktop and takes the keyboard. While it is, the program neither acts nor shows anything.
// Threading: main thread; the signal is emitted there, never after the monitor's destruction.

#include <QObject>

namespace mirelo {

class SessionLockMonitor : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~SessionLockMonitor() override = default;

    // Whether the session is locked now. Asks again what a locker may not have announced, so
    // a lock that began a moment ago counts; may emit the signal before it returns.
    virtual bool isSessionLocked() = 0;

signals:
    // Each time the session is locked or unlocked, with whether it is locked now.
    void sessionLockedChanged(bool locked);
};

} // namespace mirelo
