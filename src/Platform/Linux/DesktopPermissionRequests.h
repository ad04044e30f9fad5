#pragma once

// PermissionRequests on a Linux desktop. An X11 session grants global input and screen
// capture to every program of the session, and no desktop here has a prompt that grants
// them elsewhere (Wayland), so each request logs one line that says so.
// Lives on the main thread.

#include "Platform/PermissionRequests.h"

namespace mirelo {

class DesktopPermissionRequests final : public PermissionRequests {
public:
    void promptForAccessibilityTrust() override;
    void requestScreenCaptureAccess() override;
};

} // namespace mirelo
