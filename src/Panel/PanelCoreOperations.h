#pragma once

// The core's account operations the panel's buttons call. Each is the
// CompanionManager operation of the same name; the app hands them in. Lives on the main
// thread.

#include "Support/Task.h"

#include <QString>
#include <optional>

class QWidget;

namespace mirelo {

class PanelCoreOperations {
public:
    virtual ~PanelCoreOperations() = default;

    // Never fail: the core publishes progress and the error message itself.
    virtual Task<void> signInWithEmail(QString emailAddress, QString password) = 0;
    virtual Task<void> createAccountWithEmail(QString emailAddress, QString password) = 0;
    virtual Task<void> signInWithGoogleUsingPresentingWindow(QWidget* window) = 0;
    virtual void cancelGoogleSignIn() = 0;
    virtual void setFirebaseAuthenticationErrorMessage(const std::optional<QString>& message) = 0;
    virtual void signOut() = 0;
};

} // namespace mirelo
