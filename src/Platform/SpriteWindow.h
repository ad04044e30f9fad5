#pragma once

// A small window of the program's own inside a host window (an overlay over a screen),
// showing pictures that the window system keeps: each picture is sent once, and a frame is
// then only a few small requests (clear a region, place pictures in it) with no pixels sent
// and no wait for an answer. Moving the window is one request. Coordinates are the host's
// device pixels (the window's place) and the window's own device pixels (what it shows).
// Threading: main thread; a window must not outlive its host.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <functional>
#include <memory>
#include <vector>

namespace mirelo {

class SpriteWindow {
public:
    // A picture kept by the window system; 0 is none.
    using Picture = quint32;
    struct Placement {
        Picture picture = 0;
        // The picture's top-left corner in the window.
        QPoint topLeft;
        // 0 to 1, multiplying the picture's own alpha.
        double opacity = 1;

        friend bool operator==(const Placement&, const Placement&) = default;
    };

    virtual ~SpriteWindow() = default;

    // Keeps `image` (premultiplied ARGB) in the window system; 0 when it cannot.
    virtual Picture addPicture(const QImage& image) = 0;
    virtual void removePicture(Picture picture) = 0;
    // Places the window at `rect` in its host, shown; a window that changes size is cleared
    // to transparent.
    virtual void setGeometry(const QRect& rect) = 0;
    // Clears `region` of the window to transparent and draws `pictures` over it, back to
    // front, clipped to `region`; the rest of the window keeps what it showed.
    virtual void paint(const QRegion& region, const std::vector<Placement>& pictures) = 0;
    // `handler` is called with the part of the window (its own device pixels) whose pixels
    // the window system lost and cleared to transparent (a compositor starting or stopping,
    // the host mapped again), to be painted again. Called from the event loop only.
    virtual void setExposeHandler(std::function<void(const QRegion&)> handler) = 0;
};

class SpriteWindows {
public:
    virtual ~SpriteWindows() = default;

    // A new window inside `host` (a native window id of a window with an alpha channel),
    // not yet shown; nullptr when the window system cannot make one (the reason is logged
    // once) and the caller draws another way.
    virtual std::unique_ptr<SpriteWindow> create(quintptr host) = 0;
};

} // namespace mirelo
