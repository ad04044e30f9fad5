#pragma once

// Records for which servers the client asked for low-delay connections. Main thread.

#include "Platform/LowDelayConnections.h"

#include <QList>

namespace mirelo::fakes {

class FakeLowDelayConnections final : public LowDelayConnections {
public:
    int disableNagleOnConnectionsTo(const QUrl& server) override {
        servers.append(server);
        return 0;
    }

    QList<QUrl> servers;
};

} // namespace mirelo::fakes
