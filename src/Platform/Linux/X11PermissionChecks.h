#pragma once

// The grants on an X11 desktop: global keyboard events are observable when the session is
// X11 with XInput 2.2; screens are capturable when the session is X11 and its server has
// the Composite and RENDER extensions capture needs. Anywhere else (no display, a server
// without them, or a Wayland session, XDG_SESSION_TYPE=wayland or WAYLAND_DISPLAY set, where
// an X server for X11 programs sees only their windows and only their keys) the grant is
// missing and the reason is logged once. The
// microphone status comes from the sound side, handed in by the app. Lives on the main
// thread.

#include "Platform/PermissionChecks.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

struct xcb_connection_t;

namespace mirelo {

class X11PermissionChecks final : public PermissionChecks {
public:
    // With an empty `displayName` the checks ask the server Qt runs on; otherwise they ask
    // the named display over a connection of their own.
    explicit X11PermissionChecks(std::function<AuthorizationStatus()> microphoneStatus,
                                 QByteArray displayName = {});
    ~X11PermissionChecks() override;

    bool isAccessibilityTrusted() override;
    bool hasScreenCaptureAccess() override;
    AuthorizationStatus microphoneAuthorizationStatus() override;
    QString unavailableExplanation() override;

private:
    // The server's connection; null outside an X11 session (logged once).
    xcb_connection_t* connection();

    std::function<AuthorizationStatus()> m_microphoneStatus;
    QByteArray m_displayName;
    xcb_connection_t* m_ownConnection = nullptr;
    std::optional<bool> m_isX11Session;
    bool m_isWaylandSession = false;
    std::optional<bool> m_hasXInput2;
    // Empty when capture can work.
    std::optional<QString> m_captureProblem;
};

} // namespace mirelo
