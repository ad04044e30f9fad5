#pragma once

// KeyboardFocus for X11. The window must not be managed by the window manager
// (override-redirect): the X server then gives it the focus at once, whatever window
// manager runs and whatever its rules against focus stealing, since no activation request
// is made. The requests go over Qt's own X connection, so they follow the window's mapping;
// the server's current time is used, because the program may not have seen the event that
// last moved the focus (a click into another application).
// Threading: main thread; no callbacks.

#include "Platform/KeyboardFocus.h"

#include <QtGlobal>

namespace mirelo {

class X11KeyboardFocus final : public KeyboardFocus {
public:
    bool takeKeyboardFocus(WId window) override;
    void returnKeyboardFocus(WId window) override;
    void forgetPreviousFocus() override;

private:
    // The window that had the focus before, or 0.
    quint32 m_previousFocus = 0;
};

} // namespace mirelo
