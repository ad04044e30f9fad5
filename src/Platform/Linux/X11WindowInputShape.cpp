/*
 * Sets the X input shape of a window to a Qt region, over Qt's own xcb connection, so clicks
 * outside the region pass through while the window still draws everything. When Qt has no X11
 * interface or the server lacks the SHAPE extension, it logs once per instance and changes
 * nothing.
 */
#include "Platform/Linux/X11WindowInputShape.h"

#include "Support/Log.h"

#include <QGuiApplication>
#include <vector>
#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace mirelo {

void X11WindowInputShape::setInputRegion(quintptr window, const QRegion& region) {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    const xcb_query_extension_reply_t* shape =
        connection != nullptr ? xcb_get_extension_data(connection, &xcb_shape_id) : nullptr;
    // present == 0 means the server answered but has no SHAPE. The flag keeps later calls silent.
    if (shape == nullptr || shape->present == 0) {
        if (!m_hasLoggedFailure) {
            m_hasLoggedFailure = true;
            logLine(QStringLiteral("⚠️ Panel: %1; the panel's transparent margins keep taking clicks")
                        .arg(connection == nullptr ? QStringLiteral("not on X11")
                                                   : QStringLiteral("the X server has no SHAPE extension")));
        }
        return;
    }
    std::vector<xcb_rectangle_t> rectangles;
    rectangles.reserve(std::size_t(region.rectCount()));
    // Each rectangle is taken relative to the window's origin (offset 0,0). An empty region gives
    // zero rectangles, which leaves the window with no input area at all.
    for (const QRect& rect : region) {
        rectangles.push_back(xcb_rectangle_t{int16_t(rect.x()), int16_t(rect.y()), uint16_t(rect.width()),
                                             uint16_t(rect.height())});
    }
    // SO_SET replaces the whole input shape. UNSORTED promises nothing about the rectangles'
    // order.
    xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         static_cast<xcb_window_t>(window), 0, 0, uint32_t(rectangles.size()),
                         rectangles.data());
    // No reply is awaited, so the request is flushed at once.
    xcb_flush(connection);
}

} // namespace mirelo
