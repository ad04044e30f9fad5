#pragma once

// PointerTracker for X11. Listens to XInput2 raw motion on a display connection of its own
// and asks the X server for the pointer only after motion was seen (or, as a safety net for
// warps that produce no motion, when the last answer is half a second old), so a still
// pointer costs no round trip. Without XInput2 it asks on every read and logs why once.
// Threading: main thread; lives until destroyed, no callbacks outlive it.

#include "Platform/PointerTracker.h"

#include <QObject>
#include <memory>

namespace mirelo {

class X11PointerTracker final : public QObject, public PointerTracker {
    Q_OBJECT

public:
    explicit X11PointerTracker(QObject* parent = nullptr);
    ~X11PointerTracker() override;

    QPointF globalLocation() override;

    // Raw motion is being watched, so reads of a still pointer cost nothing.
    bool isWatchingMotion() const;

private:
    struct Connection;
    void drainEvents();
    void refresh();

    std::unique_ptr<Connection> m_connection;
    bool m_mayHaveMoved = true;
    double m_lastRefreshTime = 0;
    QPointF m_location;
};

} // namespace mirelo
