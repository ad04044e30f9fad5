// The tray icon and the panel under it on Qt's offscreen platform: toggling, placement,
// the dismiss notification, the click-outside rule in virtual time (clicks on the panel's
// menu count as inside), the profile fetch at every opening, an opening asked for before
// the core has started, and the window with and without a compositing manager; over a fake
// of the core as the panel sees it.

#include "FakeScreenLayout.h"
#include "Panel/MenuBarPanelManager.h"
#include "Panel/PanelPalette.h"
#include "Panel/StatusBarIcon.h"
#include "PanelTestSupport.h"
#include "Platform/GlobalCoordinates.h"
#include "Support/NotificationCenter.h"
#include "Voice/FakeGlobalInputMonitor.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

using namespace mirelo;
using namespace mirelo::testing;

Q_DECLARE_METATYPE(mirelo::testing::PanelState)

namespace {

// The fake tray's icon: 24 points square in the middle of a 24-point bar at the top of a
// 1920 x 1080 screen (y upward), away from the screen's edges.
const QRectF kIconFrame(948, 1080 - 24, 24, 24);

struct PanelManagerHarness : FakeCorePanelHarness {
    explicit PanelManagerHarness(PanelState state = {})
        : FakeCorePanelHarness(state) {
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
        dependencies.compositingMonitor = &compositing;
        dependencies.windowInputShape = &inputShape;
        dependencies.windowTaskbarExclusion = &taskbar;
        panelManager = std::make_unique<MenuBarPanelManager>(core, dependencies);
        return *panelManager;
    }
    // The panel's window in Qt's (top-left) space, and its content there.
    QRect window() const { return panelManager->panel()->geometry(); }
    QRect content() const {
        return topLeftRectFromGlobal(panelManager->panelFrame(), primaryScreenHeight()).toAlignedRect();
    }
    int profileRequests() const { return int(core.calls.count(QStringLiteral("fetchAssistantProfiles"))); }

    FakeStatusItem statusItem;
    FakeScreenLayout screens;
    FakeCompositingMonitor compositing;
    FakeWindowInputShape inputShape;
    FakeWindowTaskbarExclusion taskbar;
    std::shared_ptr<FakeGlobalInputMonitor::Record> monitor =
        std::make_shared<FakeGlobalInputMonitor::Record>();
    bool applicationActive = false;
    std::unique_ptr<MenuBarPanelManager> panelManager;
};

void clickAnywhere(FakeGlobalInputMonitor::Record& record, quint64 timestamp = 0) {
    QVERIFY(FakeGlobalInputMonitor::send(
        record, {GlobalInputEventType::leftMouseDown, GlobalKeyCode::other, 0, timestamp}));
}

// A press and release at `position` in `widget` as the window system delivers them, with
// the press's time.
void clickWithTimestamp(QWidget& widget, QPoint position, quint64 timestamp) {
    for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        const auto buttons = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
        QMouseEvent event(type, QPointF(position), widget.mapToGlobal(QPointF(position)), Qt::LeftButton,
                          buttons, Qt::NoModifier);
        event.setTimestamp(type == QEvent::MouseButtonPress ? timestamp : timestamp + 80);
        QApplication::sendEvent(&widget, &event);
    }
}

} // namespace

class MenuBarPanelManagerTests : public QObject {
    Q_OBJECT

private slots:
    void theStatusItemShowsTheIconAndNoPanelYet() {
        PanelManagerHarness harness;
        auto& panels = harness.make();
        QCOMPARE(harness.statusItem.showCount, 1);
        QVERIFY(!harness.statusItem.icon.isNull());
        QCOMPARE(harness.statusItem.toolTip, QStringLiteral("Mirelo"));
        QVERIFY(panels.panel() == nullptr);
        QVERIFY(!panels.isPanelVisible());
    }

    // Trays here do not tint icons: the icon must show as drawn on a dark and a light bar.
    void theIconStandsOutOnDarkAndLightBars_data() {
        QTest::addColumn<QColor>("bar");
        QTest::newRow("dark") << QColor(Qt::black);
        QTest::newRow("light") << QColor(Qt::white);
        QTest::newRow("mid grey") << QColor(0x80, 0x80, 0x80);
    }
    void theIconStandsOutOnDarkAndLightBars() {
        QFETCH(QColor, bar);
        for (const int size : {16, 22, 24}) {
            QImage onBar(size, size, QImage::Format_RGB32);
            onBar.fill(bar);
            QPainter(&onBar).drawImage(0, 0, renderStatusBarIcon(size));
            int standingOut = 0;
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    standingOut += std::abs(qGray(onBar.pixel(x, y)) - qGray(bar.rgb())) >= 100 ? 1 : 0;
                }
            }
            // About a fifth of the square: the dot and the ring, or their outline.
            QVERIFY2(standingOut >= size * size / 5,
                     qPrintable(QStringLiteral("%1 px: %2").arg(size).arg(standingOut)));
        }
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

    // Minimised by the window manager, the panel has no taskbar button to come back from.
    void aClickOnTheIconShowsAMinimisedPanelThatIsKeptOutOfTheTaskbar() {
        PanelManagerHarness harness;
        auto& panels = harness.make();
        harness.statusItem.click();
        auto* panel = panels.panel();
        QCOMPARE(harness.taskbar.excluded, QList<quintptr>{quintptr(panel->winId())});
        panel->showMinimized();
        QVERIFY(!panels.isPanelVisible());
        harness.statusItem.click();
        QVERIFY(panels.isPanelVisible());
        QVERIFY(!panel->isMinimized());
        QCOMPARE(harness.taskbar.excluded.size(), 2);
        harness.statusItem.click();
        QVERIFY(!panel->isVisible());
    }

    // The click on the icon that brings a minimised panel back reaches the click-outside
    // monitor of the opening before, as a click into another program.
    void theClickThatShowsAMinimisedPanelDoesNotCloseIt() {
        PanelManagerHarness harness;
        harness.applicationActive = true;
        auto& panels = harness.make();
        harness.statusItem.click();
        panels.panel()->showMinimized();
        clickAnywhere(*harness.monitor);
        harness.statusItem.click();
        QVERIFY(panels.isPanelVisible());
        harness.fixture.clock().advance(0.3);
        QVERIFY(panels.isPanelVisible());
        // A click outside after that closes it as before.
        clickAnywhere(*harness.monitor);
        harness.fixture.clock().advance(0.3);
        QVERIFY(!panels.isPanelVisible());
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
        // The shadow's 20 points at the right stay on the screen.
        QCOMPARE(frame.x() + frame.width(), workArea.x() + workArea.width() - 20);
        QCOMPARE(frame.y() + frame.height(), workArea.y() + workArea.height() - 4);
    }

    // A StatusNotifier host does not say where the icon is; the pointer is on it at the click.
    void withoutTheIconsPlaceAClickOpensThePanelBesideTheClick() {
        PanelManagerHarness harness({false, true, false});
        harness.statusItem.frame.reset();
        // On the second screen's bar at its top.
        harness.screens.pointer = QPointF(2500, 1012);
        auto& panels = harness.make();
        harness.statusItem.click();
        QRectF frame = panels.panelFrame();
        QCOMPARE(frame.center().x(), 2500.0);
        QCOMPARE(frame.y() + frame.height(), 1000.0 - 4);
        // The content shrinking keeps its top there.
        harness.core.setSignedIn(QStringLiteral("Ada"));
        QVERIFY(panels.panelFrame().height() < frame.height());
        QCOMPARE(panels.panelFrame().y() + panels.panelFrame().height(), 1000.0 - 4);
        // The pointer moves off; a click closes the panel, the next opens it by the new click:
        // near the first screen's bottom edge, above the click, its shadow's 30 points kept.
        harness.statusItem.click();
        harness.screens.pointer = QPointF(960, 10);
        harness.statusItem.click();
        frame = panels.panelFrame();
        QCOMPARE(frame.center().x(), 960.0);
        QCOMPARE(frame.y(), 30.0);
    }

    // The placement itself is tabled in PanelPlacementTests; here the manager uses it with
    // the icon's screen, also when the content grows while the panel is open.
    void thePanelStaysInsideTheIconsScreen_data() {
        QTest::addColumn<QRectF>("icon");
        QTest::addColumn<bool>("above");
        QTest::newRow("top right corner") << QRectF(1890, 1056, 24, 24) << false;
        QTest::newRow("bottom right corner") << QRectF(1890, 0, 24, 24) << true;
        // The second monitor is 1024 high, its bottom edge level with the first one's.
        QTest::newRow("second monitor, top right corner") << QRectF(3170, 1000, 24, 24) << false;
    }
    void thePanelStaysInsideTheIconsScreen() {
        QFETCH(QRectF, icon);
        QFETCH(bool, above);
        PanelManagerHarness harness({false, true, false});
        harness.statusItem.frame = icon;
        auto& panels = harness.make();
        panels.showPanel();
        const auto check = [&] {
            const QRectF frame = panels.panelFrame();
            const ScreenDescription& screen = harness.screens.screenList.at(icon.x() < 1920 ? 0 : 1);
            QVERIFY(screen.visibleFrame.contains(frame));
            // The whole window, shadow included, on the screen.
            const QRectF window = globalRectFromTopLeft(QRectF(harness.window()), primaryScreenHeight());
            QVERIFY(screen.frame.contains(window));
            if (above) {
                QVERIFY(frame.y() >= icon.y() + icon.height() + 4);
            } else {
                QCOMPARE(frame.y() + frame.height(), icon.y() - 4);
            }
        };
        check();
        // Signing in swaps the tall form for the short Start button.
        const double before = panels.panelFrame().height();
        harness.core.setSignedIn(QStringLiteral("Ada"));
        QVERIFY(panels.panelFrame().height() < before);
        check();
    }

    void theDismissNotificationClosesAnOpenPanelOnly() {
        PanelManagerHarness harness;
        auto& panels = harness.make();
        QSignalSpy visibility(&panels, &MenuBarPanelManager::panelVisibilityChanged);
        harness.fixture.notifications.post(kDismissPanelNotification);
        QCOMPARE(visibility.count(), 0);
        panels.showPanel();
        harness.fixture.notifications.post(kDismissPanelNotification);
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
        auto& panels = harness.make();
        QCOMPARE(harness.profileRequests(), 0);
        panels.showPanel();
        panels.showPanel();
        QCOMPARE(harness.monitor->openCount, 2);
        QCOMPARE(harness.monitor->closeCount, 1);
        QVERIFY(harness.monitor->isOpen);
        QCOMPARE(harness.profileRequests(), 2);
    }

    // The tray icon is up before the core has started; an opening asked for meanwhile (a
    // click, the program started again) is made at the start, and one taken back by a second
    // click is not.
    void anOpeningBeforeTheCoreHasStartedWaitsForTheStart_data() {
        QTest::addColumn<int>("clicks");
        QTest::addColumn<bool>("opens");
        QTest::newRow("asked directly") << 0 << true;
        QTest::newRow("one click") << 1 << true;
        QTest::newRow("two clicks") << 2 << false;
    }
    void anOpeningBeforeTheCoreHasStartedWaitsForTheStart() {
        QFETCH(int, clicks);
        QFETCH(bool, opens);
        PanelManagerHarness harness;
        harness.core.setStarted(false);
        auto& panels = harness.make();
        QSignalSpy visibility(&panels, &MenuBarPanelManager::panelVisibilityChanged);
        if (clicks == 0) {
            panels.showPanel();
        }
        for (int click = 0; click < clicks; ++click) {
            harness.statusItem.click();
        }
        QVERIFY(panels.panel() == nullptr);
        QVERIFY(!harness.monitor->isOpen);
        QVERIFY(harness.core.calls.isEmpty());
        QCOMPARE(visibility.count(), 0);

        harness.core.setStarted(true);
        QCOMPARE(panels.isPanelVisible(), opens);
        QCOMPARE(harness.monitor->isOpen, opens);
        QCOMPARE(harness.profileRequests(), opens ? 1 : 0);
        QCOMPARE(visibility.count(), opens ? 1 : 0);
        // Once made, the opening is not made again at a later start.
        panels.hidePanel();
        harness.core.setStarted(false);
        harness.core.setStarted(true);
        QVERIFY(!panels.isPanelVisible());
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
        harness.core.setSignedIn(QStringLiteral("Ada"));
        const QRectF after = panels.panelFrame();
        QVERIFY2(after.height() < before.height(),
                 qPrintable(QStringLiteral("%1 -> %2").arg(before.height()).arg(after.height())));
        QCOMPARE(after.y() + after.height(), before.y() + before.height());
        QCOMPARE(after.height(), double(panels.panel()->content()->fittingHeight()));
    }

    // The menu is drawn in the desktop's colours: its check mark must show on the menu's own
    // background, plain and highlighted.
    void theMenusCheckMarkStandsOutOnTheMenu() {
        PanelManagerHarness harness({true, true, true});
        harness.core.offerProfiles({QStringLiteral("Alpha")});
        auto& panels = harness.make();
        panels.showPanel();
        auto* menu = panels.panel()->findChild<QMenu*>(QStringLiteral("assistantProfileMenu"));
        QTest::mouseClick(
            panels.panel()->findChild<QAbstractButton*>(QStringLiteral("assistantProfileMenuButton")),
            Qt::LeftButton);
        QTRY_VERIFY(menu->isVisible());
        const QIcon mark = menu->actions().first()->icon();
        QVERIFY(!mark.isNull());
        const auto strongestContrast = [&](QIcon::Mode mode, QPalette::ColorRole background) {
            const QImage image = mark.pixmap(QSize(12, 12), 1.0, mode).toImage();
            const int behind = qGray(menu->palette().color(background).rgb());
            int strongest = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    if (qAlpha(image.pixel(x, y)) > 200) {
                        strongest = std::max(strongest, std::abs(qGray(image.pixel(x, y)) - behind));
                    }
                }
            }
            return strongest;
        };
        QVERIFY(strongestContrast(QIcon::Normal, QPalette::Window) >= 100);
        QVERIFY(strongestContrast(QIcon::Active, QPalette::Highlight) >= 100);
        menu->hide();
    }

    void aClickOnThePanelsMenuBelowItsFrameIsInside_data() {
        QTest::addColumn<bool>("menuOpen");
        QTest::addColumn<bool>("qtSawThePress");
        QTest::addColumn<bool>("closes");
        // The global source's event handled first: the menu is still open under the pointer.
        QTest::newRow("menu still open") << true << false << false;
        // Qt handled the press and the release first: the menu chose and closed.
        QTest::newRow("menu closed by the click") << false << true << false;
        QTest::newRow("menu closed earlier, another click there") << false << false << true;
    }
    void aClickOnThePanelsMenuBelowItsFrameIsInside() {
        QFETCH(bool, menuOpen);
        QFETCH(bool, qtSawThePress);
        QFETCH(bool, closes);
        PanelManagerHarness harness({true, true, true});
        harness.core.offerProfiles({QStringLiteral("Alpha"), QStringLiteral("Beta")});
        auto& panels = harness.make();
        panels.showPanel();
        auto* menu = panels.panel()->findChild<QMenu*>(QStringLiteral("assistantProfileMenu"));
        QTest::mouseClick(
            panels.panel()->findChild<QAbstractButton*>(QStringLiteral("assistantProfileMenuButton")),
            Qt::LeftButton);
        QTRY_VERIFY(menu->isVisible());
        // Where a long menu reaches: below the panel's window.
        menu->move(harness.window().left(), harness.window().bottom() + 50);
        const QRect item = menu->actionGeometry(menu->actions().last());
        const QPoint onItem = menu->mapToGlobal(item.center());
        harness.screens.pointer = globalPointFromTopLeft(QPointF(onItem), primaryScreenHeight());
        QVERIFY(!frameContainsPoint(panels.panelFrame(), harness.screens.pointer));

        constexpr quint64 kPressTime = 123456;
        if (qtSawThePress) {
            clickWithTimestamp(*menu, item.center(), kPressTime);
            QCOMPARE(harness.core.selectedAssistantProfileId(),
                     std::optional<QString>(QStringLiteral("beta")));
        }
        if (!menuOpen) {
            menu->hide();
        }
        clickAnywhere(*harness.monitor, qtSawThePress ? kPressTime : kPressTime + 1000);
        harness.fixture.clock().advance(0.3);
        QCOMPARE(panels.isPanelVisible(), !closes);
    }

    void withoutACompositorThePanelIsTheOpaqueContentAlone() {
        PanelManagerHarness harness({false, true, false});
        harness.compositing.running = false;
        auto& panels = harness.make();
        panels.showPanel();
        QVERIFY(!panels.panel()->isComposited());
        QCOMPARE(harness.window(), harness.content());
        QCOMPARE(harness.inputShape.regions.value(panels.panel()->winId()),
                 QRegion(QRect(QPoint(), harness.window().size())));
        // Square and opaque: the corners are the panel's background.
        const QImage image = panels.panel()->grab().toImage();
        QCOMPARE(image.pixel(0, 0), PanelPalette::background().rgb());
        QCOMPARE(image.pixel(image.width() - 1, image.height() - 1), PanelPalette::background().rgb());
    }

    void theWindowFollowsTheCompositorStartingAndStopping() {
        PanelManagerHarness harness({false, true, false});
        harness.compositing.running = false;
        auto& panels = harness.make();
        panels.showPanel();
        const QRect content = harness.content();

        harness.compositing.setRunning(true);
        QVERIFY(panels.panel()->isComposited());
        QCOMPARE(harness.content(), content);
        QCOMPARE(harness.window(), content.marginsAdded(KeyablePanel::kShadowMargins));
        // Only the content takes clicks: not the margins, nor the round corners' outside.
        const QRegion input = harness.inputShape.regions.value(panels.panel()->winId());
        const QRect local = content.translated(-harness.window().topLeft());
        QVERIFY(input.contains(local.center()));
        QVERIFY(input.contains(QPoint(local.left() + 1, local.center().y())));
        QVERIFY(!input.contains(QPoint(local.left() - 2, local.center().y())));
        QVERIFY(!input.contains(QPoint(local.center().x(), local.bottom() + 5)));
        QVERIFY(!input.contains(local.topLeft()));
        // The corners and margins are transparent but for the shadow.
        const QImage image = panels.panel()->grab().toImage();
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);

        harness.compositing.setRunning(false);
        QVERIFY(!panels.panel()->isComposited());
        QCOMPARE(harness.window(), content);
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
            harness.core.setScreenRecording(true);
        }
        if (!profiles.isEmpty()) {
            harness.core.offerProfiles(profiles);
        }
        if (!error.isEmpty()) {
            harness.core.setFirebaseAuthenticationErrorMessage(error);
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
        QVERIFY(!harness.compositing.isFollowed());
        harness.fixture.notifications.post(kDismissPanelNotification);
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
