#pragma once

// Which part of a window takes pointer input. A translucent window whose see-through margins
// hold only a shadow lets clicks there reach the windows below. Threading: main thread.

#include <QRegion>
#include <QtGlobal>

namespace mirelo {

class WindowInputShape {
public:
    virtual ~WindowInputShape() = default;

    // From now on only `region` of `window` (a native window id; the region in the window's
    // own device pixels) takes pointer input; a click elsewhere in the window goes to
    // whatever lies beneath it. What the window shows is unchanged.
    virtual void setInputRegion(quintptr window, const QRegion& region) = 0;
};

} // namespace mirelo
