#pragma once

// A clock whose time moves only when a test advances it. Advancing runs every timer that
// falls due, in time order (ties in scheduling order), with "now" set to each timer's due
// time, and delivers the main thread's posted events between them, so that tasks resumed
// by a timer run before the next one fires. Install it with ScopedVirtualClock.

#include "Support/Clock.h"

#include <cstdint>
#include <map>

namespace mirelo {

class VirtualClock final : public Clock {
public:
    double now() const override { return m_now; }
    TimerHandle schedule(double delaySeconds, std::function<void()> callback) override;
    TimerHandle scheduleRepeating(double intervalSeconds, std::function<void()> callback) override;
    void runAfter(double delaySeconds, QObject* context, std::function<void()> callback) override;

    // Moves time forward by `seconds`, running what falls due. advance(0) only delivers
    // posted events and timers due now.
    void advance(double seconds);
    // The number of timers still scheduled.
    int pendingTimerCount() const;

private:
    struct Entry {
        double due = 0;
        double interval = 0; // 0 for one-shot
        std::function<void()> callback;
        QPointer<QObject> context;
        bool hasContext = false;
    };
    using Key = std::pair<double, std::uint64_t>;

    class Control;
    std::uint64_t add(double due, double interval, std::function<void()> callback, QObject* context);
    void remove(std::uint64_t id);
    bool contains(std::uint64_t id) const;
    static void deliverPostedEvents();

    double m_now = 0;
    std::uint64_t m_nextSequence = 1;
    std::map<Key, std::uint64_t> m_queue;
    std::map<std::uint64_t, std::pair<Key, Entry>> m_entries;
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
