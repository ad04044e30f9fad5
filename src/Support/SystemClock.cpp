/*
 * Implements the Clock with a QElapsedTimer for now() and one unparented QTimer per scheduled
 * callback. Each QTimer is owned by a QtTimerControl that a TimerHandle holds. runAfter() instead
 * uses a single-shot timer tied to a context object and returns no handle.
 */
#include "Support/SystemClock.h"

#include <QCoreApplication>
#include <QTimer>
#include <cmath>

namespace mirelo {

namespace {

int toMilliseconds(double seconds) {
    // Rounded to the nearest millisecond and never negative: 1.5 gives 1500, 0.0004 gives 0 and -2
    // gives 0.
    return std::max(0, static_cast<int>(std::lround(seconds * 1000.0)));
}

class QtTimerControl final : public detail::TimerControl {
public:
    QtTimerControl(double seconds, bool repeating, std::function<void()> callback)
        : m_timer(new QTimer()) {
        m_timer->setTimerType(Qt::PreciseTimer);
        m_timer->setSingleShot(!repeating);
        m_timer->setInterval(toMilliseconds(seconds));
        // The lambda holds its own copy of the shared flag, so it can still clear the flag after
        // the callback has destroyed this control.
        QObject::connect(m_timer, &QTimer::timeout, [callback = std::move(callback), firing = m_firing] {
            *firing = true;
            callback();
            *firing = false;
        });
        m_timer->start();
    }
    ~QtTimerControl() override {
        // A handle dropped by its own callback must not delete the timer that is still
        // emitting; the timer goes at the next turn of the loop then.
        m_timer->stop();
        if (*m_firing && QCoreApplication::instance() != nullptr) {
            m_timer->deleteLater();
        } else {
            delete m_timer;
        }
    }
    void cancel() override { m_timer->stop(); }
    bool isActive() const override { return m_timer->isActive(); }

private:
    QTimer* m_timer;
    std::shared_ptr<bool> m_firing = std::make_shared<bool>(false);
};

} // namespace

SystemClock::SystemClock() {
    m_elapsed.start();
}

double SystemClock::now() const {
    // Seconds since this clock was built, computed from nanoseconds.
    return static_cast<double>(m_elapsed.nsecsElapsed()) / 1e9;
}

TimerHandle SystemClock::schedule(double delaySeconds, std::function<void()> callback) {
    return start(delaySeconds, false, std::move(callback));
}

TimerHandle SystemClock::scheduleRepeating(double intervalSeconds, std::function<void()> callback) {
    return start(intervalSeconds, true, std::move(callback));
}

TimerHandle SystemClock::start(double seconds, bool repeating, std::function<void()> callback) {
    return TimerHandle(std::make_unique<QtTimerControl>(seconds, repeating, std::move(callback)));
}

void SystemClock::runAfter(double delaySeconds, QObject* context, std::function<void()> callback) {
    // With no context, the callback lives as long as the application; if the context is destroyed
    // first, the callback is dropped unrun.
    QObject* guard = context != nullptr ? context : QCoreApplication::instance();
    QTimer::singleShot(toMilliseconds(delaySeconds), Qt::PreciseTimer, guard, std::move(callback));
}

} // namespace mirelo
