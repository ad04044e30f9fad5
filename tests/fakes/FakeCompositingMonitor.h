#pragma once

// A compositing manager the test starts and stops. Main thread.

#include "Platform/CompositingMonitor.h"

#include <QMetaMethod>

namespace mirelo::testing {

class FakeCompositingMonitor final : public CompositingMonitor {
public:
    bool isCompositingManagerRunning() const override { return running; }

    // A compositing manager starts or stops.
    void setRunning(bool now) {
        if (now == running) {
            return;
        }
        running = now;
        emit compositingManagerRunningChanged(now);
    }
    bool isFollowed() const {
        return isSignalConnected(
            QMetaMethod::fromSignal(&CompositingMonitor::compositingManagerRunningChanged));
    }

    // Set directly, before anything follows it, for the state at the start.
    bool running = true;
};

} // namespace mirelo::testing
