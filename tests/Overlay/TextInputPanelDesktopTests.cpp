// The typed-question panel on the headless desktop (openbox, picom, two monitors): another
// application holds the keyboard (the input peer, which also types and clicks through
// XTest), the real shortcut monitor hears Control+Alt, and the core opens the panel.

#include "Clients/ClaudeAPI.h"
#include "Support/HttpClient.h"
#include "Companion/CompanionManager.h"
#include "CoreFakes.h"
#include "FakeBackendProxy.h"
#include "Overlay/EscapeCounter.h"
#include "Overlay/PointerCursorView.h"
#include "Overlay/TextInputBubbleView.h"
#include "Overlay/TextInputKeyablePanel.h"
#include "Overlay/TextInputPanelManager.h"
#include "Platform/InputPeer.h"
#include "Platform/Linux/X11GlobalInputMonitor.h"
#include "Platform/Linux/X11KeyboardFocus.h"
#include "Platform/Linux/X11PointerTracker.h"
#include "Platform/Linux/X11ScreenLayout.h"
#include "Support/Bundle.h"
#include "Support/Log.h"
#include "Support/NotificationCenter.h"
#include "Support/UserDefaults.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/ScopedUserDefaults.h"
#include "Voice/GlobalPushToTalkShortcutMonitor.h"
#include "fakes/FakeSpeechSynthesizer.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <xcb/xfixes.h>

using namespace mirelo;
using namespace mirelo::testing;
using mirelo::test::EscapeCounter;
using mirelo::test::InputPeer;

namespace {

// Xvfb's keymap.
constexpr quint8 kControl = 37;
constexpr quint8 kAlt = 64;
constexpr quint8 kEscape = 9;
constexpr quint8 kReturn = 36;
constexpr quint8 kSpace = 65;
constexpr quint8 kH = 43;
constexpr quint8 kI = 31;

// Starts the program, waits up to ten seconds for it to end and returns its standard output with
// the surrounding white space trimmed. A program that never starts gives an empty string, and
// callers compare against that.
QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// xdotool prints the focused window as a decimal id, the same form as m_peerWindowId and
// panelWindowId(), so plain string comparison is enough.
QString focusedXWindow() {
    return run(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")});
}

// Where X has the window, in X's top-left space.
QRect xGeometry(WId window) {
    const QString info =
        run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QString::number(window)});
    // Position may be negative and sits on an earlier line than Geometry, hence the signed
    // captures and DotMatchesEverything. Output without both gives a null QRect, which a
    // QTRY_COMPARE keeps retrying until it times out.
    const auto match =
        QRegularExpression(QStringLiteral("Position: (-?\\d+),(-?\\d+).*Geometry: (\\d+)x(\\d+)"),
                           QRegularExpression::DotMatchesEverythingOption)
            .match(info);
    return match.hasMatch() ? QRect(match.captured(1).toInt(), match.captured(2).toInt(),
                                    match.captured(3).toInt(), match.captured(4).toInt())
                            : QRect();
}

// The process's open local (Unix-domain) sockets, where each X connection is one. The
// network requests the core makes meanwhile come and go on TCP sockets and are not counted.
int openDescriptorCount() {
    // This takes two passes. The first gathers the inode of every Unix-domain socket on the
    // system. The second counts this process's descriptors that link to one of those inodes. A
    // table that cannot be opened gives -1.
    QFile table(QStringLiteral("/proc/net/unix"));
    if (!table.open(QIODevice::ReadOnly)) {
        return -1;
    }
    QSet<QString> localSocketInodes;
    // The first row holds column names, not a socket.
    table.readLine(); // the column names
    while (!table.atEnd()) {
        const QList<QByteArray> columns = table.readLine().simplified().split(' ');
        // The inode is the seventh column. Shorter rows are skipped rather than indexed out of
        // range.
        if (columns.size() >= 7) {
            localSocketInodes.insert(QString::fromLatin1(columns.at(6)));
        }
    }
    int count = 0;
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    // Socket descriptors link to targets that are not files, so QDir::System is needed for them to
    // be listed.
    for (const QString& name : descriptors.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        static const QRegularExpression socketLink(QStringLiteral("^socket:\\[(\\d+)\\]$"));
        const auto match =
            socketLink.match(QFile::symLinkTarget(descriptors.filePath(name)).section('/', -1));
        if (match.hasMatch() && localSocketInodes.contains(match.captured(1))) {
            ++count;
        }
    }
    return count;
}

// The cursor X shows now: its size, hot spot and pixels.
QByteArray shownCursor() {
    // The extension expects a version query before its other requests, so one is sent first and
    // its reply is freed unread.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11->connection();
    std::free(
        xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 4, 0), nullptr));
    auto* image =
        xcb_xfixes_get_cursor_image_reply(connection, xcb_xfixes_get_cursor_image(connection), nullptr);
    if (image == nullptr) {
        return {};
    }
    QByteArray cursor = QByteArray::number(image->width) + 'x' + QByteArray::number(image->height) + '@' +
                        QByteArray::number(image->xhot) + ',' + QByteArray::number(image->yhot) + ':';
    // The image length counts 32-bit pixels, hence the factor of four. Two results are equal only
    // when size, hot spot and every pixel match.
    cursor.append(reinterpret_cast<const char*>(xcb_xfixes_get_cursor_image_cursor_image(image)),
                  xcb_xfixes_get_cursor_image_cursor_image_length(image) * 4);
    // xcb replies are malloc'd, so they are released with std::free.
    std::free(image);
    return cursor;
}

} // namespace

class TextInputPanelDesktopTests : public QObject {
    Q_OBJECT

    InputPeer m_peer;
    // The peer window's decimal X id. It is found once by name in initTestCase and then used to
    // check where the keyboard is.
    QString m_peerWindowId;

    QTemporaryDir m_directory;
    std::unique_ptr<ScopedUserDefaults> m_defaults;
    std::unique_ptr<RecordingAnalyticsClient> m_analytics;
    NotificationCenter m_notifications;
    // Points at a path inside the temporary directory that the shown code never creates.
    const Bundle m_bundle{m_directory.filePath(QStringLiteral("no-resources")),
                          QStringLiteral("com.example.tests")};
    FakeIdentityClient m_identity;
    HttpClient m_network;
    FakeBackendProxy m_backendProxy;
    FakePermissionChecks m_permissions;
    fakes::FakeSpeechSynthesizer m_voice;
    // These are the real X11 screen, pointer and focus services, handed by reference to the panel
    // manager that the core builds.
    X11ScreenLayout m_screens;
    // This is recreated for each test in init. It must outlive the manager that refers to it,
    // which is why cleanup resets it only after the core is gone.
    std::unique_ptr<X11PointerTracker> m_pointer;
    X11KeyboardFocus m_keyboardFocus;
    // This does not own the manager; the core does. It stays null until the core calls the
    // factory, and it is cleared in cleanup once the core is destroyed.
    TextInputPanelManager* m_panelManager = nullptr;
    std::unique_ptr<CompanionManager> m_core;

    bool peer(const QString& command) { return m_peer.send(command); }
    // Presses and releases each keycode in turn. It stops at the first command the peer does not
    // accept.
    bool keys(const QList<quint8>& keycodes) {
        for (const quint8 keycode : keycodes) {
            if (!peer(QStringLiteral("key %1 1").arg(keycode)) ||
                !peer(QStringLiteral("key %1 0").arg(keycode))) {
                return false;
            }
        }
        return true;
    }
    bool pressShortcut() {
        // Control goes down, then Alt; the keys come up in reverse order. That is the chord the
        // real shortcut monitor listens for.
        return peer(QStringLiteral("key %1 1").arg(kControl)) && peer(QStringLiteral("key %1 1").arg(kAlt)) &&
               peer(QStringLiteral("key %1 0").arg(kAlt)) && peer(QStringLiteral("key %1 0").arg(kControl));
    }
    bool movePointer(QPoint to) { return peer(QStringLiteral("pointer %1 %2").arg(to.x()).arg(to.y())); }
    bool click() { return peer(QStringLiteral("button 1 1")) && peer(QStringLiteral("button 1 0")); }
    // Keys the peer saw since the last call.
    QList<quint8> takePeerPresses() {
        // The sync round trip comes before the read, so that presses sent earlier are in the list.
        // Emptying the list means the next call sees only later keys.
        peer(QStringLiteral("sync"));
        return std::exchange(m_peer.presses, {});
    }

    TextInputPanelManager& panelManager() { return *m_panelManager; }
    // The id is formatted in decimal so that it matches xdotool's output.
    QString panelWindowId() { return QString::number(m_panelManager->panel()->winId()); }

    // Opens the panel with the shortcut, the pointer at `pointer`, and waits until it has the keyboard.
    bool openWithTheShortcutAt(QPoint pointer) {
        // The pointer is moved first because the panel opens beside it. Being shown is not enough:
        // keys typed before X gives the panel the focus would still reach the peer.
        return movePointer(pointer) && pressShortcut() &&
               QTest::qWaitFor([this] { return m_panelManager != nullptr && panelManager().isPanelShown(); },
                               10000) &&
               QTest::qWaitFor([this] { return focusedXWindow() == panelWindowId(); }, 10000);
    }

private slots:
    void initTestCase() {
        // Without the headless desktop there is no X server, window manager or xdotool to drive,
        // so every test is skipped.
        if (qEnvironmentVariableIsEmpty("MIRELO_TEST_DESKTOP")) {
            QSKIP("needs the headless desktop (MIRELO_TEST_DESKTOP)");
        }
        QVERIFY2(m_peer.start(QStringLiteral(MIRELO_INPUT_PEER)), "the peer window did not come up");
        // A search can come back empty while other programs' windows come and go, so the
        // first name found is kept rather than searched for again.
        QVERIFY2(QTest::qWaitFor(
                     [this] {
                         // Each try overwrites the id. The loop ends at the first non-empty
                         // answer, so that value is the one kept.
                         m_peerWindowId = run(QStringLiteral("xdotool"),
                                              {QStringLiteral("search"), QStringLiteral("--name"),
                                               QStringLiteral("^mirelo-input-peer$")});
                         return !m_peerWindowId.isEmpty();
                     },
                     10000),
                 "the peer window was not found");
    }

    void cleanupTestCase() { m_peer.stop(); }

    void init() {
        // Every test gets a fresh defaults file, analytics record, granted permissions and
        // signed-in identity, so nothing carries over between tests.
        m_defaults =
            std::make_unique<ScopedUserDefaults>(m_directory.filePath(QStringLiteral("defaults.conf")));
        m_analytics = std::make_unique<RecordingAnalyticsClient>();
        m_permissions.grantAll();
        m_identity.user =
            IdentityUser{QStringLiteral("uid-1"), QStringLiteral("Ada"), QStringLiteral("ada@example.com")};
        m_identity.token = QStringLiteral("id-token");
        m_pointer = std::make_unique<X11PointerTracker>();

        CompanionManagerDependencies dependencies;
        // Dictation, the overlay and speech are fakes. The shortcut monitor and the panel's click
        // monitor are real X11 monitors, so the peer's XTest keys and clicks reach them.
        dependencies.makeDictationManager = [] {
            return std::make_unique<FakeDictation>();
        };
        dependencies.makeShortcutMonitor = [] {
            return std::make_unique<GlobalPushToTalkShortcutMonitor>(
                std::make_unique<X11GlobalInputMonitor>());
        };
        dependencies.makeOverlayWindowManager = [] {
            return std::make_unique<FakeOverlay>();
        };
        // The factory keeps a raw pointer to the manager before handing ownership to the core.
        // This is how tests reach the panel.
        dependencies.makeTextInputPanelManager = [this](std::function<void(const QString&)> onSubmitText) {
            auto manager = std::make_unique<TextInputPanelManager>(
                std::move(onSubmitText), m_screens, *m_pointer, std::make_unique<X11GlobalInputMonitor>(),
                m_keyboardFocus);
            m_panelManager = manager.get();
            return manager;
        };
        dependencies.makeTextToSpeechClient = [](const QString&) {
            return std::make_unique<FakeTextToSpeech>();
        };
        // The turn waits at the screenshots: what matters here is that it started.
        dependencies.captureAllScreens = []() -> Task<QList<CompanionScreenCapture>> {
            // Because this never resumes, the response task stays unfinished after a question is
            // sent. That is the state checked after Return.
            co_await waitForever();
            co_return QList<CompanionScreenCapture>{};
        };
        dependencies.makeClaudeAPI = [this](const QString& apiURL, const QString& model) {
            return std::make_unique<ClaudeAPI>(m_network, apiURL, model);
        };
        dependencies.backendProxy = &m_backendProxy;
        dependencies.identityClient = &m_identity;
        dependencies.permissionChecks = &m_permissions;
        dependencies.speechSynthesizer = &m_voice;
        dependencies.backendBaseURL = QStringLiteral("http://127.0.0.1:9");
        dependencies.analytics = m_analytics.get();
        dependencies.bundle = &m_bundle;
        dependencies.notificationCenter = &m_notifications;
        m_core = std::make_unique<CompanionManager>(std::move(dependencies));
        // Text mode makes the shortcut open the typed-question panel.
        m_core->setPromptInputMode(PromptInputMode::text);
        m_core->start();
        // This holds only because m_identity was given a user and a token above.
        QVERIFY(m_core->isFirebaseSignedIn());

        // The peer holds the keyboard again.
        QVERIFY(peer(QStringLiteral("focus")));
        QTRY_COMPARE_WITH_TIMEOUT(focusedXWindow(), m_peerWindowId, 10000);
        m_peer.presses.clear();
    }

    void cleanup() {
        if (m_core) {
            // The core is stopped and destroyed before m_pointer is reset, because the manager it
            // owns holds a reference to the tracker.
            m_core->stop();
        }
        m_core.reset();
        m_panelManager = nullptr;
        m_pointer.reset();
        m_analytics.reset();
        m_defaults.reset();
    }

    void shortcutOpensTheFieldBesideThePointerAndReturnSendsTheQuestion() {
        QVERIFY(openWithTheShortcutAt({600, 400}));
        const QSize size = panelManager().panel()->size();
        // With the pointer at (600, 400), the panel's top-left lands at (650, 406): 50 to the
        // right and 6 below, in X's top-left space.
        QTRY_COMPARE(xGeometry(panelManager().panel()->winId()), QRect(QPoint(650, 406), size));
        // No taskbar or pager lists it: the window manager does not manage it at all.
        QVERIFY(run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), panelWindowId()})
                    .contains(QStringLiteral("Override Redirect State: yes")));
        // xprop lists managed clients as hexadecimal ids, so the panel's id is searched for in
        // that form.
        QVERIFY(!run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST")})
                     .contains(QStringLiteral("0x") + QString::number(panelManager().panel()->winId(), 16)));

        QVERIFY(keys({kSpace, kH, kI, kSpace}));
        QLineEdit& field = panelManager().bubbleView()->textField();
        QTRY_COMPARE(field.text(), QStringLiteral(" hi "));
        // The only keys the peer may have seen are the shortcut's own modifiers. Every typed
        // letter went to the field.
        for (const quint8 key : takePeerPresses()) {
            QVERIFY2(key == kControl || key == kAlt,
                     qPrintable(QStringLiteral("the peer got key %1").arg(key)));
        }

        QVERIFY(keys({kReturn}));
        QTRY_VERIFY(!panelManager().isPanelShown());
        const auto sent = m_analytics->named(QStringLiteral("user_message_sent"));
        QCOMPARE(sent.size(), 1);
        // The field held " hi ", but the question is sent trimmed.
        QCOMPARE(sent.first().properties.value(QStringLiteral("transcript")).toString(),
                 QStringLiteral("hi"));
        QVERIFY(m_core->currentResponseTask().isValid() && !m_core->currentResponseTask().isFinished());
        // The keyboard is back with the application the user was in.
        QTRY_COMPARE(focusedXWindow(), m_peerWindowId);
        QVERIFY(keys({kH}));
        // Once the focus is back, a typed key reaches the peer again, and only that key.
        QCOMPARE(takePeerPresses(), QList<quint8>{kH});
    }

    void panelFollowsThePointerOntoTheOtherMonitor() {
        QVERIFY(openWithTheShortcutAt({600, 400}));
        const QSize size = panelManager().panel()->size();
        // Near the right edge of the second monitor it sits left of the pointer.
        QVERIFY(movePointer({3100, 500}));
        QTRY_COMPARE(xGeometry(panelManager().panel()->winId()),
                     QRect(QPoint(3100 - 50 - size.width(), 506), size));
        QVERIFY(movePointer({2400, 300}));
        // At (2400, 300) there is room on the right, so the offsets return to +50 and +6: (2450,
        // 306).
        QTRY_COMPARE(xGeometry(panelManager().panel()->winId()), QRect(QPoint(2450, 306), size));
    }

    void escapeClosesThePanelAndReachesNoOtherWindow() {
        QVERIFY(openWithTheShortcutAt({500, 500}));
        // Counts the Escape presses that reach the field. Zero means the panel took Escape before
        // the field saw it.
        EscapeCounter escapes;
        QLineEdit& field = panelManager().bubbleView()->textField();
        field.installEventFilter(&escapes);
        QVERIFY(keys({kH}));
        QTRY_COMPARE(field.text(), QStringLiteral("h"));

        QVERIFY(keys({kEscape}));
        QTRY_VERIFY(!panelManager().isPanelShown());
        QCOMPARE(escapes.count, 0);
        QVERIFY(!takePeerPresses().contains(kEscape));
        QVERIFY(m_analytics->named(QStringLiteral("user_message_sent")).isEmpty());
        QTRY_COMPARE(focusedXWindow(), m_peerWindowId);
    }

    void clickInAnotherWindowClosesThePanel() {
        QVERIFY(openWithTheShortcutAt({1000, 700}));
        // The click lands in the middle of the peer's window, outside the panel.
        const QPoint inPeer = m_peer.window.center();
        QVERIFY(movePointer(inPeer));
        QVERIFY(click());
        QTRY_VERIFY(!panelManager().isPanelShown());
        QVERIFY(m_analytics->named(QStringLiteral("user_message_sent")).isEmpty());
        QTRY_COMPARE(focusedXWindow(), m_peerWindowId);
    }

    void pointingHandOverAButtonWhoseClicksStillReachIt() {
        // A flat button with PointerCursorView attached is compared against a plain widget that
        // uses Qt's pointing-hand cursor. The reference supplies the expected hand image.
        QWidget window;
        window.setGeometry(300, 300, 300, 120);
        auto* button = new QPushButton(QStringLiteral("go"), &window);
        button->setFlat(true);
        button->setGeometry(20, 20, 120, 40);
        PointerCursorView::attach(*button);
        auto* reference = new QWidget(&window);
        reference->setGeometry(160, 20, 120, 40);
        reference->setCursor(Qt::PointingHandCursor);
        int clicks = 0;
        connect(button, &QPushButton::clicked, &window, [&clicks] { ++clicks; });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        const QPoint background = window.mapToGlobal(QPoint(150, 100));
        QVERIFY(movePointer(background));
        // Waits until this window is the one under the pointer, so the arrow sampled next is the
        // one shown over its background.
        QTRY_COMPARE(QGuiApplication::topLevelAt(QCursor::pos()), window.windowHandle());
        const QByteArray arrow = shownCursor();
        QVERIFY(!arrow.isEmpty());
        QVERIFY(movePointer(reference->mapToGlobal(QPoint(60, 20))));
        QTRY_VERIFY(shownCursor() != arrow);
        const QByteArray hand = shownCursor();
        // Every corner of the button's frame, then a click on it.
        for (const QPoint corner : {QPoint(0, 0), QPoint(119, 0), QPoint(0, 39), QPoint(119, 39)}) {
            QVERIFY(movePointer(button->mapToGlobal(corner)));
            QTRY_COMPARE(shownCursor(), hand);
            QVERIFY(movePointer(background));
            QTRY_COMPARE(shownCursor(), arrow);
        }
        QVERIFY(movePointer(button->mapToGlobal(QPoint(60, 20))));
        QVERIFY(click());
        // The cursor change must not swallow the click: the button receives it exactly once.
        QTRY_COMPARE(clicks, 1);
    }

    void keyboardStaysWhereItIsWhenTheWindowIsNotShown() {
        QWidget hidden;
        LogCapture log;
        // A widget that was never shown cannot take the keyboard. The call must fail and log
        // exactly one warning.
        QVERIFY(!m_keyboardFocus.takeKeyboardFocus(hidden.winId()));
        QCOMPARE(log.linesStartingWith(QStringLiteral("⚠️ Cannot give a window the keyboard")).size(), 1);
        // Giving back focus that was never taken leaves the keyboard with the peer.
        m_keyboardFocus.returnKeyboardFocus(hidden.winId());
        QCOMPARE(focusedXWindow(), m_peerWindowId);
        QVERIFY(keys({kH}));
        QCOMPARE(takePeerPresses(), QList<quint8>{kH});
    }

    void showingTwiceLeavesOneMonitorOpen() {
        QVERIFY(openWithTheShortcutAt({800, 300}));
        // Each X connection is one Unix socket, so an unchanged count after a second shortcut
        // means no second monitor connection was opened.
        const int descriptors = openDescriptorCount();
        QVERIFY(pressShortcut());
        // The pointer has not moved, so the panel is placed again at (800 + 50, 300 + 6).
        QTRY_COMPARE(xGeometry(panelManager().panel()->winId()).topLeft(), QPoint(850, 306));
        QCOMPARE(openDescriptorCount(), descriptors);
        QCOMPARE(focusedXWindow(), panelWindowId());
        // It still closes, and with it goes the monitor's connection.
        QVERIFY(keys({kEscape}));
        QTRY_VERIFY(!panelManager().isPanelShown());
        // Qt may still be letting go of the connection's notifier on a later turn of the loop.
        QTRY_COMPARE(openDescriptorCount(), descriptors - 1);
        QTRY_COMPARE(focusedXWindow(), m_peerWindowId);
    }
};

QTEST_MAIN(TextInputPanelDesktopTests)
#include "TextInputPanelDesktopTests.moc"
