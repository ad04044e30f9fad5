#pragma once

// The real clock: a monotonic timer for "now" and precise Qt timers on the main thread.

#include "Support/Clock.h"

#include <QElapsedTimer>

namespace mirelo {

class SystemClock final : public Clock {
public:
    SystemClock();

    double now() const override;
    TimerHandle schedule(double delaySeconds, std::function<void()> callback) override;
    TimerHandle scheduleRepeating(double intervalSeconds, std::function<void()> callback) override;
    void runAfter(double delaySeconds, QObject* context, std::function<void()> callback) override;

private:
    TimerHandle start(double seconds, bool repeating, std::function<void()> callback);

    QElapsedTimer m_elapsed;
};

} // namespace mirelo
