/*
 * Walks /proc/self/fd and turns on TCP_NODELAY for the process's connected stream sockets whose
 * peer port matches the server URL. When the URL's host is a literal IP address, the peer address
 * must match too. Returns how many sockets it changed.
 */
#include "Platform/Linux/ProcFdLowDelayConnections.h"

#include <QHostAddress>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>

namespace mirelo {

namespace {

int defaultPort(const QUrl& url) {
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ||
                   url.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) == 0
               ? 443
               : 80;
}

// The peer of a connected stream socket, or nothing for anything else.
std::optional<std::pair<QHostAddress, int>> streamPeer(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    // Descriptors that are not sockets fail getsockopt; datagram sockets fail the type check. Both
    // are skipped.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return std::nullopt;
    }
    sockaddr_storage peer{};
    length = sizeof peer;
    // getpeername fails on an unconnected or listening socket, and such a socket is skipped.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return std::nullopt;
    }
    if (peer.ss_family == AF_INET) {
        const auto& address = reinterpret_cast<const sockaddr_in&>(peer);
        return std::pair{QHostAddress(reinterpret_cast<const sockaddr*>(&peer)),
                         int(ntohs(address.sin_port))};
    }
    if (peer.ss_family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6&>(peer);
        return std::pair{QHostAddress(reinterpret_cast<const sockaddr*>(&peer)),
                         int(ntohs(address.sin6_port))};
    }
    return std::nullopt;
}

} // namespace

int ProcFdLowDelayConnections::disableNagleOnConnectionsTo(const QUrl& server) {
    const int port = server.port(defaultPort(server));
    QHostAddress literal;
    // A host name is not resolved. In that case only the port is compared, so any stream
    // connection to that port qualifies.
    const bool hostIsAddress = literal.setAddress(server.host());
    DIR* table = opendir("/proc/self/fd");
    if (table == nullptr) {
        return 0;
    }
    int changed = 0;
    while (const dirent* entry = readdir(table)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // "." and ".." do not parse as numbers, and the directory's own descriptor is skipped.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(table)) {
            continue;
        }
        const auto peer = streamPeer(int(fd));
        if (!peer || peer->second != port ||
            (hostIsAddress && !peer->first.isEqual(literal, QHostAddress::ConvertV4MappedToIPv4))) {
            continue;
        }
        int on = 0;
        socklen_t length = sizeof on;
        // Sockets already set to no-delay, and those whose option cannot be read, are left alone
        // and not counted.
        if (getsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, &length) != 0 || on != 0) {
            continue;
        }
        on = 1;
        if (setsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) {
            ++changed;
        }
    }
    closedir(table);
    return changed;
}

} // namespace mirelo
