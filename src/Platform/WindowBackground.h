#pragma once

// What the window system shows where a translucent window that draws nothing itself (and so
// keeps no pixel buffer) is uncovered by a child window moving away: left alone, the child's
// last pixels would stay there as a trail. Threading: main thread.

#include <QtGlobal>

namespace mirelo {

class WindowBackground {
public:
    virtual ~WindowBackground() = default;

    // From now on the window system itself clears each part of `window` (a native window id,
    // created and not yet shown) that a child window uncovers to transparent, without a
    // repaint by the program.
    virtual void clearUncoveredToTransparent(quintptr window) = 0;
};

} // namespace mirelo
