#include "Platform/Linux/X11PermissionChecks.h"

#include "Support/Log.h"

#include <QGuiApplication>
#include <cstdlib>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace mirelo {

X11PermissionChecks::X11PermissionChecks(std::function<AuthorizationStatus()> microphoneStatus)
    : m_microphoneStatus(std::move(microphoneStatus)) {}

bool X11PermissionChecks::isX11Session() {
    if (!m_isX11Session) {
        const auto* native =
            qApp != nullptr ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        m_isX11Session = native != nullptr && native->connection() != nullptr;
        if (!*m_isX11Session) {
            logLine(
                QStringLiteral("🔑 Not an X11 session (platform: %1); the global shortcut and screen capture "
                               "are unavailable")
                    .arg(QGuiApplication::platformName()));
        }
    }
    return *m_isX11Session;
}

bool X11PermissionChecks::isAccessibilityTrusted() {
    if (!isX11Session()) {
        return false;
    }
    if (!m_hasXInput2) {
        auto* connection = qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        auto* reply = xcb_input_xi_query_version_reply(connection,
                                                       xcb_input_xi_query_version(connection, 2, 2), nullptr);
        m_hasXInput2 = reply != nullptr &&
                       (reply->major_version > 2 || (reply->major_version == 2 && reply->minor_version >= 2));
        std::free(reply);
        if (!*m_hasXInput2) {
            logLine(QStringLiteral("🔑 The X server lacks XInput 2.2; the global shortcut is unavailable"));
        }
    }
    return *m_hasXInput2;
}

bool X11PermissionChecks::hasScreenCaptureAccess() {
    return isX11Session();
}

AuthorizationStatus X11PermissionChecks::microphoneAuthorizationStatus() {
    return m_microphoneStatus ? m_microphoneStatus() : AuthorizationStatus::notDetermined;
}

} // namespace mirelo
