#pragma once

// A CompanionManager built from fakes, started in the state a test names, with the panel's
// own fakes beside it; and where the panel tests leave their screenshots.

#include "CompanionFixture.h"
#include "FakeScreenCaptureService.h"
#include "Panel/CompanionPanelView.h"
#include "PanelFakes.h"
#include "Voice/FakeMicrophoneAuthorization.h"
#include "fakes/FakeBackend.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QWidget>

namespace mirelo::testing {

struct PanelState {
    PanelState(bool onboarded = false, bool granted = false, bool signedIn = false, bool cursorEnabled = true)
        : onboarded(onboarded)
        , granted(granted)
        , signedIn(signedIn)
        , cursorEnabled(cursorEnabled) {}
    bool onboarded = false;
    bool granted = false;
    bool signedIn = false;
    bool cursorEnabled = true;
    QString storedModel;
};

class PanelHarness {
public:
    explicit PanelHarness(PanelState state = {}) {
        backend.listen();
        backend.route("GET", "/assistant-profiles",
                      fakes::FakeResponse::json(200, {{"profiles", QJsonArray()}}));
        fixture.defaults().set(DefaultsKey::hasCompletedOnboarding, state.onboarded);
        fixture.defaults().set(DefaultsKey::isBrisolCursorEnabled, state.cursorEnabled);
        if (!state.storedModel.isEmpty()) {
            fixture.defaults().set(DefaultsKey::selectedClaudeModel, state.storedModel);
        }
        if (state.granted) {
            fixture.permissions.grantAll();
            fixture.defaults().set(DefaultsKey::hasScreenContentPermission, true);
        }
        if (state.signedIn) {
            fixture.identity.user = IdentityUser{QStringLiteral("uid-1"), QStringLiteral("Ada Lovelace"),
                                                 QStringLiteral("ada@example.com")};
        }
        auto dependencies = fixture.dependencies(backend.baseURL());
        dependencies.screenCaptureService = &capture;
        capture.content.displays = {CapturableDisplay{7, QRectF(0, 0, 1920, 1080), 1920, 1080},
                                    CapturableDisplay{8, QRectF(1920, 0, 1280, 1024), 1280, 1024}};
        manager = std::make_unique<CompanionManager>(std::move(dependencies));
        manager->start();
    }
    ~PanelHarness() {
        view.reset();
        manager->stop();
    }

    CompanionPanelServices services() {
        return {&core,
                &fixture.permissions,
                &permissionRequests,
                &microphone,
                &workspace,
                QStringLiteral("/opt/mirelo/mirelo"),
                &fixture.notifications};
    }
    CompanionPanelView& makeView() {
        view = std::make_unique<CompanionPanelView>(*manager, services());
        return *view;
    }
    // Serves `titles` as the profiles at the next fetch, and fetches them.
    void offerProfiles(const QStringList& titles) {
        QJsonArray profiles;
        for (const auto& title : titles) {
            profiles.append(QJsonObject{{"id", title.toLower()}, {"title", title}, {"system_prompt", "p"}});
        }
        backend.route("GET", "/assistant-profiles", fakes::FakeResponse::json(200, {{"profiles", profiles}}));
        auto fetch = manager->fetchAssistantProfiles();
        while (!fetch.isFinished()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
    }

    fakes::FakeBackend backend;
    CompanionFixture fixture;
    FakeScreenCaptureService capture;
    FakePanelCoreOperations core;
    FakePermissionRequests permissionRequests;
    FakeMicrophoneAuthorization microphone;
    FakeWorkspace workspace;
    std::unique_ptr<CompanionManager> manager;
    std::unique_ptr<CompanionPanelView> view;
};

// Screenshots go under the build folder, for people to look at; nothing compares them.
inline void saveScreenshot(CompanionPanelView& view, const QString& name) {
    view.resize(CompanionPanelView::kWidth, view.fittingHeight());
    const QString folder = QStringLiteral(MIRELO_ARTEFACT_DIR);
    QDir().mkpath(folder);
    view.grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

} // namespace mirelo::testing
