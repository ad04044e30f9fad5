#pragma once

// The grants on an X11 desktop: global keyboard events are observable when the session is
// X11 with XInput 2.2; screens are capturable when the session is X11. Anywhere else
// (Wayland, no display) both are refused and the reason is logged once. The microphone
// status comes from the sound side, handed in by the app. Lives on the main thread.

#include "Platform/PermissionChecks.h"

#include <functional>
#include <optional>

namespace mirelo {

class X11PermissionChecks final : public PermissionChecks {
public:
    explicit X11PermissionChecks(std::function<AuthorizationStatus()> microphoneStatus);

    bool isAccessibilityTrusted() override;
    bool hasScreenCaptureAccess() override;
    AuthorizationStatus microphoneAuthorizationStatus() override;

private:
    bool isX11Session();

    std::function<AuthorizationStatus()> m_microphoneStatus;
    std::optional<bool> m_isX11Session;
    std::optional<bool> m_hasXInput2;
};

} // namespace mirelo
