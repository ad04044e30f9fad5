#pragma once

// Read-only checks of the grants the companion needs; none of them prompts the user.
// Threading: main thread.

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
};

} // namespace mirelo
