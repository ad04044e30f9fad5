// Whole-process benchmark of the overlay: on the running X display, measures for a number of
// seconds, first with the pointer still and then with the pointer moving across the monitors
// (XTest motion at 125 Hz), the CPU time of a program, of the X server and of the compositor
// (as a share of one core), the program's wake-ups and its resident memory. Three programs take
// turns in each round: none at all (the floor: what the moving pointer costs the X server and
// the compositor by itself), the reference (a naive follower, a small window moved after the
// pointer at 60 Hz) and the overlay app. Each figure is reported as the median with the
// smallest and largest round, with the load average before and after, since other work on the
// machine adds noise.
//
// usage: overlay-bench APP REFERENCE XSERVER_PID COMPOSITOR_PID [SECONDS [REPEATS [OTHER_APP...]]]
// Each OTHER_APP, another build's overlay app (an older commit's, say), takes its turn after APP.

#include "BenchReport.h"
#include "ProcessCpu.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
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

// Context switches of every thread of `pid` so far: how often it woke up (and was preempted).
long contextSwitches(pid_t pid) {
    long total = 0;
    for (const auto& [thread, switches] : bench::threadContextSwitches(pid)) {
        total += static_cast<long>(switches);
    }
    return total;
}

struct Phase {
    double appPercent = 0;
    double serverPercent = 0;
    double compositorPercent = 0;
    double wakeupsPerSecond = 0;
    long residentKilobytes = 0;
};

// `app` is 0 for the floor (no program).
template <typename During>
Phase measure(pid_t app, pid_t server, pid_t compositor, double seconds, During during) {
    CpuMeter appCpu(app);
    CpuMeter serverCpu(server);
    CpuMeter compositorCpu(compositor);
    const long switchesBefore = app != 0 ? contextSwitches(app) : 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Sampled now and then, so that a pool thread ending mid-phase keeps its time.
    during(end, [&] {
        if (app != 0) {
            appCpu.sample();
        }
    });
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    serverCpu.sample();
    compositorCpu.sample();
    Phase phase{0, 100 * serverCpu.seconds() / elapsed, 100 * compositorCpu.seconds() / elapsed, 0, 0};
    if (app != 0) {
        appCpu.sample();
        phase.appPercent = 100 * appCpu.seconds() / elapsed;
        phase.wakeupsPerSecond = static_cast<double>(contextSwitches(app) - switchesBefore) / elapsed;
        phase.residentKilobytes = statusKilobytes(app, "VmRSS");
    }
    return phase;
}

struct Program {
    const char* name;
    const char* path; // null for the floor
    std::vector<Phase> still;
    std::vector<Phase> moving;
};

struct Running {
    pid_t pid = 0;
    FILE* output = nullptr;
};

Running start(const char* path) {
    int output[2];
    if (pipe(output) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        execl(path, path, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output[1]);
    Running running{pid, fdopen(output[0], "r")};
    char line[256] = {};
    if (std::fgets(line, sizeof line, running.output) == nullptr || std::strncmp(line, "ready", 5) != 0) {
        std::fprintf(stderr, "%s did not start\n", path);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        fclose(running.output);
        return {};
    }
    // Let start-up work (fonts, first paints) settle.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return running;
}

void stop(Running& running) {
    kill(running.pid, SIGTERM);
    waitpid(running.pid, nullptr, 0);
    fclose(running.output);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s APP REFERENCE XSERVER_PID COMPOSITOR_PID [SECONDS [REPEATS [OTHER_APP...]]]\n",
                     argv[0]);
        return 2;
    }
    const pid_t server = static_cast<pid_t>(std::atoi(argv[3]));
    const pid_t compositor = static_cast<pid_t>(std::atoi(argv[4]));
    const double seconds = argc > 5 ? std::atof(argv[5]) : 10;
    const int repeats = argc > 6 ? std::max(1, std::atoi(argv[6])) : 3;

    int screenNumber = 0;
    Pointer pointer;
    pointer.connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(pointer.connection)) {
        std::fprintf(stderr, "cannot connect to the X server\n");
        return 2;
    }
    pointer.root = xcb_setup_roots_iterator(xcb_get_setup(pointer.connection)).data->root;
    pointer.moveTo(960, 540);

    using Sample = std::function<void()>;
    const auto keepStill = [](Clock::time_point end, const Sample& sample) {
        while (Clock::now() < end) {
            std::this_thread::sleep_until(std::min(end, Clock::now() + std::chrono::milliseconds(500)));
            sample();
        }
    };
    const auto sweep = [&pointer](Clock::time_point end, const Sample& sample) {
        // Sweeps over both monitors (3200 x 1080 in all) at a mouse's usual 125 Hz.
        const auto start = Clock::now();
        auto next = start;
        int moves = 0;
        while (next < end) {
            const double t = std::chrono::duration<double>(next - start).count();
            pointer.moveTo(static_cast<int>(1600 + 1450 * std::sin(0.9 * t)),
                           static_cast<int>(540 + 420 * std::sin(1.7 * t)));
            next += std::chrono::milliseconds(8);
            if (++moves % 64 == 0) {
                sample();
            }
            std::this_thread::sleep_until(next);
        }
        // Leave the companion at rest before the next still phase.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        sample();
    };

    std::vector<Program> programs = {{"floor (no program)", nullptr, {}, {}},
                                     {"naive follower (reference)", argv[2], {}, {}},
                                     {"overlay", argv[1], {}, {}}};
    std::vector<std::string> otherNames;
    for (int i = 7; i < argc; ++i) {
        otherNames.push_back(std::string("overlay, other build: ") + argv[i]);
    }
    for (int i = 7; i < argc; ++i) {
        programs.push_back({otherNames[static_cast<size_t>(i - 7)].c_str(), argv[i], {}, {}});
    }
    const std::string loadBefore = mirelo::bench::loadAverage();
    for (int round = 0; round < repeats; ++round) {
        for (auto& program : programs) {
            Running running;
            if (program.path != nullptr) {
                running = start(program.path);
                if (running.pid == 0) {
                    return 1;
                }
            }
            program.still.push_back(measure(running.pid, server, compositor, seconds, keepStill));
            program.moving.push_back(measure(running.pid, server, compositor, seconds, sweep));
            if (running.pid != 0) {
                stop(running);
            }
        }
    }

    const auto report = [](const char* name, bool hasProgram, const std::vector<Phase>& phases) {
        mirelo::bench::Samples app;
        mirelo::bench::Samples server;
        mirelo::bench::Samples compositor;
        mirelo::bench::Samples together;
        mirelo::bench::Samples wakeups;
        mirelo::bench::Samples resident;
        for (const auto& phase : phases) {
            app.add(phase.appPercent);
            server.add(phase.serverPercent);
            compositor.add(phase.compositorPercent);
            together.add(phase.appPercent + phase.serverPercent + phase.compositorPercent);
            wakeups.add(phase.wakeupsPerSecond);
            resident.add(static_cast<double>(phase.residentKilobytes) / 1024);
        }
        std::printf("  pointer %s\n", name);
        if (hasProgram) {
            std::printf("    program CPU     %s\n", app.summary("%").c_str());
        }
        std::printf("    X server CPU    %s\n    compositor CPU  %s\n    all three       %s\n",
                    server.summary("%").c_str(), compositor.summary("%").c_str(),
                    together.summary("%").c_str());
        if (hasProgram) {
            std::printf("    wake-ups        %s\n    program RSS     %s\n", wakeups.summary("/s", 0).c_str(),
                        resident.summary("MiB", 1).c_str());
        }
    };
    for (const auto& program : programs) {
        std::printf("%s\n", program.name);
        report("still", program.path != nullptr, program.still);
        report("moving (125 Hz)", program.path != nullptr, program.moving);
    }
    std::printf("%.0f s per phase, %d rounds; CPU as a share of one core; %s before, %s after\n", seconds,
                repeats, loadBefore.c_str(), mirelo::bench::loadAverage().c_str());
    xcb_disconnect(pointer.connection);
    return 0;
}
