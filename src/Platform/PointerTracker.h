#pragma once

// The mouse pointer's location in the program's global space (points, origin at the bottom
// left of the primary screen, y up). Views read it on every tick of their follow timers, so
// a read must stay cheap: implementations keep the last location and refresh it only when
// the pointer may have moved. Where the platform reports motion, views may stop ticking
// while the pointer is still and start again on pointerMayHaveMoved(), which is also emitted
// for a move the platform does not report as motion (a program warping the pointer) within
// 1.5 s.
// Threading: main thread; the signal is emitted there.

#include <QObject>
#include <QPointF>

namespace mirelo {

class PointerTracker : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~PointerTracker() override = default;

    virtual QPointF globalLocation() = 0;
    // Whether pointerMayHaveMoved() is emitted when a still pointer starts moving. Without
    // it, readers must keep polling.
    virtual bool notifiesMotion() const = 0;

signals:
    void pointerMayHaveMoved();
};

} // namespace mirelo
