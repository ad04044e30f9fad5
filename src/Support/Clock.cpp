/*
 * current() returns the installed clock, or a lazily built SystemClock while the installed pointer
 * is null.
 */
#include "Support/Clock.h"

#include "Support/SystemClock.h"

namespace mirelo {

namespace {
Clock* g_installedClock = nullptr;
}

Clock& Clock::current() {
    static SystemClock systemClock;
    return g_installedClock != nullptr ? *g_installedClock : systemClock;
}

void Clock::setCurrent(Clock* clock) {
    g_installedClock = clock;
}

} // namespace mirelo
