#pragma once

// WindowTaskbarExclusion for X11 (EWMH): _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER.
// A hidden window gets them in its _NET_WM_STATE property, which the window manager reads when
// the window is mapped (Qt keeps states it finds there); a shown one by asking the window
// manager. Requests go over Qt's own connection, in order with the window's other requests.
// Off X11 nothing is done, which is logged once. Threading: main thread.

#include "Platform/WindowTaskbarExclusion.h"

namespace mirelo {

class X11WindowTaskbarExclusion final : public WindowTaskbarExclusion {
public:
    void excludeFromTaskbar(quintptr window) override;

private:
    bool m_hasLoggedFailure = false;
};

} // namespace mirelo
