#pragma once

// Whether the machine is known to be offline, for clients that wait for connectivity instead
// of failing at once. The program asks Qt's network information (a backend that reports
// reachability, such as NetworkManager's); where no such backend is available the network is
// never known to be offline, and requests go out at once and fail as the network makes them.
// Tests install a stand-in with setCurrent().
// Threading: main thread.

#include "Support/Task.h"

#include <QObject>

namespace mirelo {

class NetworkReachability : public QObject {
    Q_OBJECT
public:
    // The one in use: Qt's unless a test installed another.
    static NetworkReachability& current();
    // Installs `reachability` (null restores Qt's). The caller keeps ownership.
    static void setCurrent(NetworkReachability* reachability);

    virtual bool isKnownOffline() const;

signals:
    void changed();
};

// Returns once the network is not known to be offline; throws requestTimedOutError() when it
// still is after `timeoutSeconds` on the clock. Cancelling the task ends the wait.
Task<void> waitForConnectivity(double timeoutSeconds);

} // namespace mirelo
