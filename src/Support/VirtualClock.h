#pragma once

// A clock whose time moves only when a test advances it. Advancing runs every timer that
// falls due, in time order (ties in scheduling order), with "now" set to each timer's due
// time, and delivers the main thread's posted events between them, so that tasks resumed
// by a timer run before the next one fires. Install it with ScopedVirtualClock.

#include "Support/Clock.h"

#include <cstdint>
#include <map>
#include <memory>

namespace mirelo {

class VirtualClock final : public Clock {
public:
    VirtualClock();
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    double now() const override;
    TimerHandle schedule(double delaySeconds, std::function<void()> callback) override;
    TimerHandle scheduleRepeating(double intervalSeconds, std::function<void()> callback) override;
    void runAfter(double delaySeconds, QObject* context, std::function<void()> callback) override;

    // Moves time forward by `seconds`, running what falls due. advance(0) only delivers
    // posted events and timers due now.
    void advance(double seconds);
    // The number of timers still scheduled.
    int pendingTimerCount() const;

private:
    struct State;
    class Control;
    std::uint64_t add(double due, double interval, std::function<void()> callback, QObject* context);
    static void deliverPostedEvents();

    // Shared with the handles, which hold it weakly: a handle that outlives the clock finds
    // nothing to cancel.
    std::shared_ptr<State> m_state;
};

// Installs a VirtualClock for the lifetime of this object.
class ScopedVirtualClock {
public:
    ScopedVirtualClock() { Clock::setCurrent(&m_clock); }
    ~ScopedVirtualClock() { Clock::setCurrent(nullptr); }
    ScopedVirtualClock(const ScopedVirtualClock&) = delete;
    ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;

    VirtualClock& clock() { return m_clock; }
    void advance(double seconds) { m_clock.advance(seconds); }
    double now() const { return m_clock.now(); }

private:
    VirtualClock m_clock;
};

} // namespace mirelo
