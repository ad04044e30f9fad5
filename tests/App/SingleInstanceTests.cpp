// One Mirelo per user and display: URLs of a later launch reach the running instance, and
// nothing reaches or comes from a process of another user. The program-level cases run the
// real binary: a second launch on the test desktop, and launches without a usable display.

#include "App/SingleInstance.h"
#include "BuildSettings.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <future>
#include <unistd.h>

using namespace mirelo;
using Outcome = SingleInstance::Outcome;

// Registers Outcome with Qt's metatype system, so it can be held in a QVariant.
Q_DECLARE_METATYPE(Outcome)

namespace {

// A later launch runs in a process of its own; here a thread stands in for it, since the
// hand-over blocks until the instance answers from its event loop.
std::future<Outcome> launchAnother(const QString& socketPath, QList<QUrl> urls) {
    // Runs a second SingleInstance on a new thread. The path and URLs are captured by value,
    // because the future outlives this call's arguments.
    return std::async(std::launch::async, [socketPath, urls] {
        SingleInstance later(socketPath);
        return later.claimOrForward(urls);
    });
}

// Polls the future without blocking and lets the main thread handle events for up to 10 ms between
// polls. The running instance lives on this thread and answers from its event loop, so calling
// get() at once would block that loop while the hand-over waits for the answer.
Outcome waitFor(std::future<Outcome>& launch) {
    while (launch.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return launch.get();
}

bool isRoot() {
    // Checks the effective user id, which is 0 for root.
    return ::geteuid() == 0;
}

// A folder another user may enter and write in, for a socket of theirs.
bool openToEveryone(const QString& path) {
    // Read, write and execute for user, group and others, as mode 0777 would give.
    return QFile::setPermissions(path, QFile::ReadUser | QFile::WriteUser | QFile::ExeUser |
                                           QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                           QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
}

QStringList outputLines(const QByteArray& output) {
    // Splits on newlines and skips empty pieces, so output "a\n" gives ["a"], not a trailing empty
    // line.
    return QString::fromUtf8(output).split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

class SingleInstanceTests : public QObject {
    Q_OBJECT

    // A fresh folder for each test.
    std::unique_ptr<QTemporaryDir> m_folder;

    QString folder() const { return m_folder->path(); }
    // The socket lives in each test's fresh folder, so no test meets another's socket or lock
    // file.
    QString socketPath() const { return m_folder->filePath(QStringLiteral("instance.socket")); }

    // Runs the peer program; its stdout once it has ended.
    static QByteArray runPeer(const QStringList& arguments) {
        QProcess peer;
        peer.start(QStringLiteral(MIRELO_INSTANCE_PEER), arguments);
        peer.waitForFinished(10000);
        return peer.readAllStandardOutput();
    }

private slots:
    void init() {
        // A new folder before each test. cleanup deletes it with the socket and lock file inside.
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
    }
    void cleanup() { m_folder.reset(); }

    void aLaterLaunchHandsItsURLsToTheRunningInstance_data() {
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::newRow("none") << QList<QUrl>{};
        // Two URLs of different schemes. Handing them over must keep both of them, in order.
        QTest::newRow("two") << QList<QUrl>{QUrl("http://127.0.0.1:5000/?code=4/0Ab&state=x"),
                                            QUrl("mirelo://open")};
    }
    void aLaterLaunchHandsItsURLsToTheRunningInstance() {
        QFETCH(QList<QUrl>, urls);
        SingleInstance running(socketPath());
        QSignalSpy received(&running, &SingleInstance::urlsReceived);
        // The first instance on a path claims it; the later launch below must then find it and
        // hand over instead.
        QCOMPARE(running.claimOrForward({}), Outcome::claimed);

        auto later = launchAnother(socketPath(), urls);
        QCOMPARE(waitFor(later), Outcome::handedOver);
        // The instance answers only after it has taken the URLs.
        QCOMPARE(received.size(), urls.isEmpty() ? 0 : 1);
        if (!urls.isEmpty()) {
            QCOMPARE(received.first().first().value<QList<QUrl>>(), urls);
        }
        // Only one of the user's instances listens, and only for as long as it runs.
        QFileInfo socket(socketPath());
        // The socket must give group and others no read or write access, and group no read access
        // either.
        QCOMPARE(socket.permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup), 0);
    }

    void anInstanceThatCrashedLeavesNothingInTheWay() {
        // The peer's crash mode prints nothing and leaves both the socket file and its .lock file
        // behind.
        QCOMPARE(runPeer({QStringLiteral("crash"), socketPath()}), QByteArray());
        QVERIFY(QFile::exists(socketPath()));
        QVERIFY(QFile::exists(socketPath() + QStringLiteral(".lock")));

        SingleInstance running(socketPath());
        QSignalSpy received(&running, &SingleInstance::urlsReceived);
        // A new instance must still claim the path despite the leftover files, and still receive
        // from a later launch.
        QCOMPARE(running.claimOrForward({}), Outcome::claimed);
        auto later = launchAnother(socketPath(), {QUrl("mirelo://after-crash")});
        QCOMPARE(waitFor(later), Outcome::handedOver);
        QCOMPARE(received.size(), 1);
    }

    void nothingIsHandedToASocketOfAnotherUser() {
        if (!isRoot()) {
            QSKIP("playing another user needs root");
        }
        // Lets another user create a socket in this folder.
        QVERIFY(openToEveryone(folder()));
        // The lock is taken, as by a starting instance, and another user listens on the socket.
        QLockFile taken(socketPath() + QStringLiteral(".lock"));
        // This test holds the lock for the whole case, as a starting instance would. tryLock(0)
        // gives up at once instead of waiting.
        QVERIFY(taken.tryLock(0));
        QProcess squatter;
        squatter.start(QStringLiteral(MIRELO_INSTANCE_PEER), {QStringLiteral("squat"), socketPath()});
        QVERIFY(squatter.waitForReadyRead(10000));
        // The squatter prints "listening" once its socket is ready, so the launch below finds
        // someone listening.
        QCOMPARE(squatter.readLine(), QByteArray("listening\n"));

        LogCapture log;
        SingleInstance launch(socketPath());
        // This user's program starts all the same.
        QCOMPARE(launch.claimOrForward({QUrl("http://127.0.0.1:5000/?code=secret")}), Outcome::claimed);
        QVERIFY(squatter.waitForFinished(10000));
        // The squatter's "received 0" shows that the URL with its code never reached it.
        QCOMPARE(squatter.readAllStandardOutput(), QByteArray("received 0\n"));
        // Exactly one warning is logged, naming the socket path.
        QCOMPARE(log.lines(),
                 QStringList{QStringLiteral("⚠️ Mirelo: the instance socket %1 belongs to another "
                                            "user; nothing was handed over")
                                 .arg(socketPath())});
    }

    void urlsFromAProcessOfAnotherUserAreRefused() {
        if (!isRoot()) {
            QSKIP("playing another user needs root");
        }
        SingleInstance running(socketPath());
        QSignalSpy received(&running, &SingleInstance::urlsReceived);
        QCOMPARE(running.claimOrForward({}), Outcome::claimed);
        // Both the folder and the socket are opened to everyone, so a process of another user can
        // connect at all.
        QVERIFY(openToEveryone(folder()));
        QVERIFY(openToEveryone(socketPath()));

        LogCapture log;
        QProcess stranger;
        stranger.start(QStringLiteral(MIRELO_INSTANCE_PEER),
                       {QStringLiteral("send"), socketPath(), QStringLiteral("mirelo://from-a-stranger")});
        QVERIFY(stranger.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(stranger.state(), QProcess::NotRunning, 10000);
        // "answer 0" is what the stranger got back; the instance took none of its URLs.
        QCOMPARE(stranger.readAllStandardOutput(), QByteArray("answer 0\n"));
        QCOMPARE(log.lines(),
                 QStringList{QStringLiteral("⚠️ Mirelo: refused URLs from a process of another user")});

        // Connections are taken in order, so the stranger's was dealt with before this one.
        auto later = launchAnother(socketPath(), {QUrl("mirelo://from-the-user")});
        QCOMPARE(waitFor(later), Outcome::handedOver);
        // Exactly one emission, holding only this user's URL: the stranger's URL was never
        // emitted.
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().first().value<QList<QUrl>>(), QList<QUrl>{QUrl("mirelo://from-the-user")});
    }

    void theSocketIsInTheUsersOwnRuntimeFolderPerDisplay() {
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        // Puts XDG_RUNTIME_DIR back when the test returns, including after a failed check.
        const auto restore = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", saved); });

        QDir(folder()).mkdir(QStringLiteral("private"));
        const QString privateFolder = m_folder->filePath(QStringLiteral("private"));
        // A runtime folder only its owner can use (0700), which socketPathFor accepts.
        QVERIFY(QFile::setPermissions(privateFolder, QFile::ReadUser | QFile::WriteUser | QFile::ExeUser));
        qputenv("XDG_RUNTIME_DIR", privateFolder.toLocal8Bit());
        // The path is built from the runtime folder, the bundle identifier and the display. ":0"
        // gives ".../com.example.mirelo.display_0.socket", and ":1" must give a different path.
        const QString first = SingleInstance::socketPathFor(QStringLiteral("com.example.mirelo"), ":0");
        QCOMPARE(first, QDir(privateFolder).filePath(QStringLiteral("com.example.mirelo.display_0.socket")));
        QVERIFY(SingleInstance::socketPathFor(QStringLiteral("com.example.mirelo"), ":1") != first);

        // A runtime folder others can enter is not used.
        QVERIFY(openToEveryone(folder()));
        qputenv("XDG_RUNTIME_DIR", folder().toLocal8Bit());
        const QString fallback = SingleInstance::socketPathFor(QStringLiteral("com.example.mirelo"), ":0");
        // The fallback may be empty. If it is not, its folder must belong to this user and give
        // others no read or enter access and group no enter access.
        QVERIFY(!fallback.startsWith(folder() + u'/'));
        if (!fallback.isEmpty()) {
            const QFileInfo folder(QFileInfo(fallback).path());
            QCOMPARE(folder.ownerId(), ::geteuid());
            QCOMPARE(folder.permissions() & (QFile::ReadOther | QFile::ExeOther | QFile::ExeGroup), 0);
        }
    }

    void aSecondLaunchOfTheProgramHandsItsURLsOverAndSaysSo() {
        if (qEnvironmentVariableIsEmpty("MIRELO_TEST_DESKTOP")) {
            QSKIP("needs the test desktop (MIRELO_TEST_DESKTOP)");
        }
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        const auto restore = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", saved); });
        // Makes the folder owner-only, so socketPathFor uses it as the runtime folder for the real
        // program too.
        QVERIFY(QFile::setPermissions(folder(), QFile::ReadUser | QFile::WriteUser | QFile::ExeUser));
        qputenv("XDG_RUNTIME_DIR", folder().toLocal8Bit());

        // The same path the program computes from its bundle identifier and the DISPLAY it
        // inherits, so the second launch finds this instance.
        SingleInstance running(SingleInstance::socketPathFor(QStringLiteral(MIRELO_BUNDLE_IDENTIFIER),
                                                             qEnvironmentVariable("DISPLAY")));
        QSignalSpy received(&running, &SingleInstance::urlsReceived);
        QCOMPARE(running.claimOrForward({}), Outcome::claimed);

        QProcess second;
        second.start(QStringLiteral(MIRELO_PROGRAM), {QStringLiteral("https://example.com/callback?code=1")});
        // Waits up to 30 s for the second launch to end on its own.
        QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 30000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        // The only stdout line tells the user the URL went to the running instance.
        QCOMPARE(outputLines(second.readAllStandardOutput()),
                 QStringList{QStringLiteral("Mirelo is already running; the URLs were handed over to it.")});
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().first().value<QList<QUrl>>(),
                 QList<QUrl>{QUrl("https://example.com/callback?code=1")});
    }

    void aLaunchWithoutAUsableDisplaySaysSoInOneLine_data() {
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("line");
        // With no DISPLAY at all, with one no server answers, and with a malformed one, each gives
        // its own one-line message.
        QTest::newRow("not set") << QString() << "Mirelo needs an X11 desktop session: DISPLAY is not set.";
        QTest::newRow("no server")
            << ":4999"
            << "Mirelo needs an X11 desktop session: cannot reach the X11 display \":4999\".";
        QTest::newRow("malformed")
            << "not a display"
            << "Mirelo needs an X11 desktop session: cannot reach the X11 display \"not a "
               "display\".";
    }
    void aLaunchWithoutAUsableDisplaySaysSoInOneLine() {
        QFETCH(QString, display);
        QFETCH(QString, line);
        QProcess launch;
        auto environment = QProcessEnvironment::systemEnvironment();
        // DISPLAY is removed first, so the "not set" row runs with no DISPLAY rather than an empty
        // one.
        environment.remove(QStringLiteral("DISPLAY"));
        if (!display.isEmpty()) {
            environment.insert(QStringLiteral("DISPLAY"), display);
        }
        launch.setProcessEnvironment(environment);
        launch.start(QStringLiteral(MIRELO_PROGRAM), {});
        QVERIFY(launch.waitForFinished(30000));
        QCOMPARE(launch.exitStatus(), QProcess::NormalExit);
        // Exit code 1, exactly the expected line on stderr, and nothing on stdout.
        QCOMPARE(launch.exitCode(), 1);
        QCOMPARE(outputLines(launch.readAllStandardError()), QStringList{line});
        QCOMPARE(launch.readAllStandardOutput(), QByteArray());
    }
};

QTEST_GUILESS_MAIN(SingleInstanceTests)
#include "SingleInstanceTests.moc"
