/*
 * Answers the permission checks by asking an X server. The first check of any kind decides, once
 * per object, whether the session is X11 (never when Wayland is detected) and which connection to
 * use: Qt's own when no display name was given, else one opened here and closed by the destructor.
 * Whether XInput 2.2 is present and which capture extension is missing are then asked once and
 * cached. Every check goes through connection() first, so the missing session is logged before
 * anything else.
 */
#include "Platform/Linux/X11PermissionChecks.h"

#include "Platform/Linux/X11CaptureRequirements.h"
#include "Support/Log.h"

#include <QGuiApplication>
#include <cstdlib>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace mirelo {

X11PermissionChecks::X11PermissionChecks(std::function<AuthorizationStatus()> microphoneStatus,
                                         QByteArray displayName)
    : m_microphoneStatus(std::move(microphoneStatus))
    , m_displayName(std::move(displayName)) {}

X11PermissionChecks::~X11PermissionChecks() {
    if (m_ownConnection != nullptr) {
        xcb_disconnect(m_ownConnection);
    }
}

xcb_connection_t* X11PermissionChecks::connection() {
    if (!m_isX11Session) {
        xcb_connection_t* connection = nullptr;
        QString where;
        // Wayland is judged before any connection is tried, so a Wayland session is never
        // connected to, even with a display name.
        m_isWaylandSession = qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland") ||
                             !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
        if (m_isWaylandSession) {
            where = QStringLiteral("session: wayland");
        } else if (m_displayName.isEmpty()) {
            const auto* native =
                qApp != nullptr ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
            connection = native != nullptr ? native->connection() : nullptr;
            where = QStringLiteral("platform: %1").arg(QGuiApplication::platformName());
        } else {
            // A failed connection is kept so the destructor frees it; the session then counts as
            // not X11, so it is never returned.
            m_ownConnection = xcb_connect(m_displayName.constData(), nullptr);
            if (xcb_connection_has_error(m_ownConnection) == 0) {
                connection = m_ownConnection;
            }
            where = QStringLiteral("display: %1").arg(QString::fromLocal8Bit(m_displayName));
        }
        m_isX11Session = connection != nullptr;
        if (!*m_isX11Session) {
            logLine(QStringLiteral("🔑 Not an X11 session (%1); the global shortcut and screen capture are "
                                   "unavailable")
                        .arg(where));
        }
    }
    if (!*m_isX11Session) {
        return nullptr;
    }
    if (m_ownConnection != nullptr) {
        return m_ownConnection;
    }
    // Reached only after the first call found Qt's connection.
    return qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

bool X11PermissionChecks::isAccessibilityTrusted() {
    xcb_connection_t* server = connection();
    if (server == nullptr) {
        return false;
    }
    if (!m_hasXInput2) {
        auto* reply =
            xcb_input_xi_query_version_reply(server, xcb_input_xi_query_version(server, 2, 2), nullptr);
        // The server answers with the version it supports, so 2.1 or lower fails here, as does a
        // missing reply.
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
    xcb_connection_t* server = connection();
    if (server == nullptr) {
        return false;
    }
    if (!m_captureProblem) {
        // No value means every extension is present; the empty string then records that, so the
        // check runs only once.
        m_captureProblem = missingCaptureExtension(server).value_or(QString());
        if (!m_captureProblem->isEmpty()) {
            logLine(QStringLiteral("🔑 %1; screen capture is unavailable").arg(*m_captureProblem));
        }
    }
    return m_captureProblem->isEmpty();
}

QString X11PermissionChecks::unavailableExplanation() {
    if (connection() != nullptr) {
        return {};
    }
    // The Wayland flag was set by the connection() call just made.
    return m_isWaylandSession ? QStringLiteral("Needs an X11 session, not Wayland")
                              : QStringLiteral("Needs an X11 session");
}

AuthorizationStatus X11PermissionChecks::microphoneAuthorizationStatus() {
    // Without a callback the status stays notDetermined.
    return m_microphoneStatus ? m_microphoneStatus() : AuthorizationStatus::notDetermined;
}

} // namespace mirelo
