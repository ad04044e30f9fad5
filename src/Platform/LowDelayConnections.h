#pragma once

// Sends what a connection of this program is given at once, without Nagle's algorithm
// holding a short last piece back until the peer acknowledges the piece before it (on a fast
// link the peer's delayed acknowledgement then adds some 40 ms to every request). Qt's HTTP
// connections leave the algorithm on and do not hand out their sockets, so the platform
// finds the program's own open connections to a server and turns it off on them.
// Threading: any thread; the connections may belong to any thread of the program.

#include <QUrl>

namespace mirelo {

class LowDelayConnections {
public:
    virtual ~LowDelayConnections() = default;

    // Turns Nagle's algorithm off on this program's open TCP connections to `server`'s port
    // (and address, when the URL names the host by its address); returns how many connections
    // it changed. A connection opened later is not changed.
    virtual int disableNagleOnConnectionsTo(const QUrl& server) = 0;
};

} // namespace mirelo
