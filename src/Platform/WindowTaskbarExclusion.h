#pragma once

// Keeps a window of the program out of the desktop's taskbar and pager: the floating panel
// belongs to the tray icon, and a taskbar button of its own would let it be minimised where
// nothing brings it back. Threading: main thread.

#include <QtGlobal>

namespace mirelo {

class WindowTaskbarExclusion {
public:
    virtual ~WindowTaskbarExclusion() = default;

    // No taskbar or pager lists `window` (a native window id) from its next showing on, or at
    // once if it is shown.
    virtual void excludeFromTaskbar(quintptr window) = 0;
};

} // namespace mirelo
