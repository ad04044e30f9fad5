#pragma once

// The panel's services as fakes, with the core beside them either as a fake of what the
// panel sees (for the panel's own decisions) or as a CompanionManager built from fakes and
// started in the state a test names (for the road through the real core); and where the
// panel tests leave their screenshots.

#include "CompanionFixture.h"
#include "FakeCompanionPanelState.h"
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

// The services the panel reaches besides the core.
struct PanelServiceFakes {
    CompanionPanelServices services() {
        return {&fixture.permissions,
                &permissionRequests,
                &microphone,
                &workspace,
                QStringLiteral("/opt/mirelo/mirelo"),
                &fixture.notifications};
    }

    CompanionFixture fixture;
    FakePermissionRequests permissionRequests;
    FakeMicrophoneAuthorization microphone;
    FakeWorkspace workspace;
};

// The panel over a fake core, in the state a test names; the onboarding flag is the stored
// default the panel reads itself.
class FakeCorePanelHarness : public PanelServiceFakes {
public:
    explicit FakeCorePanelHarness(PanelState state = {}) {
        fixture.defaults().set(DefaultsKey::hasCompletedOnboarding, state.onboarded);
        if (state.granted) {
            core.grantAll();
        }
        if (state.signedIn) {
            core.setSignedIn(QStringLiteral("Ada Lovelace"));
        }
        core.setOverlayVisible(state.onboarded && state.granted && state.signedIn && state.cursorEnabled);
        if (!state.storedModel.isEmpty()) {
            core.setSelectedModel(state.storedModel);
            core.calls.clear();
        }
    }
    ~FakeCorePanelHarness() { view.reset(); }

    CompanionPanelView& makeView() {
        view = std::make_unique<CompanionPanelView>(core, services());
        return *view;
    }

    FakeCompanionPanelState core;
    std::unique_ptr<CompanionPanelView> view;
};

// The panel over a real core built from fakes and started.
class PanelHarness : public PanelServiceFakes {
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
    FakeScreenCaptureService capture;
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
