/*
 * Sets a window's background pixel to 0 through Qt's xcb connection when the server reports a
 * depth of 32 for it, and otherwise logs the reason once per object.
 */
#include "Platform/Linux/X11WindowBackground.h"

#include "Support/Log.h"

#include <QGuiApplication>
#include <cstdlib>
#include <xcb/xcb.h>

namespace mirelo {

namespace {
constexpr uint8_t kDepthWithAlpha = 32;
} // namespace

void X11WindowBackground::clearUncoveredToTransparent(quintptr window) {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    QString failure;
    if (x11 == nullptr) {
        failure = QStringLiteral("not on X11");
    } else {
        xcb_connection_t* connection = x11->connection();
        const auto id = static_cast<xcb_window_t>(window);
        auto* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr);
        // The depth is -1 when the geometry query fails, which is reported as no such window.
        const int depth = geometry != nullptr ? geometry->depth : -1;
        std::free(geometry);
        if (depth == kDepthWithAlpha) {
            const uint32_t transparent = 0;
            xcb_change_window_attributes(connection, id, XCB_CW_BACK_PIXEL, &transparent);
            // The flush puts the new background in effect before the next exposure, rather than at
            // Qt's next flush.
            xcb_flush(connection);
            return;
        }
        failure = depth < 0 ? QStringLiteral("no such window") : QStringLiteral("depth %1").arg(depth);
    }
    // Each call still asks the server again; only the log is limited to the first failure.
    if (!m_hasLoggedFailure) {
        m_hasLoggedFailure = true;
        logLine(QStringLiteral("⚠️ Overlay: the X server cannot clear the overlay where the companion "
                               "moves away (%1); it may leave a trail")
                    .arg(failure));
    }
}

} // namespace mirelo
