// The typed-question panel's logic on Qt's offscreen platform, in virtual time: where it
// goes beside the pointer, how it follows, submits, closes and cleans up after itself.

#include "Overlay/EscapeCounter.h"
#include "Overlay/PointerCursorView.h"
#include "Overlay/TextInputBubbleView.h"
#include "Overlay/TextInputKeyablePanel.h"
#include "Overlay/TextInputPanelManager.h"
#include "Platform/KeyboardFocus.h"
#include "Platform/PointerTracker.h"
#include "Support/VirtualClock.h"
#include "Voice/FakeGlobalInputMonitor.h"
#include "fakes/FakeScreenLayout.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMetaMethod>
#include <QTest>
#include <memory>

using namespace mirelo;
using mirelo::test::EscapeCounter;

namespace {

// Reports motion like the X11 tracker, and counts who listens for it.
class ListenedPointerTracker final : public PointerTracker {
public:
    // Reports the location set by moveTo. It claims to notify on motion, so the manager can rely
    // on the signal rather than polling.
    QPointF globalLocation() override { return location; }
    bool notifiesMotion() const override { return true; }
    void moveTo(QPointF to) {
        // The location is set before the signal is emitted, so a listener reading globalLocation()
        // sees the new point.
        location = to;
        emit pointerMayHaveMoved();
    }
    QPointF location;
    int listeners = 0;

protected:
    // Counts connections to the motion signal. Tests expect exactly one while the panel is shown
    // and none after it is hidden or the manager is destroyed.
    void connectNotify(const QMetaMethod& signal) override {
        if (signal == QMetaMethod::fromSignal(&PointerTracker::pointerMayHaveMoved)) {
            ++listeners;
        }
    }
    void disconnectNotify(const QMetaMethod& signal) override {
        if (signal == QMetaMethod::fromSignal(&PointerTracker::pointerMayHaveMoved)) {
            --listeners;
        }
    }
};

// Records each call in order as "take", "give back" or "leave". Taking the keyboard always
// succeeds.
class RecordingKeyboardFocus final : public KeyboardFocus {
public:
    bool takeKeyboardFocus(WId) override {
        calls << QStringLiteral("take");
        return true;
    }
    void returnKeyboardFocus(WId) override { calls << QStringLiteral("give back"); }
    void forgetPreviousFocus() override { calls << QStringLiteral("leave"); }
    QStringList calls;
};

// Monitor A (1920x1080, the primary) with a 24-point tray strip along its top, and monitor
// B (1280x1024) to its right, top edges aligned; global space, y up.
const QRectF kFrameA(0, 0, 1920, 1080);
// The visible area is the frame minus the 24-point strip. With y up, the strip is at the top, so
// the visible height is 1056.
const QRectF kVisibleA(0, 0, 1920, 1056);
// B's frame starts at y 56, so its top is 56 + 1024 = 1080, level with A's.
const QRectF kFrameB(1920, 56, 1280, 1024);

QList<ScreenDescription> twoMonitors() {
    // B has no strip, so its visible area is its whole frame.
    return {{std::nullopt, kFrameA, kVisibleA}, {std::nullopt, kFrameB, kFrameB}};
}

// One tick of the follower. Advancing by this amount runs the follower's timer once.
constexpr double kStep = TextInputPanelManager::kTrackingInterval;

} // namespace

class TextInputPanelTests : public QObject {
    Q_OBJECT

    std::unique_ptr<ScopedVirtualClock> m_clock;
    FakeScreenLayout m_screens;
    std::unique_ptr<ListenedPointerTracker> m_pointer;
    // The record is shared with the fake monitor the manager owns. Tests can still read its state
    // and call its handler after ownership moves.
    std::shared_ptr<FakeGlobalInputMonitor::Record> m_clicks;
    RecordingKeyboardFocus m_focus;
    QStringList m_submitted;
    // Whether the panel was on screen when each question was handed on.
    QList<bool> m_shownAtSubmission;
    std::unique_ptr<TextInputPanelManager> m_manager;

    TextInputPanelManager& manager() { return *m_manager; }
    QLineEdit& field() { return m_manager->bubbleView()->textField(); }
    QSizeF panelSize() { return m_manager->panelFrame().size(); }

    void movePointer(QPointF to) {
        // Click handling reads the layout's pointer, while the panel follows the tracker's signal,
        // so both are updated.
        m_screens.pointer = to;
        m_pointer->moveTo(to);
    }
    void advance(double seconds) { m_clock->advance(seconds); }
    bool sendClick(GlobalInputEventType type) {
        return FakeGlobalInputMonitor::send(*m_clicks, GlobalInputEvent{type, GlobalKeyCode::other, 0});
    }

private slots:
    void init() {
        // The pointer is placed before the manager exists, so the first showPanel places the panel
        // from (960, 540).
        m_clock = std::make_unique<ScopedVirtualClock>();
        m_screens.screenList = twoMonitors();
        m_pointer = std::make_unique<ListenedPointerTracker>();
        m_clicks = std::make_shared<FakeGlobalInputMonitor::Record>();
        m_focus.calls.clear();
        m_submitted.clear();
        m_shownAtSubmission.clear();
        movePointer({960, 540});
        m_manager = std::make_unique<TextInputPanelManager>(
            [this](const QString& text) {
                m_submitted << text;
                m_shownAtSubmission << m_manager->isPanelShown();
            },
            m_screens, *m_pointer, std::make_unique<FakeGlobalInputMonitor>(m_clicks), m_focus);
    }
    void cleanup() {
        // The manager goes first, since it refers to the tracker and has timers on the virtual
        // clock.
        m_manager.reset();
        m_pointer.reset();
        m_clock.reset();
    }

    void placementBesideThePointer_data() {
        QTest::addColumn<QList<ScreenDescription>>("screens");
        QTest::addColumn<QPointF>("pointer");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QPointF>("origin");
        const QSizeF panel(260, 34);
        // The origin is the panel's bottom-left corner.
        QTest::newRow("middle: 50 right of and 6 below the pointer")
            << twoMonitors() << QPointF(960, 540) << panel << QPointF(1010, 500);
        QTest::newRow("near the right edge: left of the pointer")
            << twoMonitors() << QPointF(1700, 540) << panel << QPointF(1390, 500);
        QTest::newRow("near the bottom edge: above the pointer")
            << twoMonitors() << QPointF(960, 30) << panel << QPointF(1010, 36);
        QTest::newRow("near the bottom-right corner: both flips")
            << twoMonitors() << QPointF(1800, 20) << panel << QPointF(1490, 26);
        QTest::newRow("in the tray strip: kept below the visible top")
            << twoMonitors() << QPointF(960, 1070) << panel << QPointF(1010, 1022);
        QTest::newRow("second monitor") << twoMonitors() << QPointF(2500, 600) << panel << QPointF(2550, 560);
        QTest::newRow("second monitor, its own right and bottom edges")
            << twoMonitors() << QPointF(3150, 70) << panel << QPointF(2840, 76);
        QTest::newRow("on the edge between the monitors: the right one")
            << twoMonitors() << QPointF(1920, 600) << panel << QPointF(1970, 560);
        QTest::newRow("larger than the screen: its left and bottom edges")
            << twoMonitors() << QPointF(960, 540) << QSizeF(2000, 1200) << QPointF(0, 0);
        QTest::newRow("pointer on no screen: the primary one")
            << twoMonitors() << QPointF(3300, 540) << panel << QPointF(1660, 500);
        QTest::newRow("no screen at all: unclamped")
            << QList<ScreenDescription>{} << QPointF(5000, 2) << panel << QPointF(5050, -38);
    }

    void placementBesideThePointer() {
        QFETCH(QList<ScreenDescription>, screens);
        QFETCH(QPointF, pointer);
        QFETCH(QSizeF, size);
        QFETCH(QPointF, origin);
        QCOMPARE(TextInputPanelManager::panelOriginNearCursor(pointer, size, screens), origin);
    }

    void panelIsMadeOnceAndSizedOnceToItsContent() {
        manager().showPanel();
        TextInputKeyablePanel* panel = manager().panel();
        QVERIFY(panel != nullptr);
        const QSize fitting = manager().bubbleView()->sizeHint();
        // The width is the content's size hint but never less than 260. Long text added later must
        // not change it.
        QCOMPARE(panel->size(), QSize(std::max(260, fitting.width()), fitting.height()));
        QVERIFY(panel->size().width() >= 260);
        QTest::keyClicks(&field(), QStringLiteral("a question long enough to need more room than it has"));
        QVERIFY(manager().bubbleView()->sendButton().isVisible());
        manager().hidePanel();
        manager().showPanel();
        // Showing again reuses the same panel object at the size it was first given.
        QCOMPARE(manager().panel(), panel);
        QCOMPARE(panel->size(), QSize(std::max(260, fitting.width()), fitting.height()));
    }

    void followsThePointerWhileItMovesAndRestsWhileItIsStill() {
        manager().showPanel();
        const double height = panelSize().height();
        // panelFrame's topLeft is the bottom-left origin in y-up space: y 540 - 6 - height.
        QCOMPARE(manager().panelFrame().topLeft(), QPointF(1010, 540 - 6 - height));

        movePointer({2500, 600});
        advance(kStep);
        QCOMPARE(manager().panelFrame().topLeft(), QPointF(2550, 600 - 6 - height));
        // Near the first monitor's bottom-right corner both flips apply.
        movePointer({1850, 30});
        advance(kStep);
        // 1850 + 310 passes 1920 and 30 - 40 is below 0, so x becomes 1850 - 310 = 1540 and y
        // becomes 30 + 6 = 36.
        QCOMPARE(manager().panelFrame().topLeft(), QPointF(1850 - 50 - 260, 36));

        // A still pointer: the follower stops after one tick that finds nothing to do...
        advance(3 * kStep);
        QCOMPARE(m_clock->clock().pendingTimerCount(), 0);
        // ...and the next reported motion starts it again.
        movePointer({960, 540});
        QCOMPARE(m_clock->clock().pendingTimerCount(), 1);
        advance(kStep);
        QCOMPARE(manager().panelFrame().topLeft(), QPointF(1010, 540 - 6 - height));
    }

    void hidingStopsTheFollowerAndRemovesBothMonitors() {
        manager().showPanel();
        QCOMPARE(m_clock->clock().pendingTimerCount(), 1);
        // Showing the panel opens and attaches the click monitor and starts one follower timer.
        QVERIFY(m_clicks->isOpen && m_clicks->isAttached);
        const QPointF shownAt = manager().panelFrame().topLeft();

        manager().hidePanel();
        QVERIFY(!manager().isPanelShown());
        QCOMPARE(m_pointer->listeners, 0);
        QVERIFY(!m_clicks->isOpen);
        QCOMPARE(m_clock->clock().pendingTimerCount(), 0);

        movePointer({2500, 600});
        advance(10 * kStep);
        // Motion after hiding no longer moves the panel.
        QCOMPARE(manager().panelFrame().topLeft(), shownAt);
        EscapeCounter escapes;
        field().installEventFilter(&escapes);
        QTest::keyClick(&field(), Qt::Key_Escape);
        // With the panel hidden, Escape reaches the field again, so the panel's Escape handling
        // was removed.
        QCOMPARE(escapes.count, 1);
    }

    void showingTwiceKeepsOneFollowerAndOneMonitorOfEachKind() {
        manager().showPanel();
        movePointer({1200, 700});
        manager().showPanel();
        QCOMPARE(manager().panelFrame().topLeft(), QPointF(1250, 700 - 6 - panelSize().height()));
        QCOMPARE(m_pointer->listeners, 1);
        QCOMPARE(m_clock->clock().pendingTimerCount(), 1);
        // The first click monitor was closed before the second was opened.
        QCOMPARE(m_clicks->openCount, 2);
        QCOMPARE(m_clicks->closeCount, 1);
        QVERIFY(m_clicks->isOpen && m_clicks->isAttached);
        const quint64 mouseDowns = eventMaskBit(GlobalInputEventType::leftMouseDown) |
                                   eventMaskBit(GlobalInputEventType::rightMouseDown);
        // Only left and right button presses are watched.
        QCOMPARE(m_clicks->masks.last(), mouseDowns);

        manager().hidePanel();
        QCOMPARE(m_pointer->listeners, 0);
        QCOMPARE(m_clock->clock().pendingTimerCount(), 0);
        QVERIFY(!m_clicks->isOpen);
        // One Escape monitor: once removed, Escape is no longer taken.
        EscapeCounter escapes;
        field().installEventFilter(&escapes);
        QTest::keyClick(&field(), Qt::Key_Escape);
        QCOMPARE(escapes.count, 1);
    }

    void fieldIsEmptiedAndFocusedEachTimeThePanelComesOnScreen() {
        for (int showing = 0; showing < 2; ++showing) {
            manager().showPanel();
            // Text left from the previous showing is cleared only when the panel is shown again.
            // The check at the end of the loop confirms it survives the hiding.
            QCOMPARE(field().text(), QString());
            QCOMPARE(manager().panel()->focusWidget(), &field());
            QCOMPARE(field().placeholderText(), QStringLiteral("ask mirelo..."));
            QTest::keyClicks(&field(), QStringLiteral("left behind"));
            QTest::keyClick(&field(), Qt::Key_Escape);
            advance(0);
            QVERIFY(!manager().isPanelShown());
            QCOMPARE(field().text(), QStringLiteral("left behind"));
        }
    }

    void submitHandsOnTheTrimmedTextAfterHiding_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("byButton");
        QTest::addColumn<QStringList>("submitted");
        QTest::newRow("Return, spaces around")
            << "  where is the save button?  " << false << QStringList{"where is the save button?"};
        QTest::newRow("Return, tabs and line breaks around") << "\t\n what is this \r\n"
                                                             << false << QStringList{"what is this"};
        QTest::newRow("send button") << "open settings " << true << QStringList{"open settings"};
        QTest::newRow("Return, only white space") << " \t \n " << false << QStringList{};
        QTest::newRow("Return, empty") << "" << false << QStringList{};
    }

    void submitHandsOnTheTrimmedTextAfterHiding() {
        QFETCH(QString, text);
        QFETCH(bool, byButton);
        QFETCH(QStringList, submitted);
        manager().showPanel();
        field().setText(text);
        QAbstractButton& send = manager().bubbleView()->sendButton();
        // The send button is visible only when the trimmed text is non-empty, which matches
        // whether anything is submitted.
        QCOMPARE(send.isVisible(), !submitted.isEmpty());
        QVERIFY(PointerCursorView::isAttached(send));
        if (byButton) {
            QTest::mouseClick(&send, Qt::LeftButton);
        } else {
            QTest::keyClick(&field(), Qt::Key_Return);
        }
        QCOMPARE(m_submitted, submitted);
        if (submitted.isEmpty()) {
            // Text that is empty after trimming sends nothing and leaves the panel open with the
            // keyboard still taken.
            QVERIFY(manager().isPanelShown());
            QCOMPARE(m_focus.calls, QStringList{"take"});
            return;
        }
        // The callback ran after the panel was hidden, because it recorded false.
        QCOMPARE(m_shownAtSubmission, QList<bool>{false});
        // The keyboard went back to the user's application before the question went on.
        QCOMPARE(m_focus.calls, (QStringList{"take", "give back"}));
        QVERIFY(!m_clicks->isOpen);
    }

    void escapeIsConsumedAndClosesThePanel() {
        manager().showPanel();
        EscapeCounter escapes;
        field().installEventFilter(&escapes);
        QTest::keyClicks(&field(), QStringLiteral("ok"));
        QCOMPARE(field().text(), QStringLiteral("ok"));

        QTest::keyClick(&field(), Qt::Key_Escape);
        QCOMPARE(escapes.count, 0);
        // Closed just after the key press is handled.
        QVERIFY(manager().isPanelShown());
        // The close is deferred to the event loop, so it runs only once virtual time moves.
        advance(0);
        QVERIFY(!manager().isPanelShown());
        QVERIFY(m_submitted.isEmpty());
        QCOMPARE(m_focus.calls, (QStringList{"take", "give back"}));
    }

    void mouseDownOutsideThePanelClosesIt_data() {
        QTest::addColumn<GlobalInputEventType>("button");
        QTest::addColumn<bool>("onThePanel");
        QTest::addColumn<bool>("closes");
        QTest::newRow("left button elsewhere") << GlobalInputEventType::leftMouseDown << false << true;
        QTest::newRow("right button elsewhere") << GlobalInputEventType::rightMouseDown << false << true;
        QTest::newRow("left button on the panel") << GlobalInputEventType::leftMouseDown << true << false;
    }

    void mouseDownOutsideThePanelClosesIt() {
        QFETCH(GlobalInputEventType, button);
        QFETCH(bool, onThePanel);
        QFETCH(bool, closes);
        manager().showPanel();
        // Where the pointer is when the click is handled counts; the tracker has not
        // reported it yet, so the panel stays put.
        m_screens.pointer = onThePanel ? manager().panelFrame().center() : QPointF(300, 300);
        QVERIFY(sendClick(button));
        advance(0);
        QCOMPARE(manager().isPanelShown(), !closes);
        if (closes) {
            // The click moves the keyboard itself; it is not given back over it.
            QCOMPARE(m_focus.calls, (QStringList{"take", "leave"}));
            QVERIFY(!m_clicks->isOpen);
        }
        QVERIFY(m_submitted.isEmpty());
    }

    void handlersThatRunAfterTheManagerIsGoneDoNothing() {
        manager().showPanel();
        // The click handler is copied before the manager dies, so it can be called afterwards.
        const auto clickHandler = m_clicks->handler;
        QTest::keyClick(&field(), Qt::Key_Escape);
        // Escape queued a deferred close. Destroying the manager before advance(0) means that
        // close never runs, so the focus is never given back.
        m_manager.reset();
        QVERIFY(!m_clicks->isOpen);
        QCOMPARE(m_pointer->listeners, 0);
        clickHandler(GlobalInputEvent{GlobalInputEventType::leftMouseDown, GlobalKeyCode::other, 0});
        m_pointer->moveTo({100, 100});
        advance(1);
        QCOMPARE(m_clock->clock().pendingTimerCount(), 0);
        QCOMPARE(m_focus.calls, QStringList{"take"});
    }

    void withoutAClickMonitorEscapeStillCloses() {
        // The fake refuses to open. One attempt is made, and the panel opens anyway without a
        // click monitor.
        m_clicks->refuseOpen = true;
        manager().showPanel();
        QCOMPARE(m_clicks->openCount, 1);
        QVERIFY(!m_clicks->isOpen);
        QTest::keyClick(&field(), Qt::Key_Escape);
        advance(0);
        QVERIFY(!manager().isPanelShown());
    }
};

QTEST_MAIN(TextInputPanelTests)
#include "TextInputPanelTests.moc"
