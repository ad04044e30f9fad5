#pragma once

// Whole-process benchmarks: the CPU time another process uses over a period, and how often its
// threads wake.

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>

namespace bench {

// `figure` of each thread of `pid` (read from its folder /proc/PID/task/TID), by thread id;
// a thread whose figure cannot be read is left out.
inline std::map<std::string, double>
perThread(pid_t pid, const std::function<bool(const std::string&, double&)>& figure) {
    std::map<std::string, double> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr) {
        return threads;
    }
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        double value = 0;
        if (figure(tasks + "/" + entry->d_name, value)) {
            threads[entry->d_name] = value;
        }
    }
    closedir(directory);
    return threads;
}

// Run time of each thread of `pid` in seconds, by thread id, from /proc/PID/task/*/schedstat.
inline std::map<std::string, double> threadCpuSeconds(pid_t pid) {
    return perThread(pid, [](const std::string& folder, double& seconds) {
        std::ifstream stat(folder + "/schedstat");
        unsigned long long runNanoseconds = 0;
        if (!(stat >> runNanoseconds)) {
            return false;
        }
        seconds = static_cast<double>(runNanoseconds) / 1e9;
        return true;
    });
}

// Context switches of each thread of `pid` so far (voluntary ones, the thread waking after a
// wait, and the others, the thread preempted), by thread id, from /proc/PID/task/*/status.
inline std::map<std::string, double> threadContextSwitches(pid_t pid) {
    return perThread(pid, [](const std::string& folder, double& switches) {
        std::ifstream status(folder + "/status");
        std::string line;
        bool found = false;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                switches += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
                found = true;
            }
        }
        return found;
    });
}

// A growing per-thread figure of a process (CPU time, context switches) from the meter's making
// on, thread by thread. A thread that ends takes its figures out of /proc with it (a pool thread
// ending after its idle time-out would make a plain before/after sum go down), so each thread
// counts from its first look to its last, and a thread that started after the meter counts from
// zero. Call sample() often enough (every half second, say) that what a thread does between its
// last look and its end does not matter.
class ThreadMeter {
public:
    using Reader = std::map<std::string, double> (*)(pid_t);

    ThreadMeter(pid_t pid, Reader read)
        : m_pid(pid)
        , m_read(read)
        , m_first(read(pid))
        , m_last(m_first) {}

    void sample() {
        for (const auto& [thread, value] : m_read(m_pid)) {
            m_last[thread] = value;
        }
    }

    // The growth so far, as of the last sample(); of the main thread alone with `mainOnly`.
    double total(bool mainOnly = false) const {
        double total = 0;
        for (const auto& [thread, last] : m_last) {
            if (mainOnly && thread != std::to_string(m_pid)) {
                continue;
            }
            const auto first = m_first.find(thread);
            // A smaller figure than at the first look is a new thread under a reused id.
            const bool sameThread = first != m_first.end() && first->second <= last;
            total += last - (sameThread ? first->second : 0.0);
        }
        return total;
    }

private:
    pid_t m_pid;
    Reader m_read;
    std::map<std::string, double> m_first;
    std::map<std::string, double> m_last;
};

// The CPU time a process uses from the meter's making on (see ThreadMeter).
class CpuMeter {
public:
    explicit CpuMeter(pid_t pid)
        : m_meter(pid, threadCpuSeconds) {}

    void sample() { m_meter.sample(); }
    // Seconds used so far, as of the last sample().
    double seconds() const { return m_meter.total(); }

private:
    ThreadMeter m_meter;
};

} // namespace bench
