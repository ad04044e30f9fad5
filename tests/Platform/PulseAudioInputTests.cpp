/*
 * Tests PulseAudioInput against a real PulseAudio server, and DesktopMicrophoneAuthorization
 * against model files written to a temporary folder. Most tests use the sound server the test
 * script provides; they are skipped unless MIRELO_TEST_SOUND is set, and they expect a 48 kHz mono
 * default source, a source "vmic" and an output monitor "spk.monitor". Tests that must freeze,
 * kill or restart the server start a private pulseaudio in a temporary folder instead. Taps record
 * into TapRecord on the capture thread, start() gives a Task whose error outcome() waits for, and
 * availability is read by polling unavailableError().
 */
#include "Platform/Linux/PulseAudioInput.h"
#include "Platform/Linux/DesktopMicrophoneAuthorization.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"
#include "Support/VirtualClock.h"
#include "TestSupport/LogCapture.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <csignal>
#include <mutex>

using namespace mirelo;

namespace {

// What the tap saw, written on the capture thread.
struct TapRecord {
    // Guards the lists, which the capture thread appends to and the test thread reads.
    std::mutex mutex;
    // Atomic so that QTRY loops on the test thread can read the count without taking the mutex.
    std::atomic<int> buffers = 0;
    QList<quint32> frameLengths;
    QList<AudioFormat> formats;
    QSet<QThread*> threads;

    // The block captures this, so the record must outlive the input that calls it. That is why
    // each test declares its records before its input.
    AudioInput::TapBlock block() {
        return [this](const AudioPCMBuffer& buffer) {
            {
                std::lock_guard lock(mutex);
                frameLengths.append(buffer.frameLength);
                formats.append(buffer.format);
                threads.insert(QThread::currentThread());
            }
            // Counted after the lists are updated and the lock is released, so a count seen by the
            // test never runs ahead of the recorded entries.
            ++buffers;
        };
    }
};

// Waits for `task` to end and gives its error; none when it succeeded.
std::exception_ptr outcome(const Task<void>& task) {
    // qWaitFor runs events while it polls, so a start that completes through the event loop can
    // finish. A start still running after 20 s becomes an error, and a hang then fails the test.
    if (!QTest::qWaitFor([&] { return task.isFinished(); }, 20000)) {
        return std::make_exception_ptr(std::runtime_error("the start did not end"));
    }
    return task.error();
}

// Runs a start to its end and converts the outcome with platformErrorOf.
std::optional<PlatformError> startError(PulseAudioInput& input) {
    return platformErrorOf(outcome(input.start()));
}

// Gives pactl's trimmed standard output, e.g. the module index printed by load-module. A command
// that fails or takes over 10 s gives whatever it printed, often nothing, which callers check with
// isEmpty.
QString pactl(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The private server's native-protocol socket is created inside the temporary folder.
QString privateServerSocket(const QTemporaryDir& folder) {
    return folder.filePath(QStringLiteral("native"));
}

QString privateServerAddress(const QTemporaryDir& folder) {
    return QStringLiteral("unix:") + privateServerSocket(folder);
}

// A sound server of the test's own in `folder`: an output "out", and a capture source "in"
// fed by the output "mic".
void startPrivateServer(QProcess& server, const QTemporaryDir& folder) {
    // -n loads no default configuration, so only the listed modules run. --exit-idle-time=-1 and
    // --disallow-exit keep the server alive with no clients, and auth-anonymous lets clients
    // connect without a cookie.
    const QString socket = privateServerSocket(folder);
    const QStringList arguments{
        QStringLiteral("-n"),
        QStringLiteral("--daemonize=no"),
        QStringLiteral("--exit-idle-time=-1"),
        QStringLiteral("--use-pid-file=no"),
        QStringLiteral("--disallow-exit"),
        QStringLiteral("-L"),
        QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket),
        QStringLiteral("-L"),
        QStringLiteral("module-null-sink sink_name=out"),
        QStringLiteral("-L"),
        QStringLiteral("module-null-sink sink_name=mic"),
        QStringLiteral("-L"),
        QStringLiteral("module-remap-source master=mic.monitor source_name=in")};
    // Pointing the runtime and home directories at the folder keeps the private server apart from
    // the session's own server.
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder.path());
    environment.insert(QStringLiteral("HOME"), folder.path());
    environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"), folder.path());
    server.setProcessEnvironment(environment);
    server.start(QStringLiteral("pulseaudio"), arguments);
    QVERIFY(server.waitForStarted());
    // The socket file appears once the protocol module is listening. Started only means the
    // process is running.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 10000);
}

} // namespace

class PulseAudioInputTests : public QObject {
    Q_OBJECT

private slots:
    // Checked before every test, since each one needs a sound server.
    void init() {
        if (qEnvironmentVariableIsEmpty("MIRELO_TEST_SOUND")) {
            QSKIP("needs the private sound server of scripts/test (MIRELO_TEST_SOUND)");
        }
    }

    void capturesTheDefaultSourceInItsOwnFormatInFixedBuffersOnTheCaptureThread() {
        // The records outlive the input, whose capture thread writes to them until it goes.
        TapRecord record;
        PulseAudioInput input;
        // Before a start there is no format. After one, the format is the source's own.
        QCOMPARE(input.inputFormat().isValid(), false);
        input.installTap(1024, record.block());
        QVERIFY(!outcome(input.start()));
        QCOMPARE(input.inputFormat(), (AudioFormat{48000, 1}));
        QTRY_VERIFY(record.buffers >= 10);
        // Stopping and removing the tap before taking the lock means the capture thread no longer
        // writes to the lists being read.
        input.stop();
        input.removeTap();

        std::lock_guard lock(record.mutex);
        QVERIFY(std::all_of(record.frameLengths.begin(), record.frameLengths.end(),
                            [](quint32 n) { return n == 1024; }));
        QVERIFY(std::all_of(record.formats.begin(), record.formats.end(), [](const AudioFormat& f) {
            return f == AudioFormat{48000, 1};
        }));
        // Every buffer arrived on a single thread, and that thread was not the test thread.
        QCOMPARE(record.threads.size(), 1);
        QVERIFY(!record.threads.contains(QThread::currentThread()));
    }

    void noTapCallAfterRemovingTheTapOrStopping() {
        TapRecord record;
        TapRecord second;
        PulseAudioInput input;
        input.installTap(1024, record.block());
        QVERIFY(!outcome(input.start()));
        QTRY_VERIFY(record.buffers >= 3);
        input.removeTap();
        // Snapshot taken once removeTap returns. The equality below holds only if no call to the
        // removed tap happens afterwards, including one already under way.
        const int afterRemoval = record.buffers;
        // Capture goes on; the removed tap is not called again.
        input.installTap(512, second.block());
        QTRY_VERIFY(second.buffers >= 3);
        QCOMPARE(int(record.buffers), afterRemoval);
        input.stop();
        const int afterStop = second.buffers;
        // A second start after stop keeps the tap installed before it.
        QVERIFY(!outcome(input.start()));
        QTRY_VERIFY(second.buffers >= afterStop + 3);
        std::lock_guard lock(second.mutex);
        // The first buffer the second tap saw already had the new 512-frame length.
        QCOMPARE(second.frameLengths.first(), 512u);
    }

    void startFailsWithAnErrorWithoutAMicrophone_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("code");
        // An empty source or server means the default one. The expected codes are -3 for an
        // unknown source and -1 for no sound server.
        QTest::newRow("no such source") << "mirelo-no-such-source"
                                        << "" << -3;
        QTest::newRow("no sound server") << ""
                                         << "unix:/nonexistent/mirelo/native" << -1;
    }
    void startFailsWithAnErrorWithoutAMicrophone() {
        QFETCH(QString, source);
        QFETCH(QString, server);
        QFETCH(int, code);
        TapRecord record;
        PulseAudioInput input(source, server);
        input.installTap(1024, record.block());
        const auto error = startError(input);
        QVERIFY(error);
        QCOMPARE(error->domain(), QStringLiteral("MireloAudioInput"));
        QCOMPARE(error->code(), code);
        QVERIFY(!error->localizedDescription().isEmpty());
        QVERIFY(!input.inputFormat().isValid());
        // Stopping after a failed start must do nothing harmful, and no buffer ever reached the
        // tap.
        input.stop();
        QCOMPARE(int(record.buffers), 0);
    }

    // Records from the monitor of a temporary 44.1 kHz stereo sink, so a format other than the
    // default source's is reported too.
    void aSourceThatDisappearsIsReportedAndStopStaysClean() {
        const QString sink = QStringLiteral("mirelo_vanishing");
        const QString module = pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                      QStringLiteral("sink_name=") + sink, QStringLiteral("rate=44100"),
                                      QStringLiteral("channels=2")});
        QVERIFY(!module.isEmpty());
        LogCapture log;
        TapRecord record;
        PulseAudioInput input(sink + QStringLiteral(".monitor"));
        input.installTap(1024, record.block());
        QVERIFY(!outcome(input.start()));
        QCOMPARE(input.inputFormat(), (AudioFormat{44100, 2}));
        QTRY_VERIFY(record.buffers >= 1);

        // Unloading the module removes the source under a running recording. The input must log
        // that the recording stopped, exactly once.
        pactl({QStringLiteral("unload-module"), module});
        QTRY_COMPARE(
            log.linesStartingWith(QStringLiteral("❌ AudioInput: recording from mirelo_vanishing.monitor "
                                                 "stopped"))
                .size(),
            1);
        input.stop();
        input.removeTap();
        // A new start finds no source and says so.
        const auto error = startError(input);
        QVERIFY(error);
        QCOMPARE(error->code(), -3);
    }

    // No microphone, no sound server: no permission is missing, and a recording cannot start.
    void withoutAMicrophoneRecordingIsUnavailableAndSaysWhy_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("expectedError"); // empty: available
        QTest::newRow("default source") << ""
                                        << "" << "";
        QTest::newRow("named source") << "vmic"
                                      << "" << "";
        // An output's monitor is not taken as a microphone, even when named explicitly.
        QTest::newRow("only an output's monitor")
            << "spk.monitor"
            << "" << "there is no capture source named spk.monitor";
        QTest::newRow("no such source") << "mirelo-no-such-source"
                                        << "" << "there is no capture source named mirelo-no-such-source";
        QTest::newRow("no sound server") << ""
                                         << "unix:/nonexistent/mirelo/native"
                                         << "there is no sound server: Connection refused";
    }
    void withoutAMicrophoneRecordingIsUnavailableAndSaysWhy() {
        QFETCH(QString, source);
        QFETCH(QString, server);
        QFETCH(QString, expectedError);
        // On the desktop the microphone permission reads as authorized in every row.
        // Unavailability therefore comes only from the input.
        QCOMPARE(DesktopMicrophoneAuthorization().microphoneStatus(), AuthorizationStatus::authorized);
        PulseAudioInput input(source, server);
        // The answer arrives from the server asynchronously, hence the QTRY below.
        input.startWatching();
        if (expectedError.isEmpty()) {
            QVERIFY(!outcome(input.start()));
            QVERIFY(!input.unavailableError());
            return;
        }
        QTRY_VERIFY(input.unavailableError());
        QCOMPARE(input.unavailableError()->domain(), QStringLiteral("MireloAudioInput"));
        QCOMPARE(input.unavailableError()->localizedDescription(), expectedError);
    }

    // A server that takes the connection and never answers (stopped, or starting no stream)
    // holds neither the main thread nor the start beyond its bound on the clock.
    void aServerThatNeverAnswersFailsTheStartAtItsBoundWithoutBlocking() {
        QTemporaryDir folder;
        QProcess server;
        startPrivateServer(server, folder);
        ::kill(pid_t(server.processId()), SIGSTOP);
        // The clock is created after the server is frozen. The start's bound counts virtual time
        // only, so the two advances pin the failure to exactly startTimeoutSeconds.
        ScopedVirtualClock clock;
        PulseAudioInput input(QStringLiteral("in"), privateServerAddress(folder));
        input.startWatching();
        QVERIFY(!input.unavailableError());
        Task<void> start = input.start();
        // The start is pending and the test thread runs on, so nothing blocks on the frozen
        // server.
        QVERIFY(!start.isFinished());
        clock.advance(PulseAudioInput::startTimeoutSeconds - 0.1);
        QVERIFY(!start.isFinished());
        clock.advance(0.1);
        const auto error = platformErrorOf(outcome(start));
        QVERIFY(error);
        // -2 marks a start that ran out of time, apart from -1 (no server) and -3 (no source).
        QCOMPARE(error->code(), -2);
        QCOMPARE(error->localizedDescription(), QStringLiteral("the sound server did not start recording within 3 s"));

        // A stop ends a start under way as cancelled.
        Task<void> stopped = input.start();
        // A stop while the start is pending ends that start as a cancellation, not as an error.
        input.stop();
        QVERIFY(isCancellation(outcome(stopped)));

        // Once the server answers again, recording starts.
        ::kill(pid_t(server.processId()), SIGCONT);
        // Once resumed, the server handles the new start, and a valid format follows.
        QVERIFY(!outcome(input.start()));
        QVERIFY(input.inputFormat().isValid());
        input.stop();
        server.kill();
        server.waitForFinished();
    }

    // The state is kept from the server's notices: it must notice a server that went away
    // and one that came back.
    void microphoneAvailabilitySurvivesTheServerRestarting() {
        QTemporaryDir folder;
        PulseAudioInput input(QStringLiteral("in"), privateServerAddress(folder));
        // With no server yet, the input says so. startWatching is never called here, so the input
        // follows the server from construction.
        QTRY_VERIFY(input.unavailableError());
        QVERIFY(input.unavailableError()->localizedDescription().startsWith(
            QStringLiteral("there is no sound server")));
        {
            QProcess server;
            startPrivateServer(server, folder);
            // The input notices the new server by itself, without a new input being made.
            QTRY_VERIFY(!input.unavailableError());
            QVERIFY(!outcome(input.start()));
            input.stop();
            server.kill();
            QVERIFY(server.waitForFinished());
        }
        // A killed server leaves its socket file behind. startPrivateServer waits for that file,
        // so without removing it the function would return before the new server listens.
        QFile::remove(privateServerSocket(folder));
        QTRY_VERIFY(input.unavailableError());
        QProcess server;
        startPrivateServer(server, folder);
        QTRY_VERIFY(!input.unavailableError());
        QVERIFY(!outcome(input.start()));
        input.stop();
        server.kill();
        server.waitForFinished();
    }

    // Checks answer from what the server told, without asking it: a server that stopped
    // answering does not change the answer; sources coming and going, and a new default
    // source, do.
    void microphoneAvailabilityFollowsTheServersNoticesWithoutAsking() {
        QTemporaryDir folder;
        QProcess server;
        startPrivateServer(server, folder);
        const QString address = privateServerAddress(folder);
        const auto serverCommand = [&address](QStringList arguments) {
            return pactl(QStringList{QStringLiteral("-s"), address} + arguments);
        };
        // The default source is set to "in" before both inputs exist, so both start out available.
        serverCommand({QStringLiteral("set-default-source"), QStringLiteral("in")});
        PulseAudioInput named(QStringLiteral("in"), address);
        // An empty source name follows whatever the server's default source is.
        PulseAudioInput byDefault({}, address);
        // Each has answered once the other's answer has changed.
        serverCommand({QStringLiteral("set-default-source"), QStringLiteral("out.monitor")});
        QTRY_VERIFY(byDefault.unavailableError());
        // The default source being an output's monitor is no microphone.
        QCOMPARE(byDefault.unavailableError()->localizedDescription(),
                 QStringLiteral("there is no microphone: the sound server has no capture source"));
        QVERIFY(!named.unavailableError());

        ::kill(pid_t(server.processId()), SIGSTOP);
        // While the server is frozen, both answers stay as they were.
        QVERIFY(!named.unavailableError());
        QVERIFY(byDefault.unavailableError());
        ::kill(pid_t(server.processId()), SIGCONT);

        // Takes the remap module's index from the first tab-separated column of its line in the
        // short module list. If no line matches, the value is empty.
        const QString module =
            serverCommand({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")})
                .split(QLatin1Char('\n'))
                .filter(QStringLiteral("module-remap-source"))
                .value(0)
                .section(QLatin1Char('\t'), 0, 0);
        QVERIFY(!module.isEmpty());
        // Unloading removes the source "in", so the named input loses it. Reloading with the same
        // name brings it back.
        serverCommand({QStringLiteral("unload-module"), module});
        QTRY_VERIFY(named.unavailableError());
        serverCommand({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                       QStringLiteral("master=mic.monitor"), QStringLiteral("source_name=in")});
        QTRY_VERIFY(!named.unavailableError());
        // The default input recovers only once the default source points at "in" again.
        serverCommand({QStringLiteral("set-default-source"), QStringLiteral("in")});
        QTRY_VERIFY(!byDefault.unavailableError());
        server.kill();
        server.waitForFinished();
    }

    // The model is six acoustic files under en-us/, then the language model and the dictionary.
    // mid(0, 7) drops the dictionary, and mid(6) keeps only those last two files.
    void speechRecognitionAuthorizationFollowsTheModel_data() {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<AuthorizationStatus>("expected");
        const QStringList model{"en-us/mdef",    "en-us/means",       "en-us/variances",
                                "en-us/sendump", "en-us/noisedict",   "en-us/transition_matrices",
                                "en-us.lm.bin",  "cmudict-en-us.dict"};
        QTest::newRow("model installed") << model << AuthorizationStatus::authorized;
        QTest::newRow("no dictionary") << model.mid(0, 7) << AuthorizationStatus::denied;
        QTest::newRow("no acoustic model") << model.mid(6) << AuthorizationStatus::denied;
        QTest::newRow("nothing") << QStringList{} << AuthorizationStatus::denied;
    }
    // Every file holds placeholder bytes, yet the full set reads as authorized. The status
    // therefore depends on which files exist, not on whether they load.
    void speechRecognitionAuthorizationFollowsTheModel() {
        QFETCH(QStringList, files);
        QFETCH(AuthorizationStatus, expected);
        QTemporaryDir model;
        for (const QString& name : files) {
            const QString path = model.filePath(name);
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("model data");
        }
        DesktopMicrophoneAuthorization authorization(model.path());
        QCOMPARE(authorization.speechRecognitionStatus(), expected);
        // The request gives the same status. The comparison right after the coroutine requires the
        // request to have completed without the event loop.
        auto request = authorization.requestSpeechRecognitionAuthorization();
        AuthorizationStatus answer = AuthorizationStatus::notDetermined;
        auto read = [&]() -> Task<void> {
            answer = co_await request;
        }();
        QCOMPARE(answer, expected);
    }
};

// A QCoreApplication is enough for QProcess and for the input's event handling.
QTEST_GUILESS_MAIN(PulseAudioInputTests)
#include "PulseAudioInputTests.moc"
