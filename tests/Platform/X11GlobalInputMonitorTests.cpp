/*
 * Qt Test cases for X11GlobalInputMonitor on its own and as the source behind
 * GlobalPushToTalkShortcutMonitor. Input is injected through InputPeer commands ("key", "button",
 * "pointer", "group", "sync") while the peer records the presses its window receives.
 * TappedInputMonitor copies every delivered event into a shared list, so a test can wait until a
 * trailing Escape has been seen and then check the published signals. Most cases need
 * MIRELO_TEST_DESKTOP and skip without it; the reconnect case runs its own BareXServer and uses
 * xdotool.
 */
#include "InputPeer.h"
#include "Platform/BareXServer.h"
#include "Platform/Linux/X11GlobalInputMonitor.h"
#include "Support/Log.h"
#include "Support/VirtualClock.h"
#include "TestSupport/LogCapture.h"
#include "Voice/GlobalPushToTalkShortcutMonitor.h"
#include "Voice/PublishedShortcuts.h"

#include <QProcess>
#include <QTest>

using namespace mirelo;
using mirelo::test::InputPeer;

using Transitions = QList<ShortcutTransition>;
// Lets the QTest data columns hold a list of transitions.
Q_DECLARE_METATYPE(Transitions)

namespace {

constexpr quint8 kEscape = 9;

// The real source, with every event it delivers also kept for the test.
class TappedInputMonitor final : public GlobalInputMonitor {
public:
    explicit TappedInputMonitor(std::shared_ptr<QList<GlobalInputEvent>> seen)
        : m_seen(std::move(seen)) {}
    // The event is added to the shared list before the handler runs, so a test that sees it knows
    // the monitor has handled it too.
    bool open(quint64 eventMask, EventHandler handler) override {
        return m_real.open(eventMask, [seen = m_seen, handler](const GlobalInputEvent& event) {
            seen->append(event);
            handler(event);
        });
    }
    bool attachToEventLoop() override { return m_real.attachToEventLoop(); }
    void detachFromEventLoop() override { m_real.detachFromEventLoop(); }
    void close() override { m_real.close(); }
    bool isOpen() const override { return m_real.isOpen(); }

private:
    X11GlobalInputMonitor m_real;
    std::shared_ptr<QList<GlobalInputEvent>> m_seen;
};

// "+37 +64 -64 -37": X keycodes going down (+) and up (-).
struct KeyStroke {
    quint8 keycode;
    bool down;
};
// "+37" becomes keycode 37 going down; any token not starting with '+' is an up stroke, and a
// non-number gives keycode 0.
QList<KeyStroke> parseStrokes(const QString& sequence) {
    QList<KeyStroke> strokes;
    for (const auto& token : sequence.split(u' ', Qt::SkipEmptyParts)) {
        strokes.append({static_cast<quint8>(token.mid(1).toUInt()), token.startsWith(u'+')});
    }
    return strokes;
}

using Published = testing::PublishedShortcuts;

} // namespace

class X11GlobalInputMonitorTests : public QObject {
    Q_OBJECT

    InputPeer m_peer;

    bool peer(const QString& command) { return m_peer.send(command); }
    // Stops at the first command the peer refuses.
    bool type(const QList<KeyStroke>& strokes) {
        for (const auto& stroke : strokes) {
            if (!peer(QStringLiteral("key %1 %2").arg(stroke.keycode).arg(stroke.down ? 1 : 0))) {
                return false;
            }
        }
        return true;
    }

private slots:
    void initTestCase() {
        // Without the test desktop the peer is not started and the desktop cases skip themselves.
        if (qEnvironmentVariableIsEmpty("MIRELO_TEST_DESKTOP")) {
            return;
        }
        QVERIFY2(m_peer.start(QStringLiteral(MIRELO_INPUT_PEER)), "the peer window did not come up");
    }
    void cleanupTestCase() { m_peer.stop(); }

    void openingWithoutAnXServerFailsAndSaysWhy() {
        LogCapture log;
        // A display number that no server here is expected to serve.
        X11GlobalInputMonitor monitor(QStringLiteral(":4999"));
        QVERIFY(!monitor.open(eventMaskBit(GlobalInputEventType::keyDown), [](const GlobalInputEvent&) {}));
        QVERIFY(!monitor.attachToEventLoop());
        // Both the failed open and the failed attach yield exactly one such warning line.
        QCOMPARE(log.linesStartingWith(
                        QStringLiteral("⚠️ Global input: cannot connect to the X display \":4999\""))
                     .size(),
                 1);
    }

    // Rows that press Caps Lock or Num Lock press it twice, so the lock is off again when the row
    // ends.
    void keysFromTheFocusedWindowReachTheShortcutMonitor_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<Transitions>("transitions");
        QTest::addColumn<int>("newSessions");
        QTest::addColumn<int>("escapes");
        const auto pressed = ShortcutTransition::pressed;
        const auto released = ShortcutTransition::released;
        // Xvfb's keymap: Escape 9, Control_L 37, Shift_L 50, n 57, Alt_L 64, Caps_Lock 66,
        // Num_Lock 77, ISO_Level3_Shift 92, Control_R 105, Alt_R 108.
        QTest::newRow("control then alt") << "+37 +64 -64 -37" << Transitions{pressed, released} << 0 << 0;
        QTest::newRow("alt then control") << "+64 +37 -37 -64" << Transitions{pressed, released} << 0 << 0;
        QTest::newRow("right control and right alt")
            << "+105 +108 -105 -108" << Transitions{pressed, released} << 0 << 0;
        QTest::newRow("shift goes down and up while held")
            << "+37 +64 +50 -50 -64 -37" << Transitions{pressed, released} << 0 << 0;
        // A repeated release must not publish a second released transition.
        QTest::newRow("released twice, as xdotool does")
            << "+37 +64 -64 -64 -37 -37" << Transitions{pressed, released} << 0 << 0;
        QTest::newRow("control and level-3 shift (AltGr) is not the shortcut")
            << "+37 +92 -92 -37" << Transitions{} << 0 << 0;
        QTest::newRow("alt+n") << "+64 +57 -57 -64" << Transitions{} << 1 << 0;
        QTest::newRow("alt+n with caps lock on")
            << "+66 -66 +64 +57 -57 -64 +66 -66" << Transitions{} << 0 << 0;
        QTest::newRow("alt+n with shift") << "+64 +50 +57 -57 -50 -64" << Transitions{} << 0 << 0;
        QTest::newRow("level-3 shift+n") << "+92 +57 -57 -92" << Transitions{} << 0 << 0;
        QTest::newRow("escape") << "+9 -9" << Transitions{} << 0 << 1;
        QTest::newRow("escape with caps lock on") << "+66 -66 +9 -9 +66 -66" << Transitions{} << 0 << 0;
        // Num Lock does not block Escape, unlike Caps Lock in the row before.
        QTest::newRow("escape with num lock on, which does not count")
            << "+77 -77 +9 -9 +77 -77" << Transitions{} << 0 << 1;
        QTest::newRow("escape with control") << "+37 +9 -9 -37" << Transitions{} << 0 << 0;
    }
    void keysFromTheFocusedWindowReachTheShortcutMonitor() {
        if (qEnvironmentVariableIsEmpty("MIRELO_TEST_DESKTOP")) {
            QSKIP("needs the test desktop (MIRELO_TEST_DESKTOP)");
        }
        QFETCH(QString, keys);
        QFETCH(Transitions, transitions);
        QFETCH(int, newSessions);
        QFETCH(int, escapes);
        // Held keys repeat only when the test moves time on.
        ScopedVirtualClock time;

        auto seen = std::make_shared<QList<GlobalInputEvent>>();
        // The shortcut monitor owns the tapped source; the test keeps only the shared list of
        // events.
        GlobalPushToTalkShortcutMonitor monitor(std::make_unique<TappedInputMonitor>(seen));
        Transitions published;
        int publishedNewSessions = 0;
        int publishedEscapes = 0;
        connect(&monitor, &ShortcutMonitorControl::shortcutTransition, this,
                [&](ShortcutTransition transition) { published.append(transition); });
        connect(&monitor, &ShortcutMonitorControl::newSessionShortcut, this, [&] { ++publishedNewSessions; });
        connect(&monitor, &ShortcutMonitorControl::escapeKey, this, [&] { ++publishedEscapes; });
        monitor.start();

        // A bare Escape closes every sequence: once it has been seen, so has all before it.
        const auto strokes = parseStrokes(keys) + parseStrokes(QStringLiteral("+9 -9"));
        // Cleared so that the comparison at the end covers only this row's keys.
        m_peer.presses.clear();
        QVERIFY(type(strokes));
        qsizetype escapeDowns = 0;
        QList<quint8> sentPresses;
        for (const auto& stroke : strokes) {
            escapeDowns += stroke.down && stroke.keycode == kEscape ? 1 : 0;
            if (stroke.down) {
                sentPresses.append(stroke.keycode);
            }
        }
        const auto seenEscapeDowns = [&] {
            return std::count_if(seen->begin(), seen->end(), [](const GlobalInputEvent& event) {
                return event.type == GlobalInputEventType::keyDown && event.keyCode == GlobalKeyCode::escape;
            });
        };
        // Events arrive in order, so once every Escape press has been seen, every earlier stroke
        // has been handled too.
        QTRY_COMPARE_WITH_TIMEOUT(seenEscapeDowns(), escapeDowns, 5000);

        QCOMPARE(published, transitions);
        QCOMPARE(publishedNewSessions, newSessions);
        QCOMPARE(publishedEscapes, escapes + 1);
        // Every row releases all of its keys, so the shortcut ends up not held.
        QVERIFY(!monitor.isShortcutCurrentlyPressed());
        // The focused window got every key: the monitor only listens.
        QCOMPARE(m_peer.presses, sentPresses);
    }

    // With a second layout whose right Alt is AltGr, that key is Alt only while the first
    // group is active; a key keeps the role it went down with.
    void aModifiersRoleIsReadInTheLayoutGroupActiveWhenItGoesDown() {
        if (qEnvironmentVariableIsEmpty("MIRELO_TEST_DESKTOP")) {
            QSKIP("needs the test desktop (MIRELO_TEST_DESKTOP)");
        }
        // Runs on every exit, including a failed check, so later cases get the single us layout
        // back.
        const auto restoreLayout = qScopeGuard([this] {
            QProcess::execute(QStringLiteral("setxkbmap"), {"-layout", "us"});
            peer(QStringLiteral("sync"));
        });
        // Group 0 is us and group 1 is de.
        QCOMPARE(QProcess::execute(QStringLiteral("setxkbmap"), {"-layout", "us,de"}), 0);
        ScopedVirtualClock time;
        auto seen = std::make_shared<QList<GlobalInputEvent>>();
        GlobalPushToTalkShortcutMonitor monitor(std::make_unique<TappedInputMonitor>(seen));
        Published published(monitor);
        monitor.start();
        qsizetype escapesSent = 0;
        // Keys, each step closed by a bare Escape so that all before it has been seen.
        const auto typeAndWait = [&](const QString& keys) {
            const auto escapesSeen = [&] {
                return std::count_if(seen->begin(), seen->end(), [](const GlobalInputEvent& event) {
                    return event.type == GlobalInputEventType::keyDown &&
                           event.keyCode == GlobalKeyCode::escape;
                });
            };
            // seen is never cleared, so the wait compares against the running total of Escapes
            // sent.
            ++escapesSent;
            return type(parseStrokes(keys + QStringLiteral(" +9 -9"))) &&
                   QTest::qWaitFor([&] { return escapesSeen() == escapesSent; }, 5000);
        };
        const auto pressed = ShortcutTransition::pressed;
        const auto released = ShortcutTransition::released;

        // Second group (de): right Alt is AltGr.
        QVERIFY(peer(QStringLiteral("group 1")));
        // While right Alt is AltGr, Control with it is no shortcut and with n it is no new
        // session.
        QVERIFY(typeAndWait(QStringLiteral("+37 +108 -108 -37 +108 +57 -57 -108")));
        QCOMPARE(published.transitions, Transitions{});
        QCOMPARE(published.newSessions, 0);
        // Left Alt is Alt in both.
        QVERIFY(typeAndWait(QStringLiteral("+37 +64 -64 -37")));
        QCOMPARE(published.transitions, (Transitions{pressed, released}));

        // First group (us): right Alt is Alt again.
        QVERIFY(peer(QStringLiteral("group 0")));
        QVERIFY(typeAndWait(QStringLiteral("+37 +108 -108 -37 +108 +57 -57 -108")));
        // The same strokes in the us group give a press and release and one new session.
        QCOMPARE(published.transitions, (Transitions{pressed, released, pressed, released}));
        QCOMPARE(published.newSessions, 1);

        // Down as Alt in the first group, up after a switch to the second: still Alt.
        QVERIFY(type(parseStrokes(QStringLiteral("+37 +108"))));
        QVERIFY(peer(QStringLiteral("group 1")));
        // The release comes under group 1, yet it still ends the shortcut.
        QVERIFY(typeAndWait(QStringLiteral("-108 -37")));
        QCOMPARE(published.transitions,
                 (Transitions{pressed, released, pressed, released, pressed, released}));
        QVERIFY(!monitor.isShortcutCurrentlyPressed());
    }

    void mouseButtonsArriveAsLeftAndRightMouseDown() {
        if (qEnvironmentVariableIsEmpty("MIRELO_TEST_DESKTOP")) {
            QSKIP("needs the test desktop (MIRELO_TEST_DESKTOP)");
        }
        QList<GlobalInputEventType> seen;
        X11GlobalInputMonitor monitor;
        // Only left and right button presses are asked for.
        QVERIFY(monitor.open(eventMaskBit(GlobalInputEventType::leftMouseDown) |
                                 eventMaskBit(GlobalInputEventType::rightMouseDown),
                             [&](const GlobalInputEvent& event) { seen.append(event.type); }));
        QVERIFY(monitor.attachToEventLoop());
        // Moves the pointer into the peer window before clicking.
        const QPoint inside = m_peer.window.center();
        QVERIFY(peer(QStringLiteral("pointer %1 %2").arg(inside.x()).arg(inside.y())));
        // The wheel (button 4) is no click; keys are not asked for.
        for (const auto* command : {"button 1 1", "button 1 0", "button 4 1", "button 4 0", "key 57 1",
                                    "key 57 0", "button 3 1", "button 3 0"}) {
            QVERIFY(peer(QString::fromLatin1(command)));
        }
        // Waits for both clicks; the wheel and the key must add nothing, and the order is checked
        // next.
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 2, 5000);
        QCOMPARE(seen, (QList<GlobalInputEventType>{GlobalInputEventType::leftMouseDown,
                                                    GlobalInputEventType::rightMouseDown}));

        // After close, further clicks must not reach the handler, even once queued events have
        // been processed.
        monitor.close();
        QVERIFY(peer(QStringLiteral("button 1 1")));
        QVERIFY(peer(QStringLiteral("button 1 0")));
        QCoreApplication::processEvents();
        QCOMPARE(seen.size(), 2);
    }

    // The monitor's X connection goes with its server. The next start(), as the periodic
    // permission refresh makes it, opens the source again: refused while no server answers,
    // working once one is back on the display.
    void aSourceThatLostItsXServerIsOpenedAgainByTheNextStart() {
        ScopedVirtualClock time;
        // The display is used again after its server stops. Servers that pick their own number
        // take the lowest free one, so other tests running beside this one would soon take a
        // low number it freed: this one lives far above them.
        std::unique_ptr<test::BareXServer> server;
        for (int candidate = 0; candidate < 50 && server == nullptr; ++candidate) {
            // Spreads numbers over 3000 to 22999 by process: pid 1234 gives 1234 * 50 = 61700,
            // modulo 20000 is 1700, so display :4700, then :4701 on the next try.
            const int number = 3000 + (QCoreApplication::applicationPid() * 50 + candidate) % 20000;
            server = std::make_unique<test::BareXServer>(QStringList{}, QStringLiteral(":%1").arg(number));
            // A server that never comes up, for example on a number already taken, is dropped and
            // the next number tried.
            if (!server->waitUntilReady()) {
                server.reset();
            }
        }
        QVERIFY(server != nullptr);
        const QString display = server->display();
        auto owned = std::make_unique<X11GlobalInputMonitor>(display);
        // A raw pointer stays usable after ownership moves into the monitor, for as long as the
        // monitor lives.
        const X11GlobalInputMonitor* source = owned.get();
        GlobalPushToTalkShortcutMonitor monitor(std::move(owned));
        Transitions published;
        connect(&monitor, &ShortcutMonitorControl::shortcutTransition, this,
                [&](ShortcutTransition transition) { published.append(transition); });
        LogCapture log;
        monitor.start();
        QVERIFY(source->isOpen());

        // Stopping the server; QTRY_VERIFY runs the event loop so the monitor can notice the lost
        // connection.
        server.reset();
        QTRY_VERIFY(!source->isOpen());
        QVERIFY(log.contains(QStringLiteral("⚠️ Global input: lost the connection to the X server")));
        // With no server on the display this start cannot reopen the source, and the failure is
        // logged.
        monitor.start();
        QVERIFY(log.contains(QStringLiteral("⚠️ Global push-to-talk: couldn't create CGEvent tap")));

        // A new server on the same display the monitor was given.
        test::BareXServer again({}, display);
        QVERIFY(again.waitUntilReady());
        monitor.start();
        QVERIFY(source->isOpen());
        // xdotool runs with DISPLAY set to the new server, since the peer lives on the test
        // desktop.
        QProcess keys;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        keys.setProcessEnvironment(environment);
        keys.start(QStringLiteral("xdotool"),
                   {"keydown", "Control_L", "keydown", "Alt_L", "keyup", "Alt_L", "keyup", "Control_L"});
        QVERIFY(keys.waitForFinished(10000));
        QCOMPARE(keys.exitCode(), 0);
        // Control_L then Alt_L gives one press and one release, so the reopened source delivers
        // keys.
        QTRY_COMPARE(published, (Transitions{ShortcutTransition::pressed, ShortcutTransition::released}));
    }

    // Last: the peer window goes on receiving the server's own repeats of held keys.
    void aHeldKeyRepeatsAtTheServersDelayAndRate() {
        if (qEnvironmentVariableIsEmpty("MIRELO_TEST_DESKTOP")) {
            QSKIP("needs the test desktop (MIRELO_TEST_DESKTOP)");
        }
        // "xset r rate" with no values puts the server's repeat back to its defaults.
        const auto restoreRate = qScopeGuard([] {
            QProcess::execute(QStringLiteral("xset"), {"r", "rate"});
        });
        ScopedVirtualClock time;
        auto seen = std::make_shared<QList<GlobalInputEvent>>();
        GlobalPushToTalkShortcutMonitor monitor(std::make_unique<TappedInputMonitor>(seen));
        int newSessions = 0;
        int escapes = 0;
        connect(&monitor, &ShortcutMonitorControl::newSessionShortcut, this, [&] { ++newSessions; });
        connect(&monitor, &ShortcutMonitorControl::escapeKey, this, [&] { ++escapes; });
        monitor.start();
        // Changed while the monitor runs: a delay of 300 ms, then 20 a second.
        QCOMPARE(QProcess::execute(QStringLiteral("xset"), {"r", "rate", "300", "20"}), 0);
        // Counts delivered events of one type and key.
        const auto seenCount = [&](GlobalInputEventType type, quint16 keyCode) {
            return std::count_if(seen->begin(), seen->end(), [&](const GlobalInputEvent& event) {
                return event.type == type && event.keyCode == keyCode;
            });
        };
        const auto keyDown = GlobalInputEventType::keyDown;

        QVERIFY(type(parseStrokes(QStringLiteral("+64 +57"))));
        // The first n press is one new session; with a 300 ms delay and a 50 ms period, no repeat
        // comes by 0.29 s, one at 0.30 s, and two more by 0.41 s, at 0.35 and 0.40, making 4.
        QTRY_COMPARE_WITH_TIMEOUT(seenCount(keyDown, GlobalKeyCode::n), 1, 5000);
        time.advance(0.29);
        QCOMPARE(newSessions, 1);
        time.advance(0.02);
        QCOMPARE(newSessions, 2);
        time.advance(0.1);
        QCOMPARE(newSessions, 4);

        // Another key takes the repeat over; its repeats are no Alt+N.
        QVERIFY(type(parseStrokes(QStringLiteral("+58"))));
        QTRY_COMPARE_WITH_TIMEOUT(seenCount(keyDown, GlobalKeyCode::other), 1, 5000);
        time.advance(1);
        QCOMPARE(newSessions, 4);
        // After the 300 ms delay, 0.7 s at 20 a second gives well over 10 repeats.
        QVERIFY(seenCount(keyDown, GlobalKeyCode::other) > 10);

        QVERIFY(type(parseStrokes(QStringLiteral("-58 -57 -64 +9"))));
        QTRY_COMPARE_WITH_TIMEOUT(seenCount(keyDown, GlobalKeyCode::escape), 1, 5000);
        // The Escape press counts once and its first repeat after 300 ms counts again: repeats of
        // Escape are published too.
        time.advance(0.31);
        QCOMPARE(escapes, 2);
        QVERIFY(type(parseStrokes(QStringLiteral("-9"))));
        QTRY_COMPARE_WITH_TIMEOUT(seenCount(GlobalInputEventType::keyUp, GlobalKeyCode::escape), 1, 5000);
        // After the release no more repeats come, so neither count moves in 2 s.
        time.advance(2);
        QCOMPARE(escapes, 2);
        QCOMPARE(newSessions, 4);
    }
};

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(X11GlobalInputMonitorTests)
#include "X11GlobalInputMonitorTests.moc"
