// From a key press injected with XTest to the shortcut monitor's signal: the whole path
// through the X server, our own connection, the socket notifier and the event handler.
// Each iteration presses and releases Control+Alt and waits for `pressed` and `released`.
#include "BenchReport.h"
#include "Platform/Linux/X11GlobalInputMonitor.h"
#include "Voice/GlobalPushToTalkShortcutMonitor.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

using namespace mirelo;

namespace {

constexpr uint8_t kControlL = 37;
constexpr uint8_t kAltL = 64;

void fakeKey(xcb_connection_t* connection, uint8_t keycode, bool down) {
    xcb_test_fake_input(connection, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
    xcb_flush(connection);
}

void waitFor(const int& counter, int target) {
    while (counter < target) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void BM_ControlAltPressAndReleaseReachTheMonitor(benchmark::State& state) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        state.SkipWithError("no X display");
        xcb_disconnect(connection);
        return;
    }
    GlobalPushToTalkShortcutMonitor monitor(std::make_unique<X11GlobalInputMonitor>());
    int transitions = 0;
    QObject::connect(&monitor, &ShortcutMonitorControl::shortcutTransition, [&] { ++transitions; });
    monitor.start();
    for (auto _ : state) {
        fakeKey(connection, kControlL, true);
        fakeKey(connection, kAltL, true);
        waitFor(transitions, transitions + 1);
        fakeKey(connection, kAltL, false);
        fakeKey(connection, kControlL, false);
        waitFor(transitions, transitions + 1);
    }
    monitor.stop();
    xcb_disconnect(connection);
}
MIRELO_BENCHMARK(BM_ControlAltPressAndReleaseReachTheMonitor)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    return bench::runBenchmarks(argc, argv);
}
