#pragma once

// The mouse pointer's location in the program's global space (points, origin at the bottom
// left of the primary screen, y up). Views read it on every tick of their follow timers, so
// a read must stay cheap: implementations keep the last location and refresh it only when
// the pointer may have moved. Threading: main thread.

#include <QPointF>

namespace mirelo {

class PointerTracker {
public:
    virtual ~PointerTracker() = default;

    virtual QPointF globalLocation() = 0;
};

} // namespace mirelo
