#pragma once

// PointerTracker for X11. Listens to XInput2 raw motion on a display connection of its own
// and asks the X server where the pointer is only after motion, without waiting for the
// answer: a read returns the last answer, at most one read behind while the pointer moves.
// While the pointer moves, reads drain the connection and its socket does not wake the event
// loop; 50 ms after the last motion it is watched again, and the first motion (or a late
// answer) emits pointerMayHaveMoved(), as does an answer that a read finds.
// A pointer warped by a program makes no raw motion, so while anyone follows the pointer
// (pointerMayHaveMoved() is connected) the tracker also looks on its own: at a turn of the
// event loop (the program woke for something else) when its last look is a second old, and
// else 1.5 s after its last look. A look waits a moment on the CPU for the X server's answer,
// which comes within that wake-up unless the machine is busy (then it is read when it comes):
// a still program wakes no more often for it. A read whose last look is half a second old
// looks too. A warp is thus seen within 1.5 s, and by the first read after a rest. The answer
// is kept in the X server's root coordinates and converted when read, so a read after the
// screens changed is in the new global space. Without XInput2 every read asks Qt for the
// pointer, and that is logged once. Threading: main thread; lives until destroyed, no
// callbacks outlive it.

#include "Platform/PointerTracker.h"
#include "Support/Clock.h"

#include <QMetaObject>
#include <array>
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
    // Asks the X server where the pointer is, unless an answer is on the way, and takes the
    // answer if it comes at once; emits pointerMayHaveMoved() when the pointer was elsewhere.
    void look();
    void lookIfAnyoneFollows();
    bool isFollowed() const;
    void dropConnection();

    std::unique_ptr<Connection> m_connection;
    // Where the pointer is in the X server's root window, in device pixels.
    QPointF m_rootPosition;
    TimerHandle m_watchAgain;
    TimerHandle m_lookLater;
    std::array<QMetaObject::Connection, 2> m_wakeHooks;
    double m_lastPumpTime = -1e9;
    double m_lastLookTime = -1e9;
};

} // namespace mirelo
