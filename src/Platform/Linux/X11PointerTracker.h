#pragma once

// PointerTracker for X11. Listens to XInput2 raw motion on a display connection of its own
// and asks the X server where the pointer is only after motion, without waiting for the
// answer: a read returns the last answer, at most one read behind while the pointer moves,
// and a still pointer costs nothing. While the pointer moves, reads drain the connection
// and its socket does not wake the event loop; 50 ms after the last motion it is watched
// again, and the first motion (or a late answer) emits pointerMayHaveMoved().
// Pointer warps produce no raw motion: while no motion comes and pointerMayHaveMoved() has
// a receiver, the pointer is asked for twice a second to notice them; with no receiver
// nothing runs, and a read asks instead when the last look is half a second old. Without XInput2 every read
// asks Qt for the pointer, and that is logged once. Threading: main thread; lives until destroyed, no
// callbacks outlive it.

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

protected:
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

private:
    struct Connection;
    // Reads what the X server sent; returns whether the location may have changed.
    bool pump();
    void unwatchSocketWhileMoving();
    void checkForWarp();
    // The warp check runs while someone listens for motion.
    void updateWarpCheck();

    std::unique_ptr<Connection> m_connection;
    QPointF m_location;
    TimerHandle m_watchAgain;
    TimerHandle m_warpCheck;
    double m_lastMotionTime = -1e9;
    double m_lastPumpTime = -1e9;
    double m_lastWarpCheckTime = -1e9;
    int m_motionListeners = 0;
};

} // namespace mirelo
