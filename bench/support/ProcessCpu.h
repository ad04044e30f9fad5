#pragma once

// Whole-process benchmarks: the CPU time a process has used so far.

#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/types.h>

namespace bench {

// CPU time of every thread of `pid`, in seconds.
inline double cpuSeconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr) {
        return 0;
    }
    double total = 0;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long runNanoseconds = 0;
        if (stat >> runNanoseconds) {
            total += static_cast<double>(runNanoseconds) / 1e9;
        }
    }
    closedir(directory);
    return total;
}

} // namespace bench
