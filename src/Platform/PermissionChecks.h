#pragma once

// Read-only checks of the grants the companion needs; none of them prompts the user.
// Threading: main thread.

#include <QString>

namespace mirelo {

enum class AuthorizationStatus { notDetermined, restricted, denied, authorized };

class PermissionChecks {
public:
    virtual ~PermissionChecks() = default;
    // Global keyboard events can be observed (the push-to-talk shortcut).
    virtual bool isAccessibilityTrusted() = 0;
    // Screens can be captured.
    virtual bool hasScreenCaptureAccess() = 0;
    virtual AuthorizationStatus microphoneAuthorizationStatus() = 0;
    // Why no grant can make the shortcut and screen capture work on this desktop, for the
    // user to read (a Wayland session, say); empty where a grant can.
    virtual QString unavailableExplanation() = 0;
};

} // namespace mirelo
