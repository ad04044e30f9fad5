/*
 * Exercises the global push-to-talk monitor over a fake global input source. Each test builds a
 * fresh monitor around a FakeGlobalInputMonitor sharing a Record, and pushes keyboard events
 * through that record. It then checks what the monitor publishes and how it opens, attaches,
 * detaches and closes the source. The table-driven case covers the Control+Alt hold chord, Alt+N
 * and bare Escape, with the modifiers that do or don't disqualify each. The remaining cases pin
 * the pressed-state signal order, repeated start and stop, refused and lost sources, and
 * destruction.
 */
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"
#include "Voice/FakeGlobalInputMonitor.h"
#include "Voice/GlobalPushToTalkShortcutMonitor.h"
#include "Voice/PublishedShortcuts.h"

#include <QSignalSpy>
#include <QTest>

using namespace mirelo;
namespace Flag = GlobalModifierFlag;

using Events = QList<GlobalInputEvent>;
using Transitions = QList<ShortcutTransition>;
// Registered so the event and transition lists can be QTest data columns.
Q_DECLARE_METATYPE(Events)
Q_DECLARE_METATYPE(Transitions)

namespace {

// Compared verbatim with the captured log, so any change to the monitor's wording must be mirrored
// here.
const QString kTapWarning = QStringLiteral("⚠️ Global push-to-talk: couldn't create CGEvent tap");
const QString kSourceWarning =
    QStringLiteral("⚠️ Global push-to-talk: couldn't create event tap run loop source");

// Modifier changes carry GlobalKeyCode::other; only the flags decide the chord.
GlobalInputEvent flagsChanged(quint64 flags) {
    return {GlobalInputEventType::flagsChanged, GlobalKeyCode::other, flags};
}
// Flags default to none, so keyDown(key) is the bare key.
GlobalInputEvent keyDown(quint16 keyCode, quint64 flags = 0) {
    return {GlobalInputEventType::keyDown, keyCode, flags};
}
GlobalInputEvent keyUp(quint16 keyCode, quint64 flags = 0) {
    return {GlobalInputEventType::keyUp, keyCode, flags};
}

// The hold-to-talk chord: pressed while both bits are set.
constexpr quint64 kControlAlt = Flag::control | Flag::alt;

using Published = testing::PublishedShortcuts;

} // namespace

class GlobalPushToTalkShortcutMonitorTests : public QObject {
    Q_OBJECT

    std::shared_ptr<FakeGlobalInputMonitor::Record> m_record;
    std::unique_ptr<GlobalPushToTalkShortcutMonitor> m_monitor;

    // True while the source delivers; the tests expect false once the monitor has stopped or the
    // source was lost.
    bool send(const GlobalInputEvent& event) { return FakeGlobalInputMonitor::send(*m_record, event); }

private slots:
    // A fresh record per test, so every open, attach and close count starts at zero.
    void init() {
        m_record = std::make_shared<FakeGlobalInputMonitor::Record>();
        // The monitor owns the fake input monitor while the test shares its record, so the record
        // stays readable after the monitor is destroyed.
        m_monitor = std::make_unique<GlobalPushToTalkShortcutMonitor>(
            std::make_unique<FakeGlobalInputMonitor>(m_record));
    }
    void cleanup() { m_monitor.reset(); }

    void publishesTheGesturesOfAnEventSequence_data() {
        QTest::addColumn<Events>("events");
        QTest::addColumn<Transitions>("transitions");
        QTest::addColumn<int>("newSessions");
        QTest::addColumn<int>("escapes");
        const auto pressed = ShortcutTransition::pressed;
        const auto released = ShortcutTransition::released;
        const auto cancelled = ShortcutTransition::cancelled;

        QTest::newRow("control then alt, alt up first")
            << Events{flagsChanged(Flag::control), flagsChanged(kControlAlt), flagsChanged(Flag::control),
                      flagsChanged(0)}
            << Transitions{pressed, released} << 0 << 0;
        QTest::newRow("alt then control, control up first")
            << Events{flagsChanged(Flag::alt), flagsChanged(kControlAlt), flagsChanged(Flag::alt),
                      flagsChanged(0)}
            << Transitions{pressed, released} << 0 << 0;
        QTest::newRow("with shift and super held too")
            << Events{flagsChanged(Flag::shift), flagsChanged(Flag::shift | Flag::super),
                      flagsChanged(Flag::shift | Flag::super | Flag::control),
                      flagsChanged(Flag::shift | Flag::super | kControlAlt),
                      flagsChanged(Flag::shift | Flag::super)}
            << Transitions{pressed, released} << 0 << 0;
        // Once pressed, shift and caps lock coming and going change nothing: no release and no
        // cancel, and the press is still held at the end.
        QTest::newRow("shift goes down and up while held")
            << Events{flagsChanged(kControlAlt), flagsChanged(kControlAlt | Flag::shift),
                      flagsChanged(kControlAlt), flagsChanged(kControlAlt | Flag::capsLock)}
            << Transitions{pressed} << 0 << 0;
        QTest::newRow("alone neither control nor alt is the shortcut")
            << Events{flagsChanged(Flag::control), flagsChanged(0), flagsChanged(Flag::alt), flagsChanged(0)}
            << Transitions{} << 0 << 0;
        // The second flagsChanged(0) finds nothing pressed, so only one released is published.
        QTest::newRow("a repeated release sends one released")
            << Events{flagsChanged(kControlAlt), flagsChanged(Flag::control), flagsChanged(Flag::control),
                      flagsChanged(0), flagsChanged(0)}
            << Transitions{pressed, released} << 0 << 0;
        // Control+Alt+<key> is the desktop's shortcut: the press ends there, and the chord
        // counts again once it has been let go.
        for (const auto& [name, key] :
             {std::pair{"another key", GlobalKeyCode::other}, std::pair{"n", GlobalKeyCode::n},
              std::pair{"escape", GlobalKeyCode::escape}}) {
            // The first keyDown cancels the press. The repeat, the key-up and the later flag
            // changes inside the chord publish nothing, and dropping to control alone sends no
            // released because the press was already cancelled. Escape held with the chord counts
            // here only as a cancelling key, not as an escape.
            QTest::addRow("%s while held cancels the press", name)
                << Events{flagsChanged(kControlAlt),
                          keyDown(key, kControlAlt),
                          keyDown(key, kControlAlt),
                          keyUp(key, kControlAlt),
                          flagsChanged(kControlAlt | Flag::shift),
                          flagsChanged(kControlAlt),
                          flagsChanged(Flag::control)}
                << Transitions{pressed, cancelled} << 0 << 0;
        }
        // Trace: the chord gives pressed, and the key gives cancelled. Alt alone breaks the chord,
        // so Control+Alt again gives pressed and 0 gives released.
        QTest::newRow("after a cancelled press the chord presses again once let go")
            << Events{flagsChanged(kControlAlt), keyDown(GlobalKeyCode::other, kControlAlt),
                      flagsChanged(Flag::alt), flagsChanged(kControlAlt), flagsChanged(0)}
            << Transitions{pressed, cancelled, pressed, released} << 0 << 0;
        // A key-down before the chord is complete, and a key-up while it is held, neither cancel;
        // only key-downs while pressed do.
        QTest::newRow("a key before the chord is complete leaves it alone")
            << Events{flagsChanged(Flag::control), keyDown(GlobalKeyCode::other, Flag::control),
                      flagsChanged(kControlAlt), keyUp(GlobalKeyCode::other, kControlAlt), flagsChanged(0)}
            << Transitions{pressed, released} << 0 << 0;

        // Only the key-down counts as a new session; its key-up publishes nothing.
        QTest::newRow("alt+n") << Events{keyDown(GlobalKeyCode::n, Flag::alt),
                                         keyUp(GlobalKeyCode::n, Flag::alt)}
                               << Transitions{} << 1 << 0;
        // Every auto-repeated key-down counts, so three events give three new sessions.
        QTest::newRow("alt+n repeated by the keyboard")
            << Events{keyDown(GlobalKeyCode::n, Flag::alt), keyDown(GlobalKeyCode::n, Flag::alt),
                      keyDown(GlobalKeyCode::n, Flag::alt)}
            << Transitions{} << 3 << 0;
        // Bits the monitor does not treat as modifiers leave Alt+N recognised.
        QTest::newRow("alt+n with device-dependent bits")
            << Events{keyDown(GlobalKeyCode::n, Flag::alt | 0x20)} << Transitions{} << 1 << 0;
        QTest::newRow("n alone") << Events{keyDown(GlobalKeyCode::n)} << Transitions{} << 0 << 0;
        // Any extra named modifier, caps lock included, disqualifies Alt+N.
        QTest::newRow("alt+n with caps lock")
            << Events{keyDown(GlobalKeyCode::n, Flag::alt | Flag::capsLock)} << Transitions{} << 0 << 0;
        QTest::newRow("alt+n with shift")
            << Events{keyDown(GlobalKeyCode::n, Flag::alt | Flag::shift)} << Transitions{} << 0 << 0;
        QTest::newRow("alt+n with control")
            << Events{keyDown(GlobalKeyCode::n, kControlAlt)} << Transitions{} << 0 << 0;
        QTest::newRow("alt+n with super")
            << Events{keyDown(GlobalKeyCode::n, Flag::alt | Flag::super)} << Transitions{} << 0 << 0;
        QTest::newRow("alt+n with altgr held")
            << Events{keyDown(GlobalKeyCode::n, Flag::alt | Flag::otherModifier)} << Transitions{} << 0 << 0;
        QTest::newRow("alt with another key")
            << Events{keyDown(GlobalKeyCode::other, Flag::alt)} << Transitions{} << 0 << 0;

        // Bare Escape counts once, on key-down.
        QTest::newRow("escape") << Events{keyDown(GlobalKeyCode::escape), keyUp(GlobalKeyCode::escape)}
                                << Transitions{} << 0 << 1;
        QTest::newRow("escape with device-dependent bits")
            << Events{keyDown(GlobalKeyCode::escape, 0x100)} << Transitions{} << 0 << 1;
        // Each listed modifier alone is enough to disqualify Escape.
        for (const auto& [name, flag] : {std::pair{"caps lock", Flag::capsLock},
                                         std::pair{"shift", Flag::shift}, std::pair{"control", Flag::control},
                                         std::pair{"alt", Flag::alt}, std::pair{"super", Flag::super}}) {
            QTest::addRow("escape with %s", name)
                << Events{keyDown(GlobalKeyCode::escape, flag)} << Transitions{} << 0 << 0;
        }
        QTest::newRow("key-ups never publish")
            << Events{keyUp(GlobalKeyCode::escape), keyUp(GlobalKeyCode::n, Flag::alt),
                      keyUp(GlobalKeyCode::other, kControlAlt)}
            << Transitions{} << 0 << 0;
    }
    // Every event must be delivered, and the transitions and both counts must match exactly. The
    // final pressed state must equal whether the last transition was a pressed.
    void publishesTheGesturesOfAnEventSequence() {
        QFETCH(Events, events);
        QFETCH(Transitions, transitions);
        QFETCH(int, newSessions);
        QFETCH(int, escapes);

        // Subscribes before start so nothing published is missed.
        Published published(*m_monitor);
        m_monitor->start();
        for (const auto& event : events) {
            QVERIFY(send(event));
        }
        QCOMPARE(published.transitions, transitions);
        QCOMPARE(published.newSessions, newSessions);
        QCOMPARE(published.escapes, escapes);
        QCOMPARE(m_monitor->isShortcutCurrentlyPressed(),
                 !transitions.isEmpty() && transitions.last() == ShortcutTransition::pressed);
    }

    // The pressed state changes before shortcutTransition is emitted. Trace: the chord makes a
    // handler see true, the added shift emits nothing, and 0 makes a handler see false, giving two
    // change signals in all.
    void pressedStateIsPublishedBeforeTheTransition() {
        QSignalSpy changes(m_monitor.get(),
                           &GlobalPushToTalkShortcutMonitor::isShortcutCurrentlyPressedChanged);
        QList<bool> stateSeenByTransition;
        connect(m_monitor.get(), &ShortcutMonitorControl::shortcutTransition, this,
                [&] { stateSeenByTransition.append(m_monitor->isShortcutCurrentlyPressed()); });
        m_monitor->start();
        send(flagsChanged(kControlAlt));
        send(flagsChanged(kControlAlt | Flag::shift));
        send(flagsChanged(0));
        QCOMPARE(stateSeenByTransition, (QList<bool>{true, false}));
        QCOMPARE(changes.count(), 2);
    }

    // A second start on a working source opens and attaches nothing more, and the requested event
    // mask is pinned exactly.
    void startOpensOneListenOnlyKeyboardSource() {
        m_monitor->start();
        m_monitor->start();
        QCOMPARE(m_record->openCount, 1);
        QCOMPARE(m_record->attachCount, 1);
        QCOMPARE(m_record->masks, QList<quint64>{0x1C00});
        QVERIFY(m_record->isAttached);
    }

    // Without a start there is no source to detach or close.
    void stopWithoutStartDoesNothing() {
        m_monitor->stop();
        QCOMPARE(m_record->detachCount, 0);
        QCOMPARE(m_record->closeCount, 0);
    }

    // Stop while pressed clears the state without publishing released and closes the source, so a
    // later event is not delivered. Because the state was cleared, the next start and chord
    // publish pressed again.
    void stopWhileHeldSendsNoReleaseAndTheNextStartPressesAgain() {
        Published published(*m_monitor);
        m_monitor->start();
        send(flagsChanged(kControlAlt));
        m_monitor->stop();
        QCOMPARE(published.transitions, Transitions{ShortcutTransition::pressed});
        QVERIFY(!m_monitor->isShortcutCurrentlyPressed());
        QVERIFY(!m_record->isOpen);
        QCOMPARE(m_record->detachCount, 1);
        QCOMPARE(m_record->closeCount, 1);
        QVERIFY(!send(flagsChanged(0)));

        m_monitor->start();
        send(flagsChanged(kControlAlt));
        QCOMPARE(published.transitions,
                 (Transitions{ShortcutTransition::pressed, ShortcutTransition::pressed}));
    }

    // A refused open leaves nothing to close; a refused attach closes the source that did open.
    void aRefusedStartWarnsAndALaterStartTriesAgain_data() {
        QTest::addColumn<bool>("refuseOpen");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<int>("closesAfterRefusal");
        QTest::newRow("no source") << true << kTapWarning << 0;
        QTest::newRow("cannot attach") << false << kSourceWarning << 1;
    }
    // The failed start warns once. Its attempt still counts, so the retry brings openCount to two,
    // and the retry adds no second log line.
    void aRefusedStartWarnsAndALaterStartTriesAgain() {
        QFETCH(bool, refuseOpen);
        QFETCH(QString, warning);
        QFETCH(int, closesAfterRefusal);
        LogCapture log;
        m_record->refuseOpen = refuseOpen;
        m_record->refuseAttach = !refuseOpen;
        m_monitor->start();
        QCOMPARE(log.lines(), QStringList{warning});
        QVERIFY(!m_record->isOpen);
        QCOMPARE(m_record->closeCount, closesAfterRefusal);
        // Nothing is kept, so stopping touches nothing.
        m_monitor->stop();
        QCOMPARE(m_record->detachCount, 0);
        QCOMPARE(m_record->closeCount, closesAfterRefusal);

        m_record->refuseOpen = false;
        m_record->refuseAttach = false;
        m_monitor->start();
        QCOMPARE(m_record->openCount, 2);
        QVERIFY(m_record->isAttached);
        QCOMPARE(log.lines().size(), 1);
    }

    // The periodic permission refresh calls start(): a source that lost its connection is
    // closed and opened again, a working one is kept.
    void aLostSourceIsOpenedAgainByTheNextStart() {
        Published published(*m_monitor);
        m_monitor->start();
        // A lost source stops delivering events, so send reports false.
        FakeGlobalInputMonitor::lose(*m_record);
        QVERIFY(!send(flagsChanged(kControlAlt)));

        m_monitor->start();
        // The next start closes the lost source and then opens and attaches a new one.
        QCOMPARE(m_record->closeCount, 1);
        QCOMPARE(m_record->openCount, 2);
        QCOMPARE(m_record->attachCount, 2);
        QVERIFY(send(flagsChanged(kControlAlt)));
        QVERIFY(send(flagsChanged(0)));
        QCOMPARE(published.transitions,
                 (Transitions{ShortcutTransition::pressed, ShortcutTransition::released}));
        // A working source is kept, so openCount stays at two.
        m_monitor->start();
        QCOMPARE(m_record->openCount, 2);
    }

    // Destroying a started monitor closes the source and drops its handler.
    void destructionClosesTheSource() {
        m_monitor->start();
        m_monitor.reset();
        QVERIFY(!m_record->isOpen);
        QVERIFY(!m_record->handler);
    }
};

// Runs without a GUI application; the monitor only needs a core event loop for its signals.
QTEST_GUILESS_MAIN(GlobalPushToTalkShortcutMonitorTests)
#include "GlobalPushToTalkShortcutMonitorTests.moc"
