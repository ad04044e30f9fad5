#pragma once

// Ticks everything that follows the pointer together: one timer on the clock seam, so one
// wake-up per frame however many screens' companions are following. A subscriber's first
// tick comes at the next frame of the running timer (at most one interval away); the timer
// runs while anyone is subscribed and stops with the last subscription.
// Lives on the main thread. A subscription is a TimerHandle: cancelling or destroying it
// unsubscribes, and its callback never runs afterwards (also when it is cancelled during a
// tick, by its own callback or another's).

#include "Support/Clock.h"

#include <functional>
#include <memory>

namespace mirelo {

class FrameTicker {
public:
    explicit FrameTicker(double intervalSeconds);
    ~FrameTicker();
    FrameTicker(const FrameTicker&) = delete;
    FrameTicker& operator=(const FrameTicker&) = delete;

    [[nodiscard]] TimerHandle subscribe(std::function<void()> tick);

private:
    struct State;
    class Subscription;
    std::shared_ptr<State> m_state;
};

} // namespace mirelo
