// The build folder as the README's set-up leaves it: a resource edited after the program was
// built reaches the copy beside the program at the next build, without the program being
// linked again.

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

namespace {

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool write(const QString& path, const QByteArray& data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

} // namespace

class BuildFolderTests : public QObject {
    Q_OBJECT

private slots:
    // As after an edit of the source: the source is newer than the last copy (its contents are
    // left as they are, only its time moves) and the copy differs from it (by an XML comment,
    // so that a program reading the copy still finds the same settings).
    void aChangedResourceIsCopiedAgainAtTheNextBuild_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("Info.plist") << QStringLiteral("Info.plist");
        QTest::newRow("GoogleService-Info.plist") << QStringLiteral("GoogleService-Info.plist");
    }
    void aChangedResourceIsCopiedAgainAtTheNextBuild() {
        QFETCH(QString, name);
        const QString source = QStringLiteral(MIRELO_SOURCE_DIR "/Resources/") + name;
        const QString copy = QStringLiteral(MIRELO_RESOURCES "/") + name;
        const QByteArray original = contents(source);
        QVERIFY(!original.isEmpty());
        QCOMPARE(contents(copy), original);
        const auto restore = qScopeGuard([&] { write(copy, original); });

        QByteArray stale = original;
        stale.insert(stale.indexOf('\n') + 1, "<!-- an earlier edit -->\n");
        QVERIFY(write(copy, stale));
        QFile sourceFile(source);
        QVERIFY(sourceFile.open(QIODevice::ReadWrite));
        QVERIFY(sourceFile.setFileTime(QDateTime::currentDateTime(), QFileDevice::FileModificationTime));
        sourceFile.close();

        QProcess build;
        build.setProcessChannelMode(QProcess::MergedChannels);
        build.start(QStringLiteral(MIRELO_CMAKE_COMMAND),
                    {QStringLiteral("--build"), QStringLiteral(MIRELO_BUILD_DIR), QStringLiteral("--target"),
                     QStringLiteral("mirelo")});
        QVERIFY(build.waitForFinished(300000));
        QVERIFY2(build.exitCode() == 0, build.readAll().constData());
        QCOMPARE(contents(copy), original);
    }
};

QTEST_GUILESS_MAIN(BuildFolderTests)
#include "BuildFolderTests.moc"
