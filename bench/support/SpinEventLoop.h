#pragma once

// Runs the calling thread's event loop in short slices, for whole-process benchmarks that
// wait on the program's work in real time.

#include <QCoreApplication>
#include <QElapsedTimer>

namespace mirelo::bench {

// Until `predicate` holds (true) or `timeoutMs` has passed (false).
template <typename Predicate> bool spinUntil(Predicate predicate, int timeoutMs) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!predicate()) {
        if (elapsed.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

inline void spinFor(int ms) {
    spinUntil([] { return false; }, ms);
}

} // namespace mirelo::bench
