#pragma once

// Keeps the program's own top-level windows above windows that other programs show later:
// menus, tooltips and notifications that bypass the window manager, and windows stacked
// over ours; never above a screen locker. Threading: main thread.

#include <QList>
#include <QtGlobal>

namespace mirelo {

class WindowStacking {
public:
    virtual ~WindowStacking() = default;

    // From now on raises `windows` (native window ids, stacked in this order, the last on
    // top) whenever another window is mapped or raised over them; an empty list stops.
    virtual void keepOnTop(const QList<quintptr>& windows) = 0;
};

} // namespace mirelo
