// Whole-process benchmark of the overlay: starts overlay-bench-app on the running X display,
// then measures for a number of seconds, first with the pointer still and then with the
// pointer moving across the monitors (XTest motion at 125 Hz), the CPU time of the app and of
// the X server (as a share of one core) and the app's resident memory. The two phases are
// repeated and the median of each is reported, since other work on the machine adds noise.
//
// usage: overlay-bench APP XSERVER_PID [SECONDS [REPEATS]]

#include "ProcessCpu.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace {

using Clock = std::chrono::steady_clock;

using bench::CpuMeter;

long statusKilobytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

struct Pointer {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;

    void moveTo(int x, int y) const {
        xcb_test_fake_input(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<int16_t>(x),
                            static_cast<int16_t>(y), 0);
        xcb_flush(connection);
    }
};

struct Phase {
    double appPercent = 0;
    double serverPercent = 0;
    long residentKilobytes = 0;
};

template <typename During> Phase measure(pid_t app, pid_t server, double seconds, During during) {
    CpuMeter appCpu(app);
    CpuMeter serverCpu(server);
    const auto start = Clock::now();
    during(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    appCpu.sample();
    serverCpu.sample();
    return {100 * appCpu.seconds() / elapsed, 100 * serverCpu.seconds() / elapsed,
            statusKilobytes(app, "VmRSS")};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s APP XSERVER_PID [SECONDS]\n", argv[0]);
        return 2;
    }
    const pid_t server = static_cast<pid_t>(std::atoi(argv[2]));
    const double seconds = argc > 3 ? std::atof(argv[3]) : 10;
    const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

    int screenNumber = 0;
    Pointer pointer;
    pointer.connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(pointer.connection)) {
        std::fprintf(stderr, "cannot connect to the X server\n");
        return 2;
    }
    pointer.root = xcb_setup_roots_iterator(xcb_get_setup(pointer.connection)).data->root;
    pointer.moveTo(960, 540);

    int output[2];
    if (pipe(output) != 0) {
        return 2;
    }
    const pid_t app = fork();
    if (app == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        execl(argv[1], argv[1], static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output[1]);
    FILE* appOutput = fdopen(output[0], "r");
    char line[256] = {};
    if (std::fgets(line, sizeof line, appOutput) == nullptr || std::strncmp(line, "ready", 5) != 0) {
        std::fprintf(stderr, "the overlay app did not start\n");
        kill(app, SIGTERM);
        waitpid(app, nullptr, 0);
        return 1;
    }
    std::printf("overlay app: %s", line);
    // Let start-up work (fonts, first paints) settle.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const auto keepStill = [](Clock::time_point end) {
        std::this_thread::sleep_until(end);
    };
    const auto sweep = [&pointer](Clock::time_point end) {
        // Sweeps over both monitors (3200 x 1080 in all) at a mouse's usual 125 Hz.
        const auto start = Clock::now();
        auto next = start;
        while (next < end) {
            const double t = std::chrono::duration<double>(next - start).count();
            pointer.moveTo(static_cast<int>(1600 + 1450 * std::sin(0.9 * t)),
                           static_cast<int>(540 + 420 * std::sin(1.7 * t)));
            next += std::chrono::milliseconds(8);
            std::this_thread::sleep_until(next);
        }
        // Leave the companion at rest before the next still phase.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    };
    std::vector<Phase> still;
    std::vector<Phase> moving;
    for (int i = 0; i < repeats; ++i) {
        still.push_back(measure(app, server, seconds, keepStill));
        moving.push_back(measure(app, server, seconds, sweep));
    }

    const auto report = [](const char* name, std::vector<Phase> phases) {
        const auto median = [&phases](auto member) {
            std::vector<double> values;
            for (const auto& phase : phases) {
                values.push_back(static_cast<double>(phase.*member));
            }
            std::sort(values.begin(), values.end());
            return std::make_tuple(values[values.size() / 2], values.front(), values.back());
        };
        const auto [app, appLow, appHigh] = median(&Phase::appPercent);
        const auto [server, serverLow, serverHigh] = median(&Phase::serverPercent);
        const auto [resident, residentLow, residentHigh] = median(&Phase::residentKilobytes);
        std::printf("%-16s %6.2f%% (%.2f-%.2f) %6.2f%% (%.2f-%.2f) %9.0f kB\n", name, app, appLow, appHigh,
                    server, serverLow, serverHigh, resident);
        (void)residentLow;
        (void)residentHigh;
    };
    std::printf("%-16s %-22s %-22s %12s\n", "pointer", "overlay CPU (range)", "X server CPU (range)",
                "overlay RSS");
    report("still", still);
    report("moving (125 Hz)", moving);
    std::printf("median of %d runs of %.0f s per phase; CPU as a share of one core\n", repeats, seconds);

    kill(app, SIGTERM);
    waitpid(app, nullptr, 0);
    fclose(appOutput);
    xcb_disconnect(pointer.connection);
    return 0;
}
