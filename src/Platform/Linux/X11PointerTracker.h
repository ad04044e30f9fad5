#pragma once

// PointerTracker for X11. Listens to XInput2 raw motion on a display connection of its own
// and asks the X server where the pointer is only after motion, without waiting for the
// answer: a read returns the last answer, at most one read behind while the pointer moves,
// and a still pointer costs nothing: no timer runs and nothing is asked until it moves.
// While the pointer moves, reads drain the connection and its socket does not wake the event
// loop; 50 ms after the last motion it is watched again, and the first motion (or a late
// answer) emits pointerMayHaveMoved().
// A pointer warped by a program makes no raw motion: a read asks the X server itself when
// its last look is half a second old, so a warp is seen at the next read after that (the
// next motion, or anything else that has the views read), never by polling. Without XInput2
// every read asks Qt for the pointer, and that is logged once. Threading: main thread; lives
// until destroyed, no callbacks outlive it.

#include "Platform/PointerTracker.h"
#include "Support/Clock.h"

#include <memory>

namespace mirelo {

class X11PointerTracker final : public PointerTracker {
    Q_OBJECT

public:
    explicit X11PointerTracker(QObject* parent = nullptr);
    ~X11PointerTracker() override;

    QPointF globalLocation() override;
    bool notifiesMotion() const override;

private:
    struct Connection;
    // Reads what the X server sent; returns whether the location may have changed.
    bool pump();
    void unwatchSocketWhileMoving();
    // Asks the X server where the pointer is, unless motion or an answer on the way will
    // tell; emits pointerMayHaveMoved() when it was elsewhere.
    void checkForWarp();

    std::unique_ptr<Connection> m_connection;
    QPointF m_location;
    TimerHandle m_watchAgain;
    double m_lastMotionTime = -1e9;
    double m_lastPumpTime = -1e9;
    double m_lastWarpCheckTime = -1e9;
};

} // namespace mirelo
