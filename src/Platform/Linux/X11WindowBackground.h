#pragma once

// WindowBackground for X11: the window's background pixel becomes 0, which the X server
// paints into every part of the window that is exposed (a child moved away, say) before it
// tells the program. In a window with an alpha channel (depth 32) pixel 0 is fully
// transparent; in any other it would be black, so such a window keeps its background of
// None and that is logged once. Requests go over Qt's own connection, in order with the
// window's other requests. Threading: main thread.

#include "Platform/WindowBackground.h"

namespace mirelo {

class X11WindowBackground final : public WindowBackground {
public:
    void clearUncoveredToTransparent(quintptr window) override;

private:
    bool m_hasLoggedFailure = false;
};

} // namespace mirelo
