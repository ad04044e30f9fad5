#pragma once

// The requests that ask the user for a grant where the desktop has a way to ask. Their
// answers are not reported here: the permission poll notices a grant. Lives on the main
// thread.

namespace mirelo {

class PermissionRequests {
public:
    virtual ~PermissionRequests() = default;

    // Asks the desktop to let this program observe global keyboard events.
    virtual void promptForAccessibilityTrust() = 0;
    // Asks the desktop to let this program capture the screens.
    virtual void requestScreenCaptureAccess() = 0;
};

} // namespace mirelo
