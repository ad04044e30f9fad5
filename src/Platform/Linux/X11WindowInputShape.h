#pragma once

// WindowInputShape for X11: the window's input shape (SHAPE extension) becomes the region,
// while its bounding shape, and so what it shows, stays whole. Requests go over Qt's own
// connection, in order with the window's other requests. Without the extension every pixel
// keeps taking input, which is logged once. Threading: main thread.

#include "Platform/WindowInputShape.h"

namespace mirelo {

class X11WindowInputShape final : public WindowInputShape {
public:
    void setInputRegion(quintptr window, const QRegion& region) override;

private:
    bool m_hasLoggedFailure = false;
};

} // namespace mirelo
