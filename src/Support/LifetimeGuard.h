#pragma once

// LifetimeGuard: "is the object that made this callback still there?" for a plain callback of
// an object that is not a QObject, handed to another thread or a long-lived object (a queued
// call, a timer): the callback does nothing once its owner is gone. A QObject's callback holds
// a QPointer instead. A task's code after a co_await does not use it: the task is bound to its
// owner (Task.h, which names the one task that keeps a Watch).
//
// The owner keeps one LifetimeGuard as a member; code that may outlive the owner keeps a
// Watch, taken before the wait, and checks it after. The Watch reads false from the moment the
// guard's destructor runs. Declare the guard last among the members so that it goes first.
// Threading: the guard lives and dies on its owner's thread, where watches are checked; a
// Watch may be copied and carried to other threads (the answer only means something on the
// owner's thread, where the owner cannot go while the check runs).

#include <memory>

namespace mirelo {

class LifetimeGuard {
public:
    class Watch {
    public:
        Watch() = default;
        bool isAlive() const { return !m_token.expired(); }
        explicit operator bool() const { return isAlive(); }

    private:
        friend class LifetimeGuard;
        explicit Watch(std::weak_ptr<const int> token)
            : m_token(std::move(token)) {}
        std::weak_ptr<const int> m_token;
    };

    LifetimeGuard() = default;
    // A copied or moved-to owner is a new object: it gets a guard of its own.
    LifetimeGuard(const LifetimeGuard&)
        : LifetimeGuard() {}
    LifetimeGuard& operator=(const LifetimeGuard&) { return *this; }

    Watch watch() const { return Watch(m_token); }

private:
    std::shared_ptr<const int> m_token = std::make_shared<const int>(0);
};

} // namespace mirelo
