// The Linux workspace: the privacy links mapped to the desktop's settings pages, and the
// program shown in the file manager over D-Bus, answered here by a fake file manager on
// the test's session bus.

#include "Platform/Linux/DesktopWorkspace.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTest>

using namespace mirelo;

namespace {

// Answers on the session bus in place of a file manager and records what ShowItems receives, so a
// test can check what DesktopWorkspace asked it to show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shownItems;
    QString startupId;

public slots:
    // Exported as a D-Bus method through ExportAllSlots; the URIs are appended, and the startup id
    // replaces the previous one.
    void ShowItems(const QStringList& uris, const QString& startup) {
        shownItems += uris;
        startupId = startup;
    }
};

// The bus name and object path at which the fake is registered; another test checks this name to
// see whether a real file manager is present.
const QString kService = QStringLiteral("org.freedesktop.FileManager1");
const QString kPath = QStringLiteral("/org/freedesktop/FileManager1");

} // namespace

class DesktopWorkspaceTests : public QObject {
    Q_OBJECT

private slots:
    // Each row gives a link, the desktop name, the programs treated as installed, and the expected
    // command, which is empty when no page should open.
    void privacyLinksOpenTheNearestSettingsPage_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<QStringList>("programs");
        QTest::addColumn<QStringList>("command");
        const QString prefix = QStringLiteral("x-apple.systempreferences:com.apple.preference.security?");
        const QStringList gnome{QStringLiteral("gnome-control-center")};
        QTest::newRow("GNOME microphone") << prefix + "Privacy_Microphone"
                                          << "GNOME" << gnome << QStringList{"gnome-control-center", "sound"};
        // A desktop name with several parts, separated by colons, is still expected to match
        // GNOME.
        QTest::newRow("GNOME screen capture")
            << prefix + "Privacy_ScreenCapture"
            << "ubuntu:GNOME" << gnome << QStringList{"gnome-control-center", "sharing"};
        QTest::newRow("GNOME accessibility")
            << prefix + "Privacy_Accessibility"
            << "GNOME" << gnome << QStringList{"gnome-control-center", "privacy"};
        QTest::newRow("GNOME without its settings program") << prefix + "Privacy_Microphone"
                                                            << "GNOME" << QStringList{} << QStringList{};
        // On KDE, when both programs are present, systemsettings is expected; when only
        // systemsettings5 is present, that one is used.
        QTest::newRow("Plasma 6 microphone") << prefix + "Privacy_Microphone"
                                             << "KDE" << QStringList{"systemsettings", "systemsettings5"}
                                             << QStringList{"systemsettings", "kcm_pulseaudio"};
        QTest::newRow("Plasma 5 microphone")
            << prefix + "Privacy_Microphone"
            << "KDE" << QStringList{"systemsettings5"} << QStringList{"systemsettings5", "kcm_pulseaudio"};
        QTest::newRow("Plasma has no capture page")
            << prefix + "Privacy_ScreenCapture"
            << "KDE" << QStringList{"systemsettings"} << QStringList{};
        // Another desktop, an unknown page, or a link outside the settings scheme must all give
        // nothing.
        QTest::newRow("another desktop") << prefix + "Privacy_Microphone"
                                         << "openbox" << gnome << QStringList{};
        QTest::newRow("an unknown page") << prefix + "Privacy_Camera"
                                         << "GNOME" << gnome << QStringList{};
        QTest::newRow("an ordinary link") << "https://example.com/?Privacy_Microphone"
                                          << "GNOME" << gnome << QStringList{};
    }
    void privacyLinksOpenTheNearestSettingsPage() {
        QFETCH(QString, url);
        QFETCH(QString, desktop);
        QFETCH(QStringList, programs);
        QFETCH(QStringList, command);
        // Program lookup is a lambda over the row's list, so programs actually installed on the
        // machine do not affect the result.
        const auto found = settingsPageCommand(
            QUrl(url), desktop, [&programs](const QString& program) { return programs.contains(program); });
        QCOMPARE(found.has_value(), !command.isEmpty());
        if (found) {
            // The program followed by its arguments must equal the row's command.
            QCOMPARE(QStringList{found->program} + found->arguments, command);
        }
    }

    void aDesktopWithoutAPageLogsOneLineAndOpensNothing() {
        // Set before the workspace is built.
        qputenv("XDG_CURRENT_DESKTOP", "openbox");
        DesktopWorkspace workspace;
        LogCapture log;
        workspace.openURL(QUrl(
            QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility")));
        // Exactly one warning line that names the page, and nothing else logged.
        QCOMPARE(log.lines(), QStringList{QStringLiteral(
                                  "⚠️ This desktop has no settings page for Privacy_Accessibility")});
    }

    void theProgramIsShownInTheFileManager() {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            QSKIP("needs a session bus (the test command runs under dbus-run-session)");
        }
        FakeFileManager fileManager;
        // The object is registered first, then the name, both before the workspace exists; both
        // are removed at the end, so the next test does not find a file manager on the bus.
        QVERIFY(bus.registerObject(kPath, &fileManager, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(kService));
        DesktopWorkspace workspace;
        LogCapture log;
        workspace.activateFileViewerSelecting(QStringLiteral("/opt/mirelo folder/mirelo"));
        // QTRY_COMPARE keeps processing events until the call arrives; the path is expected as a
        // file URL with the space encoded as %20.
        QTRY_COMPARE(fileManager.shownItems,
                     QStringList{QStringLiteral("file:///opt/mirelo%20folder/mirelo")});
        // The startup id must be empty, and nothing may be logged.
        QCOMPARE(fileManager.startupId, QString());
        QVERIFY(log.lines().isEmpty());
        bus.unregisterService(kService);
        bus.unregisterObject(kPath);
    }

    void withoutAFileManagerOneLineSaysSo() {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            QSKIP("needs a session bus (the test command runs under dbus-run-session)");
        }
        // A real file manager would answer the call, so this test can only run on a bus without
        // one.
        if (bus.interface()->isServiceRegistered(kService)) {
            QSKIP("a file manager runs on this bus");
        }
        DesktopWorkspace workspace;
        LogCapture log;
        workspace.activateFileViewerSelecting(QStringLiteral("/opt/mirelo/mirelo"));
        // Exactly one line starting with this text must be logged.
        QTRY_COMPARE(
            log.linesStartingWith(QStringLiteral("⚠️ No file manager could show the program: ")).size(),
            1);
    }
};

QTEST_GUILESS_MAIN(DesktopWorkspaceTests)
#include "DesktopWorkspaceTests.moc"
