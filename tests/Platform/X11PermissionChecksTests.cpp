// The grants an X server can give: servers of the test's own, some without the extensions
// screen capture needs (Xvfb cannot switch XInput off), and no server at all.

#include "Platform/BareXServer.h"
#include "Platform/Linux/X11PermissionChecks.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"

#include <QTest>

using namespace mirelo;
using namespace mirelo::test;

class X11PermissionChecksTests : public QObject {
    Q_OBJECT

private slots:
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

    void withoutAServerNothingIsGranted() {
        LogCapture log;
        X11PermissionChecks checks({}, QByteArray(":4999"));
        QVERIFY(!checks.isAccessibilityTrusted());
        QVERIFY(!checks.hasScreenCaptureAccess());
        QCOMPARE(log.lines(), QStringList{QStringLiteral("🔑 Not an X11 session (display: :4999); the global "
                                                         "shortcut and screen capture are unavailable")});
    }
};

QTEST_GUILESS_MAIN(X11PermissionChecksTests)
#include "X11PermissionChecksTests.moc"
