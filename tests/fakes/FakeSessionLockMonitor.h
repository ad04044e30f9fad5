#pragma once

// A SessionLockMonitor for tests: setLocked() locks or unlocks the session as a locker would,
// and the test reads how often the core asked.

#include "Platform/SessionLockMonitor.h"

namespace mirelo::testing {

class FakeSessionLockMonitor final : public SessionLockMonitor {
public:
    bool isSessionLocked() override {
        ++askCount;
        return locked;
    }
    void setLocked(bool now) {
        if (locked == now) {
            return;
        }
        locked = now;
        emit sessionLockedChanged(now);
    }
    bool locked = false;
    int askCount = 0;
};

} // namespace mirelo::testing
