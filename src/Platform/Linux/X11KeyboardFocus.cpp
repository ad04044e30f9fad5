#include "Platform/Linux/X11KeyboardFocus.h"

#include "Support/Log.h"

#include <QGuiApplication>
#include <cstdlib>
#include <optional>
#include <xcb/xcb.h>

namespace mirelo {

namespace {

xcb_connection_t* qtConnection() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

std::optional<xcb_window_t> currentFocus(xcb_connection_t* connection) {
    auto* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    if (reply == nullptr) {
        return std::nullopt;
    }
    const xcb_window_t focus = reply->focus;
    std::free(reply);
    return focus;
}

// Sets the focus and waits for the server's verdict, so that a refusal reaches us and not
// Qt's error handler. Falls back to the root window if `window` goes away later.
bool setFocus(xcb_connection_t* connection, xcb_window_t window) {
    xcb_generic_error_t* error =
        xcb_request_check(connection, xcb_set_input_focus_checked(connection, XCB_INPUT_FOCUS_PARENT, window,
                                                                  XCB_CURRENT_TIME));
    const bool accepted = error == nullptr;
    std::free(error);
    return accepted;
}

} // namespace

bool X11KeyboardFocus::takeKeyboardFocus(WId window) {
    xcb_connection_t* connection = qtConnection();
    if (connection == nullptr) {
        logLine(QStringLiteral("⚠️ Cannot give a window the keyboard: not running on X11"));
        return false;
    }
    const auto target = static_cast<xcb_window_t>(window);
    const std::optional<xcb_window_t> focus = currentFocus(connection);
    if (focus && *focus != target) {
        // None and PointerRoot are not windows to give the focus back to; when the window
        // goes, the focus reverts to the root and the window manager picks one.
        m_previousFocus = *focus > XCB_INPUT_FOCUS_POINTER_ROOT ? *focus : 0;
    }
    if (!setFocus(connection, target)) {
        logLine(
            QStringLiteral("⚠️ Cannot give a window the keyboard: the X server refused (is it shown?)"));
        return false;
    }
    return true;
}

void X11KeyboardFocus::returnKeyboardFocus(WId window) {
    const quint32 previous = m_previousFocus;
    m_previousFocus = 0;
    xcb_connection_t* connection = qtConnection();
    if (previous == 0 || connection == nullptr) {
        return;
    }
    if (currentFocus(connection) != static_cast<xcb_window_t>(window)) {
        return;
    }
    // A window closed meanwhile refuses; the focus then reverts to the root when ours hides.
    setFocus(connection, previous);
}

void X11KeyboardFocus::forgetPreviousFocus() {
    m_previousFocus = 0;
}

} // namespace mirelo
