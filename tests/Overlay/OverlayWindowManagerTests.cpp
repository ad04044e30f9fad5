// The overlay manager's bookkeeping in virtual time: first appearance, replacing windows,
// fading with detached windows, following the compositing manager (hidden while there is
// none, shown again when one comes if the overlay is asked for then) and the screens (made
// again for the screens there are after a change).

#include "Overlay/BlueCursorView.h"
#include "Overlay/BlueCursorWidget.h"
#include "Overlay/OverlayWindow.h"
#include "Overlay/OverlayWindowManager.h"
#include "OverlayTestSupport.h"
#include "Platform/GlobalCoordinates.h"
#include "Support/Log.h"
#include "Support/VirtualClock.h"
#include "TestSupport/LogCapture.h"

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <memory>

using namespace mirelo;
using namespace mirelo::test;

namespace {

const QString kNoCompositorLine =
    QStringLiteral("⚠️ No compositing manager is running: the cursor overlay stays hidden");

QList<QPointer<OverlayWindow>> guarded(const QList<OverlayWindow*>& windows) {
    QList<QPointer<OverlayWindow>> result;
    for (auto* window : windows) {
        result.append(window);
    }
    return result;
}

bool allGone(const QList<QPointer<OverlayWindow>>& windows) {
    return std::all_of(windows.begin(), windows.end(), [](const auto& window) { return window.isNull(); });
}

// A point `inset` inside the top-left corner of a frame in the global space (y up), and where
// a view of that frame has it.
QPointF globalNearTopLeft(const QRectF& frame, QPointF inset) {
    return {frame.left() + inset.x(), frame.top() + frame.height() - inset.y()};
}

const QList<QRectF> kDockedScreens{QRectF(0, 0, 1920, 1080), QRectF(1920, 56, 1280, 1024)};

} // namespace

class OverlayWindowManagerTests : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<VirtualCompanionEnvironment> m_environment;
    testing::FakeCompositingMonitor m_compositing;
    FakeScreenLayout m_screens;
    FakeWindowStacking m_stacking;
    FakeWindowBackground m_background;
    FakeSpriteWindows m_spriteWindows;
    std::unique_ptr<OverlayWindowManager> m_manager;
    VirtualClock* m_clock = nullptr;
    testing::FakeCompanionOverlayState* m_companion = nullptr;

private slots:
    void init() {
        m_environment = std::make_unique<VirtualCompanionEnvironment>();
        m_clock = &m_environment->time.clock();
        m_companion = &m_environment->companion;
        m_compositing.running = true;
        m_screens.setFrames({QRectF(0, 0, 1920, 1080), QRectF(1920, 56, 1280, 1024)});
        m_stacking.requests.clear();
        m_background.windows.clear();
        m_spriteWindows = {};
        m_manager = std::make_unique<OverlayWindowManager>(m_screens, m_environment->pointer, m_compositing,
                                                           m_stacking, m_background, m_spriteWindows);
    }

    void cleanup() {
        m_manager.reset();
        m_environment.reset();
    }

    void onlyTheFirstShowingIsAFirstAppearance_data() {
        QTest::addColumn<bool>("markedBefore");
        QTest::newRow("first showing in the run") << false;
        QTest::newRow("marked by the core beforehand") << true;
    }

    void onlyTheFirstShowingIsAFirstAppearance() {
        QFETCH(bool, markedBefore);
        m_manager->setHasShownOverlayBefore(markedBefore);
        m_manager->showOverlay(*m_companion);
        QVERIFY(m_manager->hasShownOverlayBefore());
        QCOMPARE(m_manager->overlayWindows().size(), 2);
        for (auto* window : m_manager->overlayWindows()) {
            QCOMPARE(window->contentView()->isFirstAppearance(), !markedBefore);
        }
        m_manager->showOverlay(*m_companion);
        for (auto* window : m_manager->overlayWindows()) {
            QVERIFY(!window->contentView()->isFirstAppearance());
        }
    }

    void showingReplacesTheShownWindows() {
        m_manager->showOverlay(*m_companion);
        const auto old = guarded(m_manager->overlayWindows());
        QVERIFY(old.at(0)->isVisible());
        QVERIFY(old.at(0)->contentView()->isFollowTimerRunning());
        m_manager->showOverlay(*m_companion);
        QVERIFY(allGone(old));
        QCOMPARE(m_manager->overlayWindows().size(), 2);
        for (auto* window : m_manager->overlayWindows()) {
            QVERIFY(window->isVisible());
            QCOMPARE(window->windowOpacity(), 1.0);
        }
        m_manager->hideOverlay();
        QVERIFY(m_manager->overlayWindows().isEmpty());
    }

    void oneWindowPerScreenInTheLayoutsOrder() {
        m_manager->showOverlay(*m_companion);
        const QList<OverlayWindow*> windows = m_manager->overlayWindows();
        QCOMPARE(windows.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const QRectF frame = m_screens.screenList.at(i).frame;
            QCOMPARE(windows.at(i)->contentView()->screenFrame(), frame);
            QCOMPARE(windows.at(i)->geometry(), topLeftRectFromGlobal(frame, primaryScreenHeight()).toRect());
        }
    }

    void emptyScreenListStillMarksTheOverlayShown() {
        m_screens.screenList.clear();
        m_manager->showOverlay(*m_companion);
        QVERIFY(m_manager->overlayWindows().isEmpty());
        QVERIFY(m_manager->hasShownOverlayBefore());
    }

    void fadingWindowsAreDetachedAndRemovedAtTheEnd() {
        m_manager->showOverlay(*m_companion);
        const auto fading = guarded(m_manager->overlayWindows());
        m_manager->fadeOutAndHideOverlay(0.4);
        QVERIFY(m_manager->overlayWindows().isEmpty());
        QCOMPARE(m_manager->fadingWindowCount(), 2);

        m_clock->advance(0.2);
        // Ease-in: still more than half visible half-way through.
        const double halfWay = fading.at(0)->windowOpacity();
        QVERIFY2(halfWay > 0.5 && halfWay < 1, qPrintable(QString::number(halfWay)));

        // Neither a hide nor a new showing touches the fading windows.
        m_manager->hideOverlay();
        m_manager->showOverlay(*m_companion);
        QCOMPARE(m_manager->fadingWindowCount(), 2);
        QCOMPARE(fading.at(0)->windowOpacity(), halfWay);
        for (auto* window : m_manager->overlayWindows()) {
            QCOMPARE(window->windowOpacity(), 1.0);
        }

        // The last fade frame falls due within one frame of the end.
        m_clock->advance(0.2 + 1.0 / 60);
        QCOMPARE(m_manager->fadingWindowCount(), 0);
        QVERIFY(allGone(fading));
        QCOMPARE(m_manager->overlayWindows().size(), 2);
        QVERIFY(m_manager->overlayWindows().at(0)->isVisible());
    }

    void shownWindowsAreKeptOnTopUntilHiddenFadedOrGone_data() {
        QTest::addColumn<QString>("end");
        QTest::newRow("hidden") << "hide";
        QTest::newRow("faded") << "fade";
        QTest::newRow("manager gone") << "destroy";
    }
    void shownWindowsAreKeptOnTopUntilHiddenFadedOrGone() {
        QFETCH(QString, end);
        const auto shownIds = [this] {
            QList<quintptr> ids;
            for (auto* window : m_manager->overlayWindows()) {
                ids.append(quintptr(window->winId()));
            }
            return ids;
        };
        m_manager->showOverlay(*m_companion);
        const QList<quintptr> first = shownIds();
        QCOMPARE(m_stacking.requests, QList<QList<quintptr>>{first});
        m_manager->showOverlay(*m_companion);
        const QList<quintptr> second = shownIds();
        QCOMPARE(m_stacking.requests, (QList<QList<quintptr>>{first, {}, second}));

        if (end == QLatin1String("hide")) {
            m_manager->hideOverlay();
        } else if (end == QLatin1String("fade")) {
            m_manager->fadeOutAndHideOverlay(0.4);
        } else {
            m_manager.reset();
        }
        QCOMPARE(m_stacking.requests.size(), 4);
        QCOMPARE(m_stacking.requests.last(), QList<quintptr>{});
    }

    void everyWindowIsClearedWhereItsCompanionMovesAway() {
        QList<quintptr> created;
        for (int showing = 0; showing < 2; ++showing) {
            m_manager->showOverlay(*m_companion);
            for (auto* window : m_manager->overlayWindows()) {
                created.append(quintptr(window->winId()));
            }
        }
        QCOMPARE(m_background.windows, created);
    }

    // Each companion draws in a sprite window inside its overlay window, which goes with it;
    // where none can be made, in a window Qt paints.
    void companionsDrawInSpriteWindowsOrElseInQtWindows() {
        m_manager->showOverlay(*m_companion);
        const QList<OverlayWindow*> windows = m_manager->overlayWindows();
        QCOMPARE(m_spriteWindows.created.size(), std::size_t(2));
        std::vector<std::shared_ptr<bool>> alive;
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(m_spriteWindows.hosts.at(i), quintptr(windows.at(i)->winId()));
            QVERIFY(windows.at(i)->contentWidget()->drawsInOwnWindow());
            QVERIFY(!windows.at(i)->contentWidget()->isVisible());
            QCOMPARE_GT(m_spriteWindows.created.at(std::size_t(i))->geometryChanges, 0);
            alive.push_back(m_spriteWindows.created.at(std::size_t(i))->alive);
        }
        m_manager->hideOverlay();
        for (const auto& window : alive) {
            QVERIFY(!*window);
        }

        m_spriteWindows.available = false;
        m_manager->showOverlay(*m_companion);
        for (auto* window : m_manager->overlayWindows()) {
            QVERIFY(!window->contentWidget()->drawsInOwnWindow());
            QVERIFY(window->contentWidget()->isVisible());
        }
    }

    // Shown and left alone, the overlay reads no pointer and keeps no timer running; the first
    // motion has every companion following within a frame.
    void aStillOverlayWaitsForMotionAndFollowsWithinAFrame() {
        FakePointerTracker& pointer = m_environment->pointer;
        pointer.moveTo({600, 500});
        m_manager->setHasShownOverlayBefore(true);
        m_manager->showOverlay(*m_companion);
        m_clock->advance(2);
        pointer.reads = 0;
        m_clock->advance(60);
        QCOMPARE(pointer.reads, 0);
        QCOMPARE(m_clock->pendingTimerCount(), 0);

        // Onto the second screen (x from 1920, top edge at global y 1080).
        pointer.moveTo({2500, 600});
        m_clock->advance(BlueCursorView::kFollowInterval);
        const QList<OverlayWindow*> windows = m_manager->overlayWindows();
        const QPointF onSecond = QPointF(2500 - 1920, 1080 - 600) + BlueCursorView::kCursorOffset;
        QCOMPARE(windows.at(1)->contentView()->cursorPosition(), onSecond);
        QVERIFY(windows.at(1)->contentView()->isCursorOnThisScreen());
        QVERIFY(!windows.at(0)->contentView()->isCursorOnThisScreen());
        QCOMPARE_GT(pointer.reads, 0);
    }

    // Docking, undocking, a projector plugged in, a resolution changed: the screens change
    // while the companion is shown. Its windows are made again for the screens there are now,
    // the old ones go, and on each new screen the companion trails the pointer by its offset
    // and flies to a pointing there.
    void theOverlayIsMadeAgainForTheScreensThereAreNow_data() {
        QTest::addColumn<QList<QRectF>>("after");
        // The primary first; global frames (y up, from the bottom of the primary).
        QTest::newRow("the primary's height 1080 to 900")
            << QList<QRectF>{QRectF(0, 0, 1920, 900), QRectF(1920, -124, 1280, 1024)};
        QTest::newRow("undocked: the left one removed, the main one moved to x = 0")
            << QList<QRectF>{QRectF(0, 0, 1280, 1024)};
        QTest::newRow("a third monitor plugged in")
            << QList<QRectF>{kDockedScreens.at(0), kDockedScreens.at(1), QRectF(3200, 0, 1920, 1080)};
        QTest::newRow("the primary moved to the right-hand monitor")
            << QList<QRectF>{QRectF(0, 0, 1280, 1024), QRectF(-1920, -56, 1920, 1080)};
    }
    void theOverlayIsMadeAgainForTheScreensThereAreNow() {
        QFETCH(QList<QRectF>, after);
        FakePointerTracker& pointer = m_environment->pointer;
        m_companion->setPromptInputMode(PromptInputMode::text);
        m_manager->setHasShownOverlayBefore(true);
        m_manager->showOverlay(*m_companion);
        const auto before = guarded(m_manager->overlayWindows());

        m_screens.changeFrames(after);
        QVERIFY(allGone(before));
        const QList<OverlayWindow*> windows = m_manager->overlayWindows();
        QCOMPARE(windows.size(), after.size());
        QVERIFY(m_stacking.requests.last().size() == after.size());
        for (int i = 0; i < after.size(); ++i) {
            QVERIFY(windows.at(i)->isVisible());
            QCOMPARE(windows.at(i)->contentView()->screenFrame(), after.at(i));
            QVERIFY(!windows.at(i)->contentView()->isFirstAppearance());
        }

        for (int i = 0; i < after.size(); ++i) {
            BlueCursorView& view = *windows.at(i)->contentView();
            pointer.moveTo(globalNearTopLeft(after.at(i), {300, 200}));
            m_clock->advance(BlueCursorView::kFollowInterval);
            QVERIFY(view.isCursorOnThisScreen());
            QCOMPARE(view.cursorPosition(), QPointF(300, 200) + BlueCursorView::kCursorOffset);
            QVERIFY(view.shouldShowCursor());

            // A pointing 100 points in from the screen's top-left corner lands 8 and 12 points
            // further in, and stays (text mode) until the next question.
            m_companion->publishPointing(globalNearTopLeft(after.at(i), {100, 100}), after.at(i),
                                         QStringLiteral("this one"));
            m_clock->advance(2);
            QCOMPARE(view.dovanNavigationMode(), DovanNavigationMode::pointingAtTarget);
            QCOMPARE(view.cursorPosition(), QPointF(108, 112));
            m_companion->cancelPointing();
            m_clock->advance(2);
            QCOMPARE(view.dovanNavigationMode(), DovanNavigationMode::followingCursor);
            QVERIFY(!m_companion->detectedElementScreenLocation());
        }
    }

    // Only a shown overlay follows the screens: a hidden one is made for the screens there are
    // when it is next shown, and fading windows fade out where they were.
    void onlyTheShownOverlayFollowsTheScreens_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("hidden") << "hide";
        QTest::newRow("fading out") << "fade";
        QTest::newRow("shown without a compositor") << "uncomposited";
    }
    void onlyTheShownOverlayFollowsTheScreens() {
        QFETCH(QString, state);
        const QList<QRectF> after{QRectF(0, 0, 1280, 1024)};
        m_compositing.setRunning(state != QLatin1String("uncomposited"));
        m_manager->showOverlay(*m_companion);
        const auto shown = guarded(m_manager->overlayWindows());
        if (state == QLatin1String("hide")) {
            m_manager->hideOverlay();
        } else if (state == QLatin1String("fade")) {
            m_manager->fadeOutAndHideOverlay(0.4);
        }
        m_screens.changeFrames(after);
        if (state == QLatin1String("uncomposited")) {
            QVERIFY(allGone(shown));
            QCOMPARE(m_manager->overlayWindows().size(), 1);
            QVERIFY(!m_manager->overlayWindows().first()->isVisible());
            return;
        }
        QVERIFY(m_manager->overlayWindows().isEmpty());
        QCOMPARE(m_manager->fadingWindowCount(), state == QLatin1String("fade") ? 2 : 0);
        m_manager->showOverlay(*m_companion);
        QCOMPARE(m_manager->overlayWindows().size(), 1);
        QCOMPARE(m_manager->overlayWindows().first()->contentView()->screenFrame(), after.first());
    }

    // A pointing under way when the screens change goes on on the screen that holds its
    // display now; when that display went, it ends, and the companion shows again.
    void aPointingUnderWayGoesToTheScreenThatHoldsItsDisplay_data() {
        QTest::addColumn<QList<QRectF>>("after");
        QTest::addColumn<int>("flyingScreen"); // -1: none, the pointing ends
        QTest::newRow("its display still there")
            << QList<QRectF>{kDockedScreens.at(0), kDockedScreens.at(1), QRectF(3200, 0, 1920, 1080)} << 1;
        QTest::newRow("its display removed") << QList<QRectF>{kDockedScreens.at(0)} << -1;
    }
    void aPointingUnderWayGoesToTheScreenThatHoldsItsDisplay() {
        QFETCH(QList<QRectF>, after);
        QFETCH(int, flyingScreen);
        m_companion->setPromptInputMode(PromptInputMode::text);
        m_environment->pointer.moveTo(globalNearTopLeft(kDockedScreens.at(0), {500, 500}));
        m_manager->setHasShownOverlayBefore(true);
        m_manager->showOverlay(*m_companion);
        m_companion->publishPointing(globalNearTopLeft(kDockedScreens.at(1), {100, 100}), kDockedScreens.at(1),
                                     QStringLiteral("this one"));
        m_clock->advance(0.5);

        m_screens.changeFrames(after);
        m_clock->advance(2);
        const QList<OverlayWindow*> windows = m_manager->overlayWindows();
        for (int i = 0; i < windows.size(); ++i) {
            const BlueCursorView& view = *windows.at(i)->contentView();
            if (i == flyingScreen) {
                QCOMPARE(view.dovanNavigationMode(), DovanNavigationMode::pointingAtTarget);
                QCOMPARE(view.cursorPosition(), QPointF(108, 112));
            } else {
                QCOMPARE(view.dovanNavigationMode(), DovanNavigationMode::followingCursor);
            }
        }
        QCOMPARE(m_companion->pointingClears, flyingScreen < 0 ? 1 : 0);
        QCOMPARE(m_companion->detectedElementScreenLocation().has_value(), flyingScreen >= 0);
        // The pointer is on the first screen, which shows the companion unless it points elsewhere.
        QCOMPARE(windows.first()->contentView()->shouldShowCursor(), flyingScreen < 0);
    }

    void hiddenWindowsAreNotKeptOnTop() {
        m_compositing.setRunning(false);
        m_manager->showOverlay(*m_companion);
        QVERIFY(std::all_of(m_stacking.requests.begin(), m_stacking.requests.end(),
                            [](const QList<quintptr>& windows) { return windows.isEmpty(); }));
    }

    void withoutACompositorWindowsStayHiddenButTheCompanionRuns() {
        LogCapture log;
        m_compositing.setRunning(false);
        m_manager->showOverlay(*m_companion);
        m_manager->showOverlay(*m_companion);
        QCOMPARE(log.lines().count(kNoCompositorLine), 1);
        QCOMPARE(m_manager->overlayWindows().size(), 2);
        for (auto* window : m_manager->overlayWindows()) {
            QVERIFY(!window->isVisible());
            // A pointing still runs its course and is cleared.
            QVERIFY(window->contentView()->isFollowTimerRunning());
        }

        m_compositing.setRunning(true);
        m_manager->showOverlay(*m_companion);
        QVERIFY(m_manager->overlayWindows().at(0)->isVisible());
        QCOMPARE(log.lines().count(kNoCompositorLine), 1);
    }

    // The compositor stops while the companion is shown (suspended for a full-screen game,
    // switched off, crashed): the windows go at once, their companions run on; it comes back:
    // the same windows show again, kept on top, without a new welcome.
    void theOverlayHidesWhenTheCompositorGoesAndShowsWhenItComes() {
        LogCapture log;
        m_manager->showOverlay(*m_companion);
        const QList<OverlayWindow*> windows = m_manager->overlayWindows();
        const auto guardedWindows = guarded(windows);
        QList<quintptr> ids;
        for (auto* window : windows) {
            ids.append(quintptr(window->winId()));
        }
        m_stacking.requests.clear();

        for (int round = 0; round < 2; ++round) {
            m_compositing.setRunning(false);
            QCOMPARE(m_stacking.requests, QList<QList<quintptr>>{{}});
            m_stacking.requests.clear();
            QCOMPARE(m_manager->overlayWindows(), windows);
            for (auto* window : windows) {
                QVERIFY(!window->isVisible());
            }
            m_environment->pointer.moveTo({2500, 600});
            m_clock->advance(BlueCursorView::kFollowInterval);
            QVERIFY(windows.at(1)->contentView()->isCursorOnThisScreen());

            m_compositing.setRunning(true);
            QCOMPARE(m_stacking.requests, QList<QList<quintptr>>{ids});
            m_stacking.requests.clear();
            QCOMPARE(m_manager->overlayWindows(), windows);
            for (auto* window : windows) {
                QVERIFY(window->isVisible());
                QVERIFY(window->contentView()->isFirstAppearance());
            }
            m_environment->pointer.moveTo({600, 500});
            m_clock->advance(BlueCursorView::kFollowInterval);
            QVERIFY(windows.at(0)->contentView()->isCursorOnThisScreen());
        }
        QCOMPARE(log.lines().count(kNoCompositorLine), 1);
        QVERIFY(std::none_of(guardedWindows.begin(), guardedWindows.end(),
                             [](const auto& window) { return window.isNull(); }));
    }

    // A pointer warped while no compositor ran makes no motion: when the overlay shows again,
    // its companion is drawn beside the pointer at once, not where it was left.
    void theOverlayShownAgainHasTheCompanionBesideAWarpedPointer() {
        FakePointerTracker& pointer = m_environment->pointer;
        pointer.moveTo(globalNearTopLeft(kDockedScreens.at(0), {600, 500}));
        m_manager->setHasShownOverlayBefore(true);
        m_manager->showOverlay(*m_companion);
        m_clock->advance(2);
        m_compositing.setRunning(false);
        m_clock->advance(2);
        pointer.warpTo(globalNearTopLeft(kDockedScreens.at(0), {1200, 300}));

        m_compositing.setRunning(true);
        const BlueCursorView& view = *m_manager->overlayWindows().first()->contentView();
        const QPointF besidePointer = QPointF(1200, 300) + BlueCursorView::kCursorOffset;
        QCOMPARE(view.cursorPosition(), besidePointer);
        QCOMPARE(view.frameAt(m_clock->now()).dotPosition, besidePointer);
    }

    // A compositor that starts after the program (at login, say) shows the overlay only if the
    // core asks for it then.
    void aCompositorStartingLaterShowsTheOverlayOnlyIfItIsAskedFor_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("shownWindows");
        QTest::newRow("shown") << "show" << 2;
        QTest::newRow("shown, then hidden") << "hide" << 0;
        QTest::newRow("shown, then fading out") << "fade" << 0;
        QTest::newRow("never shown") << "nothing" << 0;
    }
    void aCompositorStartingLaterShowsTheOverlayOnlyIfItIsAskedFor() {
        QFETCH(QString, before);
        QFETCH(int, shownWindows);
        m_compositing.setRunning(false);
        if (before != QLatin1String("nothing")) {
            m_manager->showOverlay(*m_companion);
        }
        if (before == QLatin1String("hide")) {
            m_manager->hideOverlay();
        } else if (before == QLatin1String("fade")) {
            m_manager->fadeOutAndHideOverlay(0.4);
        }
        m_stacking.requests.clear();

        m_compositing.setRunning(true);
        QCOMPARE(m_manager->overlayWindows().size(), shownWindows);
        for (auto* window : m_manager->overlayWindows()) {
            QVERIFY(window->isVisible());
        }
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<OverlayWindow*>(widget) != nullptr && widget->isVisible()) {
                --shownWindows;
            }
        }
        QCOMPARE(shownWindows, 0);
        QCOMPARE(m_stacking.requests.isEmpty(), m_manager->overlayWindows().isEmpty());
    }

    // Fading windows would turn black as well: they go at once.
    void fadingWindowsGoAtOnceWhenTheCompositorStops() {
        m_manager->showOverlay(*m_companion);
        const auto fading = guarded(m_manager->overlayWindows());
        m_manager->fadeOutAndHideOverlay(0.4);
        m_clock->advance(0.1);
        m_compositing.setRunning(false);
        QCOMPARE(m_manager->fadingWindowCount(), 0);
        for (const auto& window : fading) {
            QVERIFY(window.isNull() || !window->isVisible());
        }
        m_clock->advance(1);
        QVERIFY(allGone(fading));
    }

    void theManagerStopsFollowingTheCompositorWhenItGoes() {
        QVERIFY(m_compositing.isFollowed());
        m_manager.reset();
        QVERIFY(!m_compositing.isFollowed());
    }
};

QTEST_MAIN(OverlayWindowManagerTests)
#include "OverlayWindowManagerTests.moc"
