#pragma once

// The one source of time: "now", timers, delayed blocks and task sleeps. The program runs
// on SystemClock (Qt timers); tests install a VirtualClock and advance it.
// Threading: main thread only.

#include "Support/Task.h"

#include <QPointer>
#include <functional>
#include <memory>

namespace mirelo {

namespace detail {
class TimerControl {
public:
    virtual ~TimerControl() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};
} // namespace detail

// A scheduled timer. Destroying or cancelling the handle stops it; its callback never
// runs afterwards. A handle may outlive the clock that made it (a test's VirtualClock, say):
// cancelling or destroying it then does nothing, and isActive() is false.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::unique_ptr<detail::TimerControl> control)
        : m_control(std::move(control)) {}
    TimerHandle(TimerHandle&&) noexcept = default;
    TimerHandle& operator=(TimerHandle&& other) noexcept {
        cancel();
        m_control = std::move(other.m_control);
        return *this;
    }
    ~TimerHandle() { cancel(); }

    void cancel() {
        if (m_control) {
            m_control->cancel();
            m_control.reset();
        }
    }
    bool isActive() const { return m_control && m_control->isActive(); }

private:
    std::unique_ptr<detail::TimerControl> m_control;
};

class Clock {
public:
    virtual ~Clock() = default;

    // The clock in use. SystemClock unless a test installed another one.
    static Clock& current();
    // Installs `clock` (null restores the system clock). The caller keeps ownership.
    static void setCurrent(Clock* clock);

    // Seconds on a monotonic scale with an arbitrary origin.
    virtual double now() const = 0;

    // Runs `callback` once, `delaySeconds` from now, while the handle lives.
    [[nodiscard]] virtual TimerHandle schedule(double delaySeconds, std::function<void()> callback) = 0;
    // Runs `callback` every `intervalSeconds`, while the handle lives.
    [[nodiscard]] virtual TimerHandle scheduleRepeating(double intervalSeconds,
                                                        std::function<void()> callback) = 0;
    // A delayed block that cannot be cancelled: runs `callback` once after `delaySeconds`
    // unless `context` has been destroyed by then.
    virtual void runAfter(double delaySeconds, QObject* context, std::function<void()> callback) = 0;
};

// `co_await sleepFor(s)` suspends the task for `s` seconds of the current clock. Cancelling
// the task stops the timer and ends the sleep with CancellationError.
inline auto sleepFor(double seconds) {
    auto timer = std::make_shared<TimerHandle>();
    return awaitCallback<void>(
        [seconds, timer](Resolver<void> resolver) {
            *timer = Clock::current().schedule(seconds, [resolver] { resolver.resolve(); });
        },
        [timer] { timer->cancel(); });
}

} // namespace mirelo
