#pragma once

// The application delegate: owns the CompanionManager and the tray's panel manager, runs
// the launch sequence, stops the manager at termination (exactly once) and hands the URLs
// the program is asked to open to the Google sign-in client. Lives on the main thread.

#include "Companion/CompanionManager.h"
#include "Panel/MenuBarPanelManager.h"
#include "Platform/AnalyticsClient.h"
#include "Support/TaskScope.h"

#include <QList>
#include <QObject>
#include <QUrl>
#include <memory>

namespace mirelo {

class Bundle;
class GoogleSignInClient;
class IdentityClient;
class LoginItemService;

// The platform clients the launch sequence configures and uses.
struct AppPlatform {
    IdentityClient* identityClient = nullptr;
    AnalyticsClient* analyticsClient = nullptr;
    AnalyticsConfiguration analyticsConfiguration;
    GoogleSignInClient* googleSignInClient = nullptr;
    LoginItemService* loginItemService = nullptr;
    // The program's bundle: its version goes in the start line and the first event.
    const Bundle* bundle = nullptr;
    MenuBarPanelDependencies menuBarPanel;
};

class CompanionAppDelegate : public QObject {
    Q_OBJECT
public:
    CompanionAppDelegate(CompanionManagerDependencies dependencies, AppPlatform platform,
                         QObject* parent = nullptr);
    ~CompanionAppDelegate() override;

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // Offers the URLs in order to the Google sign-in client until one is handled.
    void openURLs(const QList<QUrl>& urls);
    void registerAsLoginItem();
    // The program was started again while this instance runs. Without a tray to click,
    // that is how the user reaches the panel.
    void applicationLaunchedAgain();

    CompanionManager& companionManager() { return *m_companionManager; }
    MenuBarPanelManager* menuBarPanelManager() { return m_menuBarPanelManager.get(); }

private:
    Task<void> finishLaunching();

    AppPlatform m_platform;
    std::unique_ptr<MenuBarPanelManager> m_menuBarPanelManager;
    std::unique_ptr<CompanionManager> m_companionManager;
    bool m_hasTerminated = false;
    // The launch sequence while it waits for the remembered sign-in; ended at termination.
    TaskSlot m_launch;
};

} // namespace mirelo
