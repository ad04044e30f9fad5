#pragma once

// Whole-process benchmarks: the CPU time another process uses over a period.

#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/types.h>

namespace bench {

// Run time of each thread of `pid` in seconds, by thread id, from /proc/PID/task/*/schedstat.
inline std::map<std::string, double> threadCpuSeconds(pid_t pid) {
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
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long runNanoseconds = 0;
        if (stat >> runNanoseconds) {
            threads[entry->d_name] = static_cast<double>(runNanoseconds) / 1e9;
        }
    }
    closedir(directory);
    return threads;
}

// The CPU time a process uses from the meter's making on, thread by thread. A thread that ends
// takes its time out of /proc with it (a pool thread ending after its idle time-out would make a
// plain before/after sum go down), so each thread counts from its first look to its last, and a
// thread that started after the meter counts from zero. Call sample() often enough (every half
// second, say) that what a thread uses between its last look and its end does not matter.
class CpuMeter {
public:
    explicit CpuMeter(pid_t pid)
        : m_pid(pid)
        , m_first(threadCpuSeconds(pid))
        , m_last(m_first) {}

    void sample() {
        for (const auto& [thread, seconds] : threadCpuSeconds(m_pid)) {
            m_last[thread] = seconds;
        }
    }

    // Seconds used so far, as of the last sample().
    double seconds() const {
        double total = 0;
        for (const auto& [thread, last] : m_last) {
            const auto first = m_first.find(thread);
            // A smaller figure than at the first look is a new thread under a reused id.
            const bool sameThread = first != m_first.end() && first->second <= last;
            total += last - (sameThread ? first->second : 0.0);
        }
        return total;
    }

private:
    pid_t m_pid;
    std::map<std::string, double> m_first;
    std::map<std::string, double> m_last;
};

} // namespace bench
