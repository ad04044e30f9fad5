#pragma once

// Stand-ins the app uses for subsystems whose Linux side has not landed yet. Each one is
// inert and says so; none pretends to work.

#include "Panel/PanelCoreOperations.h"
#include "Platform/GoogleSignInClient.h"
#include "Platform/IdentityClient.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"

namespace mirelo {

// No account service yet: nobody is signed in.
class NoAccountIdentityClient final : public IdentityClient {
public:
    void configure() override {}
    std::optional<IdentityUser> currentUser() const override { return std::nullopt; }
    ListenerHandle addAuthStateListener(AuthStateListener) override { return 1; }
    void removeAuthStateListener(ListenerHandle) override {}
    Task<QString> idToken() override {
        throw PlatformError(QStringLiteral("MireloFirebaseAuth"), 17011,
                            QStringLiteral("No user is signed in."));
        co_return QString();
    }
};

// No browser sign-in yet, so no URL is one of its redirects.
class NoGoogleSignInClient final : public GoogleSignInClient {
public:
    bool handleURL(const QUrl&) override { return false; }
};

// No account service yet: the panel's sign-in buttons say so in the log.
class PendingPanelCoreOperations final : public PanelCoreOperations {
public:
    Task<void> signInWithEmail(QString, QString) override {
        unavailable();
        co_return;
    }
    Task<void> createAccountWithEmail(QString, QString) override {
        unavailable();
        co_return;
    }
    Task<void> signInWithGoogleUsingPresentingWindow(QWidget*) override {
        unavailable();
        co_return;
    }
    void setFirebaseAuthenticationErrorMessage(const std::optional<QString>&) override {}
    void signOut() override {}

private:
    static void unavailable() {
        logLine(QStringLiteral("⚠️ Accounts are not available in this build yet"));
    }
};

} // namespace mirelo
