/*
 * Each request only logs why it cannot be granted here; nothing is asked of the user and no state
 * is kept.
 */
#include "Platform/Linux/DesktopPermissionRequests.h"

#include "Support/Log.h"

namespace mirelo {

void DesktopPermissionRequests::promptForAccessibilityTrust() {
    logLine(QStringLiteral("🔑 This desktop has no prompt for global keyboard access: Mirelo needs an X11 "
                           "session with the XInput extension"));
}

void DesktopPermissionRequests::requestScreenCaptureAccess() {
    logLine(QStringLiteral("🔑 This desktop has no prompt for screen capture: Mirelo needs an X11 session"));
}

} // namespace mirelo
