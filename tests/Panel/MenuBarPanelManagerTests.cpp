// The tray icon and the panel under it on Qt's offscreen platform: toggling, placement,
// the dismiss notification, the click-outside rule in virtual time, and the profile fetch
// at every opening.

#include "FakeScreenLayout.h"
#include "Panel/MenuBarPanelManager.h"
#include "PanelTestSupport.h"
#include "Platform/GlobalCoordinates.h"
#include "Support/NotificationCenter.h"
#include "Voice/FakeGlobalInputMonitor.h"

#include <QAbstractButton>
#include <QApplication>
#include <QSignalSpy>
#include <QTest>

using namespace mirelo;
using namespace mirelo::testing;

Q_DECLARE_METATYPE(mirelo::testing::PanelState)

namespace {

// The fake tray's icon: 24 points square near the right end of a 24-point bar at the top
// of a 1920 x 1080 screen (y upward).
const QRectF kIconFrame(1800, 1080 - 24, 24, 24);

struct PanelManagerHarness : PanelHarness {
    explicit PanelManagerHarness(PanelState state = {})
        : PanelHarness(state) {
        screens.screenList = {ScreenDescription{1, QRectF(0, 0, 1920, 1080), QRectF(0, 0, 1920, 1056)},
                              ScreenDescription{2, QRectF(1920, 0, 1280, 1024), QRectF(1920, 0, 1280, 1000)}};
        statusItem.frame = kIconFrame;
        // Away from any panel, on the first screen.
        screens.pointer = QPointF(100, 100);
    }
    ~PanelManagerHarness() { panelManager.reset(); }

    MenuBarPanelManager& make() {
        MenuBarPanelDependencies dependencies;
        dependencies.statusItem = &statusItem;
        dependencies.screenLayout = &screens;
        dependencies.makeClickOutsideMonitor = [record = monitor] {
            return std::make_unique<FakeGlobalInputMonitor>(record);
        };
        dependencies.isApplicationActive = [this] {
            return applicationActive;
        };
        dependencies.panelServices = services();
        panelManager = std::make_unique<MenuBarPanelManager>(*manager, dependencies);
        return *panelManager;
    }
    int profileRequests() const { return int(backend.requests("GET", "/assistant-profiles").size()); }
    void waitForProfileRequests(int count) { QTRY_COMPARE_WITH_TIMEOUT(profileRequests(), count, 10000); }

    FakeStatusItem statusItem;
    FakeScreenLayout screens;
    std::shared_ptr<FakeGlobalInputMonitor::Record> monitor =
        std::make_shared<FakeGlobalInputMonitor::Record>();
    bool applicationActive = false;
    std::unique_ptr<MenuBarPanelManager> panelManager;
};

void clickAnywhere(FakeGlobalInputMonitor::Record& record) {
    QVERIFY(
        FakeGlobalInputMonitor::send(record, {GlobalInputEventType::leftMouseDown, GlobalKeyCode::other, 0}));
}

} // namespace

class MenuBarPanelManagerTests : public QObject {
    Q_OBJECT

private slots:
    void theStatusItemShowsTheIconAndNoPanelYet() {
        PanelManagerHarness harness;
        auto& panels = harness.make();
        QCOMPARE(harness.statusItem.showCount, 1);
        QVERIFY(harness.statusItem.icon.isMask());
        QCOMPARE(harness.statusItem.toolTip, QStringLiteral("Mirelo"));
        QVERIFY(panels.panel() == nullptr);
        QVERIFY(!panels.isPanelVisible());
    }

    void aClickOnTheIconOpensThePanelCentredBelowItAndASecondClosesIt() {
        PanelManagerHarness harness;
        auto& panels = harness.make();
        harness.statusItem.click();
        QVERIFY(panels.isPanelVisible());
        const QRectF frame = panels.panelFrame();
        QCOMPARE(frame.width(), 320.0);
        QCOMPARE(frame.center().x(), kIconFrame.center().x());
        // Its top edge 4 points below the icon's bottom edge (y upward).
        QCOMPARE(frame.y() + frame.height(), kIconFrame.y() - 4);
        QCOMPARE(frame.height(), double(panels.panel()->content()->fittingHeight()));
        // The window is the content plus room for its shadow.
        const QRect content = topLeftRectFromGlobal(frame, primaryScreenHeight()).toAlignedRect();
        QCOMPARE(panels.panel()->geometry(), content.marginsAdded(KeyablePanel::kShadowMargins));
        QVERIFY(panels.panel()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(panels.panel()->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(panels.panel()->testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(harness.monitor->isOpen && harness.monitor->isAttached);

        harness.statusItem.click();
        QVERIFY(!panels.isPanelVisible());
        QVERIFY(!harness.monitor->isOpen);
        // Kept for the next opening.
        auto* panel = panels.panel();
        harness.statusItem.click();
        QCOMPARE(panels.panel(), panel);
    }

    void withoutTheIconsPlaceThePanelOpensAtTheTopRightOfThePointersWorkArea_data() {
        QTest::addColumn<QPointF>("pointer");
        QTest::addColumn<QRectF>("workArea");
        QTest::newRow("first screen") << QPointF(100, 100) << QRectF(0, 0, 1920, 1056);
        QTest::newRow("second screen") << QPointF(2000, 500) << QRectF(1920, 0, 1280, 1000);
    }
    void withoutTheIconsPlaceThePanelOpensAtTheTopRightOfThePointersWorkArea() {
        QFETCH(QPointF, pointer);
        QFETCH(QRectF, workArea);
        PanelManagerHarness harness;
        harness.statusItem.frame.reset();
        harness.screens.pointer = pointer;
        auto& panels = harness.make();
        panels.showPanel();
        const QRectF frame = panels.panelFrame();
        QCOMPARE(frame.x() + frame.width(), workArea.x() + workArea.width() - 4);
        QCOMPARE(frame.y() + frame.height(), workArea.y() + workArea.height() - 4);
    }

    void theDismissNotificationClosesAnOpenPanelOnly() {
        PanelManagerHarness harness;
        auto& panels = harness.make();
        QSignalSpy visibility(&panels, &MenuBarPanelManager::panelVisibilityChanged);
        NotificationCenter::defaultCenter().post(kDismissPanelNotification);
        QCOMPARE(visibility.count(), 0);
        panels.showPanel();
        NotificationCenter::defaultCenter().post(kDismissPanelNotification);
        QVERIFY(!panels.isPanelVisible());
        QCOMPARE(visibility.count(), 2);
        QVERIFY(!harness.monitor->isOpen);
    }

    void theCloseButtonClosesThePanel() {
        PanelManagerHarness harness;
        auto& panels = harness.make();
        panels.showPanel();
        QTest::mouseClick(panels.panel()->findChild<QAbstractButton*>(QStringLiteral("closeButton")),
                          Qt::LeftButton);
        QVERIFY(!panels.isPanelVisible());
    }

    void aClickOutsideClosesThePanel300MillisecondsLaterUnderTheRule_data() {
        QTest::addColumn<bool>("granted");
        QTest::addColumn<bool>("applicationActive");
        QTest::addColumn<bool>("pointerOnPanel");
        QTest::addColumn<bool>("closes");
        QTest::newRow("all granted") << true << false << false << true;
        QTest::newRow("missing, another program active") << false << false << false << false;
        QTest::newRow("missing, this program active") << false << true << false << true;
        QTest::newRow("on the panel itself") << true << true << true << false;
    }
    void aClickOutsideClosesThePanel300MillisecondsLaterUnderTheRule() {
        QFETCH(bool, granted);
        QFETCH(bool, applicationActive);
        QFETCH(bool, pointerOnPanel);
        QFETCH(bool, closes);
        PanelManagerHarness harness({false, granted, false});
        harness.applicationActive = applicationActive;
        auto& panels = harness.make();
        panels.showPanel();
        if (pointerOnPanel) {
            harness.screens.pointer = panels.panelFrame().center();
        }
        clickAnywhere(*harness.monitor);
        harness.fixture.clock().advance(0.29);
        QVERIFY(panels.isPanelVisible());
        harness.fixture.clock().advance(0.01);
        QCOMPARE(panels.isPanelVisible(), !closes);
    }

    void aPanelClosedBeforeTheDelayStaysClosedAndReopensNormally() {
        PanelManagerHarness harness({false, true, false});
        auto& panels = harness.make();
        panels.showPanel();
        clickAnywhere(*harness.monitor);
        panels.hidePanel();
        QSignalSpy visibility(&panels, &MenuBarPanelManager::panelVisibilityChanged);
        harness.fixture.clock().advance(0.3);
        QCOMPARE(visibility.count(), 0);
        panels.showPanel();
        harness.fixture.clock().advance(1);
        QVERIFY(panels.isPanelVisible());
    }

    void eachOpeningKeepsOneMonitorAndFetchesTheProfilesAgain() {
        PanelManagerHarness harness;
        harness.waitForProfileRequests(1); // the core's own fetch at start
        auto& panels = harness.make();
        panels.showPanel();
        panels.showPanel();
        QCOMPARE(harness.monitor->openCount, 2);
        QCOMPARE(harness.monitor->closeCount, 1);
        QVERIFY(harness.monitor->isOpen);
        harness.waitForProfileRequests(3);
    }

    void aRefusedMonitorLeavesThePanelOpenWithoutClickOutside() {
        PanelManagerHarness harness({false, true, false});
        harness.monitor->refuseOpen = true;
        auto& panels = harness.make();
        panels.showPanel();
        QVERIFY(panels.isPanelVisible());
        QVERIFY(!panels.hasClickOutsideMonitor());
    }

    void theLaunchDelayOpensThePanelAfter300Milliseconds() {
        PanelManagerHarness harness;
        auto& panels = harness.make();
        panels.showPanelAfterLaunchDelay();
        harness.fixture.clock().advance(0.29);
        QVERIFY(!panels.isPanelVisible());
        harness.fixture.clock().advance(0.01);
        QVERIFY(panels.isPanelVisible());
    }

    void thePanelGrowsDownwardWhenItsContentGrowsWhileOpen() {
        PanelManagerHarness harness({false, true, false});
        auto& panels = harness.make();
        panels.showPanel();
        const QRectF before = panels.panelFrame();
        // Signing in swaps the tall form for the short Start button.
        harness.fixture.identity.signIn(
            IdentityUser{QStringLiteral("uid-1"), QStringLiteral("Ada"), QStringLiteral("ada@example.com")});
        QTRY_VERIFY(harness.manager->isFirebaseSignedIn());
        const QRectF after = panels.panelFrame();
        QVERIFY2(after.height() < before.height(),
                 qPrintable(QStringLiteral("%1 -> %2").arg(before.height()).arg(after.height())));
        QCOMPARE(after.y() + after.height(), before.y() + before.height());
        QCOMPARE(after.height(), double(panels.panel()->content()->fittingHeight()));
    }

    void theFirstShowingHasTheHeightOfTheLaidOutContent_data() {
        QTest::addColumn<PanelState>("state");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("screenRecordingOnly");
        QTest::addColumn<QStringList>("profiles");
        QTest::newRow("first launch") << PanelState() << QString() << false << QStringList();
        QTest::newRow("screen recording granted, the others missing")
            << PanelState() << QString() << true << QStringList();
        QTest::newRow("revoked after onboarding")
            << PanelState(true, false, true) << QString() << false << QStringList();
        QTest::newRow("sign-in form")
            << PanelState(false, true, false) << QString() << false << QStringList();
        QTest::newRow("sign-in form with an error")
            << PanelState(true, true, false)
            << QStringLiteral("The supplied auth credential is malformed or has expired.") << false
            << QStringList();
        QTest::newRow("start button") << PanelState(false, true, true) << QString() << false << QStringList();
        QTest::newRow("settings") << PanelState(true, true, true) << QString() << false << QStringList();
        QTest::newRow("settings with profiles")
            << PanelState(true, true, true) << QString() << false << QStringList{QStringLiteral("Blender")};
    }
    void theFirstShowingHasTheHeightOfTheLaidOutContent() {
        QFETCH(PanelState, state);
        QFETCH(QString, error);
        QFETCH(bool, screenRecordingOnly);
        QFETCH(QStringList, profiles);
        PanelManagerHarness harness(state);
        if (screenRecordingOnly) {
            harness.fixture.permissions.screenRecording = true;
            harness.manager->refreshAllPermissions();
        }
        if (!profiles.isEmpty()) {
            harness.offerProfiles(profiles);
        }
        if (!error.isEmpty()) {
            harness.manager->setFirebaseAuthenticationErrorMessage(error);
        }
        auto& panels = harness.make();
        panels.showPanel();
        const QRect shown = panels.panel()->geometry();
        const double shownHeight = panels.panelFrame().height();

        // One layout pass, as the window system's first exposure brings.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        auto* content = panels.panel()->content();
        QCOMPARE(content->height(), int(shownHeight));
        QCOMPARE(content->fittingHeight(), int(shownHeight));
        QCOMPARE(panels.panel()->geometry(), shown);
        // No block is stretched into the height: each has the height it needs.
        for (auto* block : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!block->isVisibleTo(content)) {
                continue;
            }
            const int needed = block->hasHeightForWidth()
                                   ? block->heightForWidth(block->width())
                                   : std::max(block->sizeHint().height(), block->minimumHeight());
            QCOMPARE(block->height(), needed);
        }
    }

    void destroyingTheManagerClosesTheMonitor() {
        PanelManagerHarness harness;
        harness.make().showPanel();
        harness.panelManager.reset();
        QVERIFY(!harness.monitor->isOpen);
        NotificationCenter::defaultCenter().post(kDismissPanelNotification);
        harness.statusItem.click();
    }
};

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    MenuBarPanelManagerTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "MenuBarPanelManagerTests.moc"
