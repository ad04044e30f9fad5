#pragma once

// Fakes and helpers the overlay's tests share: a pointer the test moves, a compositing check
// the test answers, and the core's state, set directly by the test.

#include "Platform/CompositingCheck.h"
#include "Platform/PointerTracker.h"
#include "Platform/WindowBackground.h"
#include "Platform/WindowStacking.h"
#include "Support/VirtualClock.h"
#include "fakes/FakeCompanionOverlayState.h"
#include "fakes/FakeScreenLayout.h"

#include <QPointF>
#include <QRectF>
#include <optional>

namespace mirelo::test {

// Reports motion, like the X11 tracker.
class FakePointerTracker final : public PointerTracker {
public:
    QPointF globalLocation() override { return m_location; }
    bool notifiesMotion() const override { return true; }
    void moveTo(QPointF globalLocation) {
        m_location = globalLocation;
        emit pointerMayHaveMoved();
    }

private:
    QPointF m_location;
};

class FakeCompositingCheck final : public CompositingCheck {
public:
    bool isCompositingManagerRunning() override { return running; }
    bool running = true;
};

// Records what the manager asks to keep on top.
class FakeWindowStacking final : public WindowStacking {
public:
    void keepOnTop(const QList<quintptr>& windows) override { requests.append(windows); }
    QList<QList<quintptr>> requests;
};

// Records the windows whose uncovered parts the window system is to clear.
class FakeWindowBackground final : public WindowBackground {
public:
    void clearUncoveredToTransparent(quintptr window) override { windows.append(window); }
    QList<quintptr> windows;
};

// What the logic and rendering tests share: virtual time, the core's state and a pointer to
// move. Views made with it must go before it does.
struct VirtualCompanionEnvironment {
    ScopedVirtualClock time;
    testing::FakeCompanionOverlayState companion;
    FakePointerTracker pointer;
};

} // namespace mirelo::test
