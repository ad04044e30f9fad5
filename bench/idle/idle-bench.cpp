// Whole-process benchmark of Mirelo at rest (no overlay, nothing asked): starts the program,
// lets start-up settle, then measures over a number of seconds the CPU time of all its
// threads (as a share of one core), its resident memory at the end of each run (VmRSS; Pss,
// which counts a page shared with other processes, a library's, by its share; RssAnon, the
// part that is the program's own rather than mapped files) and every write in
// the settings folder (files written, created or renamed into place), several times. Prints
// the median with the minimum and maximum of each.
//
// usage: idle-bench APP SETTINGS_FOLDER [SECONDS [REPEATS [SETTLE_SECONDS]]]

#include "ProcessCpu.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::CpuMeter;

// How often the program's threads are looked at, so that one ending (a pool thread after its
// idle time-out) takes no more than this much of its time with it.
constexpr auto kSampleInterval = std::chrono::milliseconds(500);

// Events queued on a non-blocking inotify descriptor, read and counted.
int drainEvents(int fd) {
    int count = 0;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t length = read(fd, buffer, sizeof buffer);
        if (length <= 0) {
            return count;
        }
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            ++count;
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

struct Stats {
    double median, low, high;
};

// A "kB" field of /proc/PID/<file> (status, smaps_rollup), in MiB; -1 when it is not there.
double procMiB(pid_t pid, const std::string& file, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::atof(line.c_str() + field.size() + 1) / 1024.0;
        }
    }
    return -1;
}

Stats stats(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s APP SETTINGS_FOLDER [SECONDS [REPEATS [SETTLE_SECONDS]]]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 3 ? std::atof(argv[3]) : 60;
    const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    const double settle = argc > 5 ? std::atof(argv[5]) : 5;

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, argv[2], IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
        std::fprintf(stderr, "cannot watch %s\n", argv[2]);
        return 2;
    }

    const pid_t app = fork();
    if (app == 0) {
        execl(argv[1], argv[1], static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    if (waitpid(app, nullptr, WNOHANG) != 0) {
        std::fprintf(stderr, "the program ended during start-up\n");
        return 1;
    }
    drainEvents(watch);

    std::vector<double> percents;
    std::vector<double> writes;
    std::vector<double> resident;
    std::vector<double> proportional;
    std::vector<double> anonymous;
    for (int i = 0; i < repeats; ++i) {
        CpuMeter cpu(app);
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(seconds));
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + kSampleInterval));
            cpu.sample();
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        percents.push_back(100 * cpu.seconds() / elapsed);
        writes.push_back(drainEvents(watch));
        resident.push_back(procMiB(app, "status", "VmRSS"));
        proportional.push_back(procMiB(app, "smaps_rollup", "Pss"));
        anonymous.push_back(procMiB(app, "status", "RssAnon"));
    }
    kill(app, SIGTERM);
    waitpid(app, nullptr, 0);

    const Stats cpu = stats(percents);
    const Stats files = stats(writes);
    std::printf("%-26s %10s %10s %10s\n", "at rest, per run", "median", "min", "max");
    std::printf("%-26s %9.3f%% %9.3f%% %9.3f%%\n", "CPU (share of one core)", cpu.median, cpu.low, cpu.high);
    std::printf("%-26s %10.0f %10.0f %10.0f\n", "settings folder writes", files.median, files.low,
                files.high);
    const Stats rss = stats(resident);
    const Stats pss = stats(proportional);
    const Stats anon = stats(anonymous);
    std::printf("%-26s %7.1f MiB %6.1f MiB %6.1f MiB\n", "resident (VmRSS)", rss.median, rss.low, rss.high);
    std::printf("%-26s %7.1f MiB %6.1f MiB %6.1f MiB\n", "  shares counted (Pss)", pss.median, pss.low,
                pss.high);
    std::printf("%-26s %7.1f MiB %6.1f MiB %6.1f MiB\n", "  of it anonymous", anon.median, anon.low,
                anon.high);
    std::printf("%d runs of %.0f s after %.0f s of start-up\n", repeats, seconds, settle);
    return 0;
}
