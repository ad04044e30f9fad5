// `cmake --install` into a fresh prefix gives a copy that runs: the program, its resources where
// it looks for them, a desktop entry naming it and the icon; started on an X server of its own,
// the installed program reads its Info.plist and points the autostart entry at itself.

#include "BuildSettings.h"
#include "Platform/BareXServer.h"
#include "Platform/Linux/XdgAutostartLoginItemService.h"
#include "Support/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace mirelo;

namespace {

// The bundle identifier names three installed paths at once: the resource folder under share, the
// desktop entry and the icon file.
const QString kIdentifier = QStringLiteral(MIRELO_BUNDLE_IDENTIFIER);

// Reads the version from the source tree's Info.plist. It gives an empty string when the file
// cannot be read or has no such key, which the emptiness check further down turns into a failure
// instead of a vacuous match.
QString sourceVersion() {
    const auto info = PropertyList::readFile(QStringLiteral(MIRELO_SOURCE_DIR "/Resources/Info.plist"));
    return info ? info->toMap().value(QStringLiteral("CFBundleShortVersionString")).toString() : QString();
}

// The keys of the entry's main group with their values as written (none holds an escape here).
QMap<QString, QString> desktopEntryValues(const QString& path) {
    // When the file cannot be opened the map stays empty, so every lookup yields an empty string
    // and the comparisons below fail with a readable diff.
    QMap<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return values;
    }
    // Only keys under the exact "[Desktop Entry]" header are collected. A later group, such as an
    // action's, switches collection off, so its Exec cannot overwrite the main one.
    bool inMainGroup = false;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
        if (line.startsWith(u'[')) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
        } else if (inMainGroup && line.contains(u'=')) {
            // The key is the text before the first '=' and the value is everything after it, so
            // values holding '=' stay whole. For example, "Exec=/p/bin/prog --x=1" gives "Exec"
            // and "/p/bin/prog --x=1". A repeated key keeps its last value.
            values.insert(line.section(u'=', 0, 0).trimmed(), line.section(u'=', 1).trimmed());
        }
    }
    return values;
}

} // namespace

class InstallTests : public QObject {
    Q_OBJECT

private slots:
    void theInstalledCopyStartsWithItsResources() {
        QTemporaryDir root;
        // The space in the prefix makes the installed program's path contain one. The Exec check
        // below then only passes if the entry quotes or escapes it in a form
        // firstDesktopExecArgument reads back.
        const QString prefix = root.filePath(QStringLiteral("prefix with space"));
        QProcess install;
        // Merged channels put cmake's error output into the failure message as well.
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral(MIRELO_CMAKE_COMMAND),
                      {QStringLiteral("--install"), QStringLiteral(MIRELO_BUILD_DIR),
                       QStringLiteral("--prefix"), prefix});
        QVERIFY(install.waitForFinished(120000));
        // The whole merged output of the install becomes the failure message.
        QVERIFY2(install.exitCode() == 0, install.readAll().constData());

        const QDir installed(prefix);
        const QString program = installed.filePath(QStringLiteral("bin/mirelo"));
        QVERIFY(QFileInfo(program).isExecutable());
        const QDir resources(installed.filePath(QStringLiteral("share/") + kIdentifier));
        for (const auto* name : {"Info.plist", "GoogleService-Info.plist", "ff.mp3"}) {
            QVERIFY2(resources.exists(QString::fromLatin1(name)), name);
        }
        QVERIFY(
            installed.exists(QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(kIdentifier)));

        const QString entryPath =
            installed.filePath(QStringLiteral("share/applications/%1.desktop").arg(kIdentifier));
        // Validation passes only on exit code 0 with no output at all, so warnings fail the test
        // too.
        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start(QStringLiteral("desktop-file-validate"), {entryPath});
        QVERIFY(validate.waitForFinished(30000));
        const QByteArray complaints = validate.readAll();
        QVERIFY2(validate.exitCode() == 0 && complaints.isEmpty(), complaints.constData());
        const auto entry = desktopEntryValues(entryPath);
        QCOMPARE(firstDesktopExecArgument(entry.value(QStringLiteral("Exec"))), program);
        // The icon is named, not given as a path, so it must resolve through the hicolor theme
        // icon installed above.
        QCOMPARE(entry.value(QStringLiteral("Icon")), kIdentifier);

        // On an X server of its own, with its own settings and no session bus (so no keyring
        // and nothing shared with other suites).
        test::BareXServer server;
        QVERIFY(server.waitUntilReady());
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), server.display());
        // HOME and XDG_CONFIG_HOME point inside the temporary directory. The program therefore
        // writes its autostart entry under root/config/autostart, the folder checked at the end.
        environment.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
        // The bus address names a socket path that is never created, so any session-bus connection
        // attempt fails.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + root.filePath(QStringLiteral("no-bus")));
        QProcess mirelo;
        mirelo.setProcessEnvironment(environment);
        mirelo.setWorkingDirectory(root.path());
        mirelo.start(program, {});
        QByteArray output;
        // Each call appends whatever standard output has arrived and looks for an exact whole
        // line. A line still being written does not match until its newline arrives.
        const auto hasLine = [&](const QString& line) {
            output += mirelo.readAllStandardOutput();
            return QString::fromUtf8(output).split(u'\n').contains(line);
        };
        const bool registered = QTest::qWaitFor(
            [&] { return hasLine(QStringLiteral("🎯 Mirelo: Registered as login item")); }, 60000);
        // Termination is asked for first so the exit status and code can be checked. The kill
        // fallback ensures no program outlives the test.
        mirelo.terminate();
        const bool ended = mirelo.waitForFinished(30000);
        if (!ended) {
            mirelo.kill();
            mirelo.waitForFinished();
        }
        // Output read after exit is appended so that later hasLine calls search everything the
        // program printed.
        output += mirelo.readAllStandardOutput();
        QVERIFY2(registered, output.constData());
        QVERIFY(ended);
        QCOMPARE(mirelo.exitStatus(), QProcess::NormalExit);
        QCOMPARE(mirelo.exitCode(), 0);
        // The version comes from the installed Info.plist.
        QVERIFY(!sourceVersion().isEmpty());
        QVERIFY2(hasLine(QStringLiteral("🎯 Mirelo: Version ") + sourceVersion()), output.constData());

        // The service is built on the same folder the program used through XDG_CONFIG_HOME, and on
        // the program's canonical path. Its status reads back the entry the installed copy wrote.
        const XdgAutostartLoginItemService autostart(root.filePath(QStringLiteral("config/autostart")),
                                                     kIdentifier, QFileInfo(program).canonicalFilePath());
        QCOMPARE(autostart.status(), LoginItemStatus::enabled);
    }
};

// No GUI application is made here; the program under test runs its own in the child process.
QTEST_GUILESS_MAIN(InstallTests)
#include "InstallTests.moc"
