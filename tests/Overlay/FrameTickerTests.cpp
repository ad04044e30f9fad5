// The shared frame ticks: everything subscribed ticks on one timer, a subscription cancelled
// (even during a tick) never ticks again, and the timer stops with the last subscription.

#include "Overlay/FrameTicker.h"
#include "Support/VirtualClock.h"

#include <QTest>
#include <vector>

using namespace mirelo;

namespace {

// Seconds between frames, in the virtual clock's time.
constexpr double kInterval = 0.016;

} // namespace

class FrameTickerTests : public QObject {
    Q_OBJECT

private slots:
    void subscribersTickTogetherOnOneTimer() {
        ScopedVirtualClock time;
        FrameTicker ticker(kInterval);
        const double start = time.now();
        std::vector<double> first;
        std::vector<double> second;
        TimerHandle a = ticker.subscribe([&] { first.push_back(time.now()); });
        time.clock().advance(0.010);
        // Subscribed 0.010 s after the first, partway through the running frame.
        TimerHandle b = ticker.subscribe([&] { second.push_back(time.now()); });
        QCOMPARE(time.clock().pendingTimerCount(), 1);
        QVERIFY(a.isActive() && b.isActive());

        // The clock reaches start + 0.048: three frames of 0.016, the first at 0.016, which the
        // later subscriber also gets rather than one at 0.026.
        time.clock().advance(0.006 + 2 * kInterval);
        // The later one joins the running cadence: its first tick is the next frame.
        const std::vector<double> frames{start + kInterval, start + 2 * kInterval, start + 3 * kInterval};
        QCOMPARE(first.size(), frames.size());
        QCOMPARE(second.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            QVERIFY(qFuzzyCompare(first[i], frames[i]));
            QVERIFY(qFuzzyCompare(second[i], frames[i]));
        }
    }

    void cancellingDuringATickStopsThatSubscriberAtOnce() {
        ScopedVirtualClock time;
        FrameTicker ticker(kInterval);
        int firstTicks = 0;
        int secondTicks = 0;
        // Declared before the first subscription so that its callback can capture the handle by
        // reference and cancel it later.
        TimerHandle second;
        // Subscribed first, so on each tick it runs before `second` and cancels it ahead of its
        // first call.
        TimerHandle first = ticker.subscribe([&] {
            ++firstTicks;
            second.cancel();
        });
        second = ticker.subscribe([&] { ++secondTicks; });
        TimerHandle self;
        int selfTicks = 0;
        // Assigned after its declaration so that the callback can reach its own handle; it ticks
        // once and then cancels itself.
        self = ticker.subscribe([&] {
            ++selfTicks;
            self.cancel();
        });

        time.clock().advance(3 * kInterval);
        QCOMPARE(firstTicks, 3);
        QCOMPARE(secondTicks, 0);
        QCOMPARE(selfTicks, 1);
        QVERIFY(!second.isActive() && !self.isActive() && first.isActive());
    }

    void theTimerRunsOnlyWhileSomeoneIsSubscribed() {
        ScopedVirtualClock time;
        FrameTicker ticker(kInterval);
        int ticks = 0;
        {
            TimerHandle a = ticker.subscribe([&] { ++ticks; });
            TimerHandle b = ticker.subscribe([&] { ++ticks; });
            // Cancelling one of two subscriptions leaves the shared timer pending for the other.
            a.cancel();
            QCOMPARE(time.clock().pendingTimerCount(), 1);
        }
        // Leaving the scope ends `b` as well, and with no subscriber left no timer is pending.
        QCOMPARE(time.clock().pendingTimerCount(), 0);
        time.clock().advance(1);
        QCOMPARE(ticks, 0);

        // Subscribing again starts a fresh cadence.
        TimerHandle c = ticker.subscribe([&] { ++ticks; });
        // One interval after the new subscription gives exactly one tick, so the cadence starts
        // again from the subscription.
        time.clock().advance(kInterval);
        QCOMPARE(ticks, 1);
    }

    void aSubscriptionMayOutliveItsTicker() {
        ScopedVirtualClock time;
        TimerHandle handle;
        {
            FrameTicker ticker(kInterval);
            handle = ticker.subscribe([] { QFAIL("ticked after its ticker was gone"); });
        }
        // Once the ticker is destroyed, the handle reports itself inactive, and a second of time
        // brings no tick.
        QVERIFY(!handle.isActive());
        time.clock().advance(1);
        handle.cancel();
    }
};

QTEST_GUILESS_MAIN(FrameTickerTests)
#include "FrameTickerTests.moc"
