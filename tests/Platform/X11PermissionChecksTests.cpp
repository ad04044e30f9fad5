// The grants an X server can give: servers of the test's own, some without the extensions
// screen capture needs (Xvfb cannot switch XInput off), and no server at all.

#include "Platform/BareXServer.h"
#include "Platform/Linux/X11PermissionChecks.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"

#include <QTest>

using namespace mirelo;
using namespace mirelo::test;

// Checks X11PermissionChecks against BareXServer instances with chosen extensions disabled, under
// session variables that claim Wayland, and on a display with no server.
class X11PermissionChecksTests : public QObject {
    Q_OBJECT

private slots:
    // Disabling either extension costs only screen capture, and logs one line that names both
    // extensions.
    void grantsFollowTheExtensionsOfTheServer_data() {
        QTest::addColumn<QStringList>("disabledExtensions");
        QTest::addColumn<bool>("accessibility");
        QTest::addColumn<bool>("screenCapture");
        QTest::addColumn<QStringList>("lines");
        const QString noCapture = QStringLiteral(
            "🔑 The X server lacks the Composite or RENDER extension; screen capture is unavailable");
        QTest::newRow("everything") << QStringList{} << true << true << QStringList{};
        QTest::newRow("no Composite")
            << QStringList{QStringLiteral("Composite")} << true << false << QStringList{noCapture};
        QTest::newRow("no RENDER") << QStringList{QStringLiteral("RENDER")} << true << false
                                   << QStringList{noCapture};
    }
    void grantsFollowTheExtensionsOfTheServer() {
        QFETCH(QStringList, disabledExtensions);
        QFETCH(bool, accessibility);
        QFETCH(bool, screenCapture);
        QFETCH(QStringList, lines);
        // The server starts with the listed extensions switched off.
        BareXServer server(disabledExtensions);
        QVERIFY(server.waitUntilReady());

        LogCapture log;
        X11PermissionChecks checks({}, server.display().toUtf8());
        // Asked at every refresh of the permissions; the reason is told once.
        for (int refresh = 0; refresh < 3; ++refresh) {
            QCOMPARE(checks.isAccessibilityTrusted(), accessibility);
            QCOMPARE(checks.hasScreenCaptureAccess(), screenCapture);
        }
        QCOMPARE(log.lines(), lines);
    }

    // Under a Wayland session an X server runs for X11 programs, with every extension, but it
    // sees only their windows and keys: no grant, and the panel is told why.
    void aWaylandSessionIsNoX11Session_data() {
        QTest::addColumn<QByteArray>("sessionType");
        QTest::addColumn<QByteArray>("waylandDisplay");
        QTest::addColumn<bool>("granted");
        // With neither variable set the session counts as X11.
        QTest::newRow("neither set") << QByteArray() << QByteArray() << true;
        QTest::newRow("an X11 session") << QByteArray("x11") << QByteArray() << true;
        QTest::newRow("a Wayland session") << QByteArray("wayland") << QByteArray() << false;
        // WAYLAND_DISPLAY alone is enough to refuse both grants.
        QTest::newRow("a Wayland display") << QByteArray() << QByteArray("wayland-0") << false;
        QTest::newRow("both") << QByteArray("wayland") << QByteArray("wayland-0") << false;
    }
    void aWaylandSessionIsNoX11Session() {
        QFETCH(QByteArray, sessionType);
        QFETCH(QByteArray, waylandDisplay);
        QFETCH(bool, granted);
        // Unset when empty.
        const auto setVariable = [](const char* name, const QByteArray& value) {
            if (value.isEmpty()) {
                qunsetenv(name);
            } else {
                qputenv(name, value);
            }
        };
        // The original values are read when the guard is made and put back on every exit,
        // including a failed check.
        const auto restore = qScopeGuard(
            [setVariable, type = qgetenv("XDG_SESSION_TYPE"), display = qgetenv("WAYLAND_DISPLAY")] {
                setVariable("XDG_SESSION_TYPE", type);
                setVariable("WAYLAND_DISPLAY", display);
            });
        setVariable("XDG_SESSION_TYPE", sessionType);
        setVariable("WAYLAND_DISPLAY", waylandDisplay);
        // The server runs with every extension, so only the session variables can refuse the
        // grants.
        BareXServer server;
        QVERIFY(server.waitUntilReady());

        LogCapture log;
        X11PermissionChecks checks({}, server.display().toUtf8());
        for (int refresh = 0; refresh < 2; ++refresh) {
            QCOMPARE(checks.isAccessibilityTrusted(), granted);
            QCOMPARE(checks.hasScreenCaptureAccess(), granted);
        }
        // The explanation is empty when everything is granted.
        QCOMPARE(checks.unavailableExplanation(),
                 granted ? QString() : QStringLiteral("Needs an X11 session, not Wayland"));
        // Two refreshes, but only one line is expected for a refused session.
        QCOMPARE(log.lines(),
                 granted ? QStringList{}
                         : QStringList{QStringLiteral("🔑 Not an X11 session (session: wayland); the "
                                                      "global shortcut and screen capture are unavailable")});
    }

    void withoutAServerNothingIsGranted() {
        LogCapture log;
        // No server answers on :4999, so connecting fails.
        X11PermissionChecks checks({}, QByteArray(":4999"));
        QVERIFY(!checks.isAccessibilityTrusted());
        QVERIFY(!checks.hasScreenCaptureAccess());
        QCOMPARE(log.lines(), QStringList{QStringLiteral("🔑 Not an X11 session (display: :4999); the global "
                                                         "shortcut and screen capture are unavailable")});
        // Unlike the Wayland case, this explanation does not mention Wayland.
        QCOMPARE(checks.unavailableExplanation(), QStringLiteral("Needs an X11 session"));
    }
};

QTEST_GUILESS_MAIN(X11PermissionChecksTests)
#include "X11PermissionChecksTests.moc"
