/*
 * Builds a CompanionManager whose parts are all fakes, inside a temporary folder that holds its
 * own user-defaults file, with a scoped virtual clock. Each factory lambda in dependencies() keeps
 * a raw pointer to the fake it creates before the manager takes ownership of it. Tests can then
 * drive and inspect that fake after the manager is built. Identity and permission fakes are
 * members that are passed by address, so the fixture must outlive every manager it makes.
 */
#pragma once

// Builds a CompanionManager from fakes, with a fresh user-defaults file and virtual time.

#include "Companion/CompanionManager.h"
#include "CoreFakes.h"
#include "Support/UserDefaults.h"
#include "Support/VirtualClock.h"

#include <QTemporaryDir>

namespace mirelo::testing {

class CompanionFixture {
public:
    // m_defaults is built from a path inside m_folder. This works only because m_folder is
    // declared before m_defaults and is therefore constructed first.
    CompanionFixture()
        : m_defaults(m_folder.filePath(QStringLiteral("defaults.conf"))) {}

    UserDefaults& defaults() { return m_defaults.defaults(); }
    VirtualClock& clock() { return m_time.clock(); }

    CompanionManagerDependencies
    dependencies(const QString& backendBaseURL = QStringLiteral("http://127.0.0.1:9")) {
        CompanionManagerDependencies deps;
        // Each factory captures this and stores fake.get() before returning the unique_ptr. The
        // stored pointer stays valid only while the manager that received the fake is alive.
        deps.makeDictationManager = [this] {
            auto fake = std::make_unique<FakeDictation>();
            dictation = fake.get();
            return fake;
        };
        deps.makeShortcutMonitor = [this] {
            auto fake = std::make_unique<FakeShortcutMonitor>();
            monitor = fake.get();
            return fake;
        };
        deps.makeOverlayWindowManager = [this] {
            auto fake = std::make_unique<FakeOverlay>();
            overlay = fake.get();
            return fake;
        };
        // The panel factory also keeps the manager's submit callback, so a test can call
        // submitTypedText to act as a typed question.
        deps.makeTextInputPanelManager = [this](std::function<void(const QString&)> onSubmit) {
            auto fake = std::make_unique<FakeTextInputPanel>();
            textPanel = fake.get();
            submitTypedText = std::move(onSubmit);
            return fake;
        };
        // The proxy URL that the manager hands to its speech client is recorded in ttsProxyURL so
        // tests can check it.
        deps.makeTextToSpeechClient = [this](const QString& proxyURL) {
            auto fake = std::make_unique<FakeTextToSpeech>();
            tts = fake.get();
            ttsProxyURL = proxyURL;
            return fake;
        };
        // Screen capture completes at once with an empty list, so turns run with no screenshots.
        deps.captureAllScreens = []() -> Task<QList<CompanionScreenCapture>> {
            co_return QList<CompanionScreenCapture>();
        };
        // These are addresses of fixture members, not copies. The manager reads the fixture's live
        // state, so a test can change permissions or identity after the manager exists.
        deps.identityClient = &identity;
        deps.permissionChecks = &permissions;
        deps.backendBaseURL = backendBaseURL;
        return deps;
    }

    std::unique_ptr<CompanionManager>
    makeManager(const QString& backendBaseURL = QStringLiteral("http://127.0.0.1:9")) {
        return std::make_unique<CompanionManager>(dependencies(backendBaseURL));
    }

    // Onboarded, every permission granted, a remembered user.
    void setUpFully() {
        // These defaults, together with grantAll() and a stored user, make a manager start as
        // onboarded, permitted and signed in.
        defaults().set(DefaultsKey::hasCompletedOnboarding, true);
        defaults().set(DefaultsKey::hasScreenContentPermission, true);
        permissions.grantAll();
        identity.user =
            IdentityUser{QStringLiteral("uid-1"), QStringLiteral("Ada"), QStringLiteral("ada@example.com")};
    }

    RecordingAnalyticsClient analytics;
    FakePermissionChecks permissions;
    FakeIdentityClient identity;
    // Each of these stays null until the manager calls the matching factory. After that it points
    // at the fake that the manager owns.
    FakeDictation* dictation = nullptr;
    FakeShortcutMonitor* monitor = nullptr;
    FakeOverlay* overlay = nullptr;
    FakeTextInputPanel* textPanel = nullptr;
    FakeTextToSpeech* tts = nullptr;
    QString ttsProxyURL;
    std::function<void(const QString&)> submitTypedText;

private:
    // Members are destroyed in reverse order, so the defaults scope ends before the temporary
    // folder holding its file is removed.
    QTemporaryDir m_folder;
    ScopedUserDefaults m_defaults;
    ScopedVirtualClock m_time;
};

} // namespace mirelo::testing
