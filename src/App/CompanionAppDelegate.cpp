/*
 * Runs the program's launch and shutdown around the CompanionManager it owns. Launch makes the
 * tray's panel manager first, then configures the identity client and analytics, records the open
 * event and starts the manager. It then shows the panel after a delay unless onboarding,
 * permissions and sign-in are all in place, and registers as a login item. Termination stops the
 * manager once, URLs go to the Google sign-in client until one takes them, and a second launch
 * opens the panel when there is no tray icon to click.
 */
#include "App/CompanionAppDelegate.h"

#include "Companion/UsageEvents.h"
#include "Panel/MenuBarPanelManager.h"
#include "Platform/GoogleSignInClient.h"
#include "Platform/IdentityClient.h"
#include "Platform/LoginItemService.h"
#include "Platform/StatusItem.h"
#include "Support/Log.h"
#include "Support/UserDefaults.h"

namespace mirelo {

CompanionAppDelegate::CompanionAppDelegate(CompanionManagerDependencies dependencies, AppPlatform platform,
                                           QObject* parent)
    : QObject(parent)
    , m_platform(platform)
    , m_companionManager(std::make_unique<CompanionManager>(std::move(dependencies))) {}

// Members are destroyed in reverse declaration order, and m_companionManager is declared after
// m_menuBarPanelManager, so left alone the manager would go first; the reset turns that round.
CompanionAppDelegate::~CompanionAppDelegate() {
    // The panel observes the manager, so it goes first.
    m_menuBarPanelManager.reset();
}

void CompanionAppDelegate::applicationDidFinishLaunching() {
    logLine(QStringLiteral("🎯 Mirelo: Starting..."));
    logLine(QStringLiteral("🎯 Mirelo: Version ") + appVersionString());
    // The tray icon first: configuring the identity client waits for the keyring, and the
    // icon needs neither it nor analytics. The icon is all the user sees before start().
    m_menuBarPanelManager =
        std::make_unique<MenuBarPanelManager>(*m_companionManager, m_platform.menuBarPanel);
    m_platform.identityClient->configure();
    m_platform.analyticsClient->setup(m_platform.analyticsConfiguration);
    trackAppOpened();
    m_companionManager->start();

    // All three must hold. Onboarding done and permissions granted but signed out still counts as
    // not set up, and the panel is shown.
    const bool fullySetUp = UserDefaults::standard().boolean(DefaultsKey::hasCompletedOnboarding) &&
                            m_companionManager->allPermissionsGranted() &&
                            m_companionManager->isFirebaseSignedIn();
    if (!fullySetUp && m_menuBarPanelManager) {
        m_menuBarPanelManager->showPanelAfterLaunchDelay();
    }
    registerAsLoginItem();
}

void CompanionAppDelegate::applicationWillTerminate() {
    // Repeat calls end here, so stop() runs exactly once whichever path asks first.
    if (m_hasTerminated) {
        return;
    }
    m_hasTerminated = true;
    m_companionManager->stop();
}

void CompanionAppDelegate::openURLs(const QList<QUrl>& urls) {
    for (const auto& url : urls) {
        // handleURL returns true when it took the URL. The URLs after it are not offered.
        if (m_platform.googleSignInClient->handleURL(url)) {
            return;
        }
    }
}

void CompanionAppDelegate::applicationLaunchedAgain() {
    // With a working tray icon the user can click it, so the panel is only forced open when the
    // icon is not available.
    if (m_menuBarPanelManager && !m_platform.menuBarPanel.statusItem->isAvailable()) {
        m_menuBarPanelManager->showPanel();
    }
}

void CompanionAppDelegate::registerAsLoginItem() {
    auto& service = *m_platform.loginItemService;
    // A start at login the user switched off stays off.
    const auto status = service.status();
    // Enabled needs no new registration. Any other status than these two attempts one.
    if (status == LoginItemStatus::enabled || status == LoginItemStatus::disabledByUser) {
        return;
    }
    // A failure is logged and launch carries on; the next launch tries again, since the status
    // will still not be enabled.
    if (const auto error = service.registerLoginItem()) {
        logLine(QStringLiteral("⚠️ Mirelo: Failed to register as login item: ") +
                error->localizedDescription());
        return;
    }
    logLine(QStringLiteral("🎯 Mirelo: Registered as login item"));
}

} // namespace mirelo
