#pragma once

// Whole-process benchmarks: a program started with its standard output on a pipe, read for
// the lines it says. Main thread.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace mirelo::bench {

struct ChildProcess {
    pid_t pid = 0;
    int output = -1;
    std::string seen;

    // Starts `command` (the program, then its arguments); pid 0 when it cannot.
    static ChildProcess start(const QStringList& command) {
        int pipeEnds[2];
        if (command.isEmpty() || pipe(pipeEnds) != 0) {
            return {};
        }
        std::vector<QByteArray> arguments;
        for (const QString& argument : command) {
            arguments.push_back(argument.toLocal8Bit());
        }
        std::vector<char*> argv;
        for (QByteArray& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(pipeEnds[1], STDOUT_FILENO);
            close(pipeEnds[0]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(pipeEnds[1]);
        return {pid, pipeEnds[0], {}};
    }

    // Reads what the program wrote until a line holds `text` or `seconds` pass.
    bool waitForLine(const char* text, double seconds) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
        while (seen.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd descriptor{output, POLLIN, 0};
            if (poll(&descriptor, 1, int(left.count())) > 0) {
                char buffer[4096];
                const ssize_t count = read(output, buffer, sizeof buffer);
                if (count <= 0) {
                    return false;
                }
                seen.append(buffer, size_t(count));
            }
        }
        return true;
    }

    void stop() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        close(output);
    }
};

} // namespace mirelo::bench
