// instance-peer: plays the other end of Mirelo's single-instance socket for its tests.
//   instance-peer crash PATH        takes the lock beside PATH, listens on PATH and dies
//                                   without cleaning up, as a crashed instance would
//   instance-peer squat PATH        as user nobody: listens on PATH, accepts one connection
//                                   and prints "received <bytes>" once it closes
//   instance-peer send PATH URL...  as user nobody: hands the URLs over and prints
//                                   "answer <bytes>" with the size of the reply
// The nobody modes need root.

#include <QCoreApplication>
#include <QLockFile>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

sockaddr_un addressOf(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    return address;
}

int listenOn(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = addressOf(path);
    ::unlink(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        std::perror("listen");
        std::exit(2);
    }
    return fd;
}

void becomeNobody() {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        std::perror("setuid");
        std::exit(3);
    }
}

long readUntilClosed(int fd) {
    long total = 0;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return total;
        }
        total += n;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: instance-peer crash|squat|send PATH [URL...]\n");
        return 1;
    }
    const std::string mode = argv[1];
    const char* path = argv[2];
    if (mode == "crash") {
        QCoreApplication app(argc, argv);
        QLockFile lock(QString::fromLocal8Bit(path) + QStringLiteral(".lock"));
        if (!lock.tryLock(0)) {
            return 2;
        }
        listenOn(path);
        std::_Exit(0);
    }
    if (mode == "squat") {
        becomeNobody();
        const int server = listenOn(path);
        std::printf("listening\n");
        std::fflush(stdout);
        const int client = ::accept(server, nullptr, nullptr);
        std::printf("received %ld\n", client < 0 ? -1 : readUntilClosed(client));
        return 0;
    }
    if (mode == "send") {
        becomeNobody();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = addressOf(path);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            return 2;
        }
        std::string message;
        for (int i = 3; i < argc; ++i) {
            message += std::string(argv[i]) + "\n";
        }
        message += "\n";
        // The instance may already have closed the connection: that is an answer too.
        [[maybe_unused]] const ssize_t sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        std::printf("answer %ld\n", readUntilClosed(fd));
        return 0;
    }
    return 1;
}
