#pragma once

// The panel's account buttons, answered by the companion manager's own operations.
// Threading: main thread. The manager is handed in once the delegate has made it and must
// outlive this object's use.

#include "Companion/CompanionManager.h"
#include "Panel/PanelCoreOperations.h"

#include <QWidget>

namespace mirelo {

class CompanionAccountOperations final : public PanelCoreOperations {
public:
    void setCompanionManager(CompanionManager& manager) { m_manager = &manager; }

    Task<void> signInWithEmail(QString emailAddress, QString password) override {
        return m_manager->signInWithEmail(std::move(emailAddress), std::move(password));
    }
    Task<void> createAccountWithEmail(QString emailAddress, QString password) override {
        return m_manager->createAccountWithEmail(std::move(emailAddress), std::move(password));
    }
    Task<void> signInWithGoogleUsingPresentingWindow(QWidget* window) override {
        return m_manager->signInWithGoogleUsingPresentingWindow(window != nullptr ? window->windowHandle()
                                                                                  : nullptr);
    }
    void cancelGoogleSignIn() override { m_manager->cancelGoogleSignIn(); }
    void setFirebaseAuthenticationErrorMessage(const std::optional<QString>& message) override {
        m_manager->setFirebaseAuthenticationErrorMessage(message);
    }
    void signOut() override { m_manager->signOut(); }

private:
    CompanionManager* m_manager = nullptr;
};

} // namespace mirelo
