/*
 * Tests the XDG autostart login-item service: writing an entry into a folder, reading its status
 * back, and quoting a program path into an entry's Exec line and parsing it out again. Each case
 * builds the service on a temporary folder, so no real autostart folder is touched. Status comes
 * from the entry file: whether its Exec names this service's program, and whether it carries
 * Hidden=true. The shared path rows feed the quoting helpers both directly and through a written
 * entry file.
 */
#include "Platform/Linux/XdgAutostartLoginItemService.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

using namespace mirelo;

namespace {

// Program paths an autostart entry must carry unchanged.
void addProgramPaths() {
    // Each row is a path that must come back unchanged from firstDesktopExecArgument after
    // quoteDesktopExecArgument.
    QTest::addColumn<QString>("path");
    QTest::newRow("plain") << QStringLiteral("/usr/bin/mirelo");
    QTest::newRow("space") << QStringLiteral("/opt/my apps/mirelo");
    QTest::newRow("reserved") << QStringLiteral("/opt/a\"b`c$d\\e/mirelo");
    QTest::newRow("percent") << QStringLiteral("/opt/100%/mirelo");
    // These look like field codes, so quoting has to escape every percent or a reader would expand
    // them.
    QTest::newRow("field code look-alike") << QStringLiteral("/opt/%u %%U/mirelo");
    QTest::newRow("tab and newline") << QStringLiteral("/opt/a\tb\nc\rd/mirelo");
}

} // namespace

class LoginItemTests : public QObject {
    Q_OBJECT

private slots:
    void theAutostartEntryIsOursExactlyWhenItRunsThisProgram() {
        QTemporaryDir config;
        const auto folder = config.filePath("autostart");
        const auto program = config.filePath("my apps/mirelo$1");
        XdgAutostartLoginItemService service(folder, QStringLiteral("com.example.mirelo"), program);
        QCOMPARE(service.status(), LoginItemStatus::notRegistered);
        // registerLoginItem returns an optional error, so an empty result means the entry was
        // written.
        QVERIFY(!service.registerLoginItem());
        QCOMPARE(service.status(), LoginItemStatus::enabled);
        QCOMPARE(service.entryPath(), QDir(folder).filePath("com.example.mirelo.desktop"));

        // Same folder and id, hence the same entry file, but another program: ownership follows
        // the program in Exec, not the file name.
        XdgAutostartLoginItemService other(folder, QStringLiteral("com.example.mirelo"),
                                           config.filePath("other"));
        QCOMPARE(other.status(), LoginItemStatus::notRegistered);

        QFile entry(service.entryPath());
        QVERIFY(entry.open(QIODevice::Append));
        // The file and its program stay as they were; only the appended Hidden=true moves the
        // status to disabledByUser.
        entry.write("Hidden=true\n");
        entry.close();
        QCOMPARE(service.status(), LoginItemStatus::disabledByUser);
    }

    void execArgumentsSurviveQuoting_data() { addProgramPaths(); }
    void execArgumentsSurviveQuoting() {
        QFETCH(QString, path);
        QCOMPARE(firstDesktopExecArgument(quoteDesktopExecArgument(path)), path);
    }

    void programPathsRoundTripThroughTheEntryFile_data() { addProgramPaths(); }
    void programPathsRoundTripThroughTheEntryFile() {
        QFETCH(QString, path);
        QTemporaryDir config;
        XdgAutostartLoginItemService service(config.path(), QStringLiteral("m"), path);
        QVERIFY(!service.registerLoginItem());
        QCOMPARE(service.status(), LoginItemStatus::enabled);
        // Other readers see no field code and no control character in the program path.
        QFile entry(service.entryPath());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = entry.readAll().split('\n');
        const auto exec = std::find_if(lines.begin(), lines.end(),
                                       [](const QByteArray& line) { return line.startsWith("Exec="); });
        QVERIFY(exec != lines.end());
        // Every percent in the path must appear doubled and the line may hold no other: "/opt/%u
        // %%U/mirelo" has 3 percents, so Exec must have 6.
        QCOMPARE(QString::fromUtf8(*exec).count(u'%'), 2 * path.count(u'%'));
        // Tab, newline and carriage return are below 0x20, so the last row passes only if they are
        // escaped; c >= 0 lets UTF-8 bytes through where char is signed.
        QVERIFY(std::none_of(exec->begin(), exec->end(), [](char c) { return c >= 0 && c < 0x20; }));

        // A path differing only by a trailing character must not match the entry.
        XdgAutostartLoginItemService other(config.path(), QStringLiteral("m"), path + QStringLiteral("x"));
        QCOMPARE(other.status(), LoginItemStatus::notRegistered);
    }

    void fieldCodesInAnEntryNameNoProgram_data() {
        QTest::addColumn<QString>("exec");
        QTest::addColumn<QString>("program");
        // %% is a literal percent and the %u after the program is a field code, so the program
        // comes back unescaped.
        QTest::newRow("escaped percent")
            << QStringLiteral("/opt/100%%/mirelo %u") << QStringLiteral("/opt/100%/mirelo");
        QTest::newRow("quoted escaped percent")
            << QStringLiteral("\"/opt/my apps/%%u\" %U") << QStringLiteral("/opt/my apps/%u");
        // An unescaped field code, a lone trailing percent or an unterminated quote makes the
        // entry name no program, giving an empty string.
        QTest::newRow("field code in the program") << QStringLiteral("/opt/%u/mirelo") << QString();
        QTest::newRow("trailing percent") << QStringLiteral("/opt/mirelo%") << QString();
        QTest::newRow("unterminated quote") << QStringLiteral("\"/opt/mirelo") << QString();
    }
    void fieldCodesInAnEntryNameNoProgram() {
        QFETCH(QString, exec);
        QFETCH(QString, program);
        QCOMPARE(firstDesktopExecArgument(exec), program);
    }

    void anUnwritableFolderGivesAnError() {
        QTemporaryDir config;
        QFile blocker(config.filePath("autostart"));
        // With a file at that path the autostart folder cannot be created.
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
        blocker.close();
        XdgAutostartLoginItemService service(config.filePath("autostart"), QStringLiteral("x"),
                                             QStringLiteral("/p"));
        const auto error = service.registerLoginItem();
        QVERIFY(error.has_value());
        QVERIFY(!error->localizedDescription().isEmpty());
        // A failed registration leaves no entry behind.
        QCOMPARE(service.status(), LoginItemStatus::notRegistered);
    }
};

QTEST_GUILESS_MAIN(LoginItemTests)
#include "LoginItemTests.moc"
