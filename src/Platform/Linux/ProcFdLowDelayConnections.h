#pragma once

// LowDelayConnections over the process's descriptor table (/proc/self/fd): every stream
// socket connected to the server's port gets TCP_NODELAY. A descriptor closed and reused
// while the table is read is at worst another connection of the program or no socket at
// all, which the option leaves alone. Threading: any thread.

#include "Platform/LowDelayConnections.h"

namespace mirelo {

class ProcFdLowDelayConnections final : public LowDelayConnections {
public:
    int disableNagleOnConnectionsTo(const QUrl& server) override;
};

} // namespace mirelo
