// Whole-process benchmark of the program signed in with the companion shown and nothing
// happening: starts each PROGRAM (the tests' program-on-fakes: main()'s run against loopback
// fakes, signed in and onboarded, so the overlay shows on every monitor) and REFERENCE (a
// minimal Qt tray program) in turns, RUNS times each, lets each settle, and measures over
// SECONDS with the pointer still:
//   - its CPU time, all threads, as a share of one core;
//   - its wake-ups: the context switches of all its threads per second, and of its main
//     thread alone;
// and then, for each PROGRAM, how long the companion takes to follow a pointer warped by
// another program (XWarpPointer, which makes no raw motion) with the pointer at rest before:
// the time from the warp until the companion's dot is drawn beside the new place, read from
// the screen.
// Prints the median with the minimum and maximum of each. Several PROGRAMs (other builds'
// program-on-fakes) are measured in the same turns.
//
// usage: companion-idle-bench RESOURCES REFERENCE SECONDS RUNS SETTLE_SECONDS PROGRAM...

#include "BenchReport.h"
#include "ChildProcess.h"
#include "ProcessCpu.h"
#include "SignedInProgram.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the threads are looked at, so that one ending takes little of its figures with it.
constexpr auto kSampleInterval = std::chrono::milliseconds(500);

struct Subject {
    std::string name;
    QStringList command;
    bool isProgram = false;
    mirelo::bench::Samples cpu;
    mirelo::bench::Samples wakeups;
    mirelo::bench::Samples mainThreadWakeups;
    mirelo::bench::Samples warpFollowSeconds;
};

// Warps with the pointer at rest this long before each; a warp not followed within the limit
// counts as the limit.
constexpr int kWarps = 6;
constexpr double kRestBeforeWarpSeconds = 3;
constexpr double kWarpFollowLimitSeconds = 10;

// The companion's dot at `x`, `y` of the root window: its lime centre, as the tests judge it.
bool dotDrawnAt(xcb_connection_t* connection, xcb_window_t root, int x, int y) {
    auto* image = xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(x), int16_t(y), 1, 1, ~0u), nullptr);
    if (image == nullptr) {
        return false;
    }
    bool lime = false;
    if (xcb_get_image_data_length(image) >= 4) {
        const uint8_t* pixel = xcb_get_image_data(image);
        // 24-bit depth, little-endian BGRX.
        lime = pixel[1] > 230 && pixel[2] > 185 && pixel[0] < 140;
    }
    std::free(image);
    return lime;
}

// The companion trails the pointer by (35, 25); the warps go between two places on the first
// monitor, away from the tray.
void measureWarpFollowing(Subject& subject) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const int places[2][2] = {{600, 400}, {1300, 700}};
    for (int warp = 0; warp < kWarps; ++warp) {
        std::this_thread::sleep_for(std::chrono::duration<double>(kRestBeforeWarpSeconds));
        const int* place = places[warp % 2];
        xcb_warp_pointer(connection, XCB_NONE, root, 0, 0, 0, 0, int16_t(place[0]), int16_t(place[1]));
        xcb_flush(connection);
        const auto warped = SteadyClock::now();
        double seconds = kWarpFollowLimitSeconds;
        while (std::chrono::duration<double>(SteadyClock::now() - warped).count() < kWarpFollowLimitSeconds) {
            if (dotDrawnAt(connection, root, place[0] + 35, place[1] + 25)) {
                seconds = std::chrono::duration<double>(SteadyClock::now() - warped).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        subject.warpFollowSeconds.add(seconds);
    }
    xcb_disconnect(connection);
}

bool measure(Subject& subject, double seconds, double settle) {
    mirelo::bench::ChildProcess running = mirelo::bench::ChildProcess::start(subject.command);
    if (running.pid == 0) {
        std::fprintf(stderr, "%s: cannot start\n", subject.name.c_str());
        return false;
    }
    if (subject.isProgram && !running.waitForLine("driver: ready", 30)) {
        std::fprintf(stderr, "%s did not show its overlay:\n%s\n", subject.name.c_str(),
                     running.seen.c_str());
        running.stop();
        return false;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));

    ::bench::CpuMeter cpu(running.pid);
    ::bench::ThreadMeter switches(running.pid, ::bench::threadContextSwitches);
    const auto start = SteadyClock::now();
    const auto end =
        start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    while (SteadyClock::now() < end) {
        std::this_thread::sleep_until(std::min(end, SteadyClock::now() + kSampleInterval));
        cpu.sample();
        switches.sample();
    }
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
    subject.cpu.add(100 * cpu.seconds() / elapsed);
    subject.wakeups.add(switches.total() / elapsed);
    subject.mainThreadWakeups.add(switches.total(true) / elapsed);
    if (subject.isProgram) {
        measureWarpFollowing(subject);
    }
    running.stop();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s RESOURCES REFERENCE SECONDS RUNS SETTLE_SECONDS PROGRAM...\n",
                     argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    const double seconds = std::atof(argv[3]);
    const int runs = std::max(1, std::atoi(argv[4]));
    const double settle = std::atof(argv[5]);

    mirelo::bench::SignedInProgram signedIn(QString::fromLocal8Bit(argv[1]));
    if (!signedIn.signIn()) {
        return 1;
    }
    std::vector<Subject> subjects;
    for (int i = 6; i < argc; ++i) {
        subjects.push_back({argv[i], signedIn.command(QString::fromLocal8Bit(argv[i])), true, {}, {}, {}, {}});
    }
    subjects.push_back({"minimal Qt tray", {QString::fromLocal8Bit(argv[2])}, false, {}, {}, {}, {}});

    const std::string loadBefore = mirelo::bench::loadAverage();
    for (int run = 0; run < runs; ++run) {
        // Which goes first moves on each run, so that none always follows another.
        for (std::size_t turn = 0; turn < subjects.size(); ++turn) {
            if (!measure(subjects[(turn + std::size_t(run)) % subjects.size()], seconds, settle)) {
                return 1;
            }
        }
    }

    for (const Subject& subject : subjects) {
        std::printf("%s%s\n", subject.name.c_str(), subject.isProgram ? " (signed in, companion shown)" : "");
        std::printf("  CPU (share of one core)   %s\n", subject.cpu.summary("%", 3).c_str());
        std::printf("  wake-ups, all threads     %s\n", subject.wakeups.summary("/s", 2).c_str());
        std::printf("  wake-ups, main thread     %s\n", subject.mainThreadWakeups.summary("/s", 2).c_str());
        if (subject.isProgram) {
            std::printf("  a warp followed after     %s\n", subject.warpFollowSeconds.summary(" s", 2).c_str());
        }
    }
    std::printf("%d runs of %.0f s after %.0f s of settling; %s before, %s after\n", runs, seconds, settle,
                loadBefore.c_str(), mirelo::bench::loadAverage().c_str());
    return 0;
}
