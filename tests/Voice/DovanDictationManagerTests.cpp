/*
 * Tests the press-to-release lifecycle of DovanDictationManager on fakes in virtual time: starts,
 * stops, final transcripts and the fallback timer, releases and cancels at each start-up phase,
 * and errors from sessions, provider and audio input. Other tests cover the error text shown to
 * the user, joining the transcript to a draft, keyterm preparation, teardown and signal counts.
 * Each test drives the fixture: start or press begins a session, advance runs posted events and
 * due timers, and release stops it. The fake session's send methods play the provider's replies.
 * Results are read from the fixture's flags, its recorded updates and submissions, captured log
 * lines and the fakes' counters.
 */
#include "DictationTestFixture.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"
#include "Voice/TranscriptionProviderError.h"

#include <QSignalSpy>
#include <QTest>
#include <stdexcept>

using namespace mirelo;

namespace {

// The first log lines of every start and of every stop from the keyboard shortcut.
const QString startRequested =
    QStringLiteral("🎙️ DovanDictationManager: start requested (keyboardShortcut)");
const QString stopRequested =
    QStringLiteral("🎙️ DovanDictationManager: stop requested (keyboardShortcut)");

// Wraps a message in the provider's error type as an exception_ptr, the form the fake session's
// sendError and userFacingErrorMessage take.
std::exception_ptr providerError(const QString& message) {
    return std::make_exception_ptr(TranscriptionProviderError(message));
}

} // namespace

class DovanDictationManagerTests : public QObject {
    Q_OBJECT

private slots:
    // One full cycle: press, record, release, final transcript, submission. A later press then
    // shows that nothing from the first recording survives.
    void aPressRecordsAndTheReleaseSubmitsTheFinalTranscriptOnce() {
        DictationTestFixture f;
        LogCapture log;
        QCOMPARE(f.manager->transcriptionProviderDisplayName(), QStringLiteral("AssemblyAI"));

        auto start = f.start();
        f.advance();
        QVERIFY(start.isFinished());
        QCOMPARE(f.flags(), recordingFlags);
        QVERIFY(f.audio.isRunning());
        // The tap takes buffers of 1024 frames, and the provider receives the manager's built-in
        // keyterms.
        QCOMPARE(f.audio.tapFrameCount(), 1024u);
        QCOMPARE(f.provider->lastKeyterms(), DovanDictationManager::builtInKeyterms);
        QVERIFY(f.audio.deliverConstant(0.01f));
        QCOMPARE(f.session().appendedBuffers(), 1);

        f.release();
        QCOMPARE(f.flags(), finalizingFlags);
        QVERIFY(!f.audio.isRunning());
        QVERIFY(!f.audio.hasTap());
        QCOMPARE(f.session().finalTranscriptRequests(), 1);

        // The final text is trimmed, "  hello world \n" → "hello world". It is submitted only
        // after advance delivers the hop to the main thread.
        f.session().sendFinalTranscript(QStringLiteral("  hello world \n"));
        QVERIFY(f.submissions.isEmpty()); // the callback hops to the main thread first
        f.advance();
        QCOMPARE(f.submissions, QStringList{QStringLiteral("hello world")});
        // Dictation is already inactive when the submit callback runs.
        QVERIFY(!f.activeWhenSubmitted);
        QCOMPARE(f.flags(), idleFlags);
        // The finished session is cancelled exactly once.
        QCOMPARE(f.session().cancelCount(), 1);

        // The finished recording's fallback is gone: it does not end the next one.
        f.press();
        // Thirty seconds into the second recording it is still recording, so the first recording's
        // fallback timer was disarmed.
        f.advance(30);
        QCOMPARE(f.flags(), recordingFlags);
        QCOMPARE(f.submissions.size(), 1);
        // The first five manager log lines, in order, for the first cycle.
        QCOMPARE(
            log.linesStartingWith(QStringLiteral("🎙️ DovanDictationManager:")).mid(0, 5),
            (QStringList{
                startRequested,
                QStringLiteral("🎙️ DovanDictationManager: opening transcription provider AssemblyAI"),
                QStringLiteral("🎙️ DovanDictationManager: provider ready, starting audio engine"),
                QStringLiteral("🎙️ DovanDictationManager: recognition session started"),
                stopRequested}));
    }

    // finalAfterReleaseAt below zero means no final arrives. expectedEndAt is measured from the
    // release. A final sent during recording is held until the fallback. A blank final, or no text
    // at all, submits nothing. A final later than the fallback is ignored and the update text is
    // submitted instead.
    void theRecordingEndsWithTheFinalTranscriptOrTheFallback_data() {
        QTest::addColumn<QString>("updateWhileRecording");
        QTest::addColumn<QString>("finalWhileRecording");
        QTest::addColumn<double>("finalAfterReleaseAt"); // < 0: never
        QTest::addColumn<double>("fallbackDelay");
        QTest::addColumn<QStringList>("expectedSubmissions");
        QTest::addColumn<double>("expectedEndAt");

        const QString none;
        QTest::newRow("final after the release") << none << none << 0.5 << 2.8 << QStringList{"hello"} << 0.5;
        QTest::newRow("final before the release waits for the fallback")
            << none << QStringLiteral("hello") << -1.0 << 2.8 << QStringList{"hello"} << 2.8;
        QTest::newRow("no final: fallback with the text so far")
            << QStringLiteral("hel") << none << -1.0 << 2.8 << QStringList{"hel"} << 2.8;
        QTest::newRow("no final, nothing heard") << none << none << -1.0 << 8.0 << QStringList{} << 8.0;
        QTest::newRow("blank final submits nothing") << none << none << 0.1 << 1.8 << QStringList{} << 0.1;
        QTest::newRow("final later than the fallback is ignored")
            << QStringLiteral("hel") << none << 3.0 << 1.8 << QStringList{"hel"} << 1.8;
    }
    void theRecordingEndsWithTheFinalTranscriptOrTheFallback() {
        QFETCH(QString, updateWhileRecording);
        QFETCH(QString, finalWhileRecording);
        QFETCH(double, finalAfterReleaseAt);
        QFETCH(double, fallbackDelay);
        QFETCH(QStringList, expectedSubmissions);
        QFETCH(double, expectedEndAt);

        DictationTestFixture f;
        f.provider->setFallbackDelay(fallbackDelay);
        f.press();
        f.advance();
        if (!updateWhileRecording.isNull()) {
            f.session().sendUpdate(updateWhileRecording);
        }
        if (!finalWhileRecording.isNull()) {
            f.session().sendFinalTranscript(finalWhileRecording);
        }
        f.advance();
        QCOMPARE(f.flags(), recordingFlags);

        f.release();
        const double releasedAt = f.clock.now();
        if (finalAfterReleaseAt >= 0) {
            // Schedules the final reply on the virtual clock, relative to the release.
            f.clock.clock().runAfter(finalAfterReleaseAt, nullptr, [&] {
                // Sends the expected text, or two spaces when nothing should be submitted, which
                // exercises the blank-final case.
                f.session().sendFinalTranscript(expectedSubmissions.value(0, QStringLiteral("  ")));
            });
        }
        // One millisecond before the end, the manager must still be finalizing with nothing
        // submitted. Exactly at the end it must be idle.
        f.advance(expectedEndAt - 0.001);
        QCOMPARE(f.flags(), finalizingFlags);
        QVERIFY(f.submissions.isEmpty());
        f.advance(0.001);
        QCOMPARE(f.flags(), idleFlags);
        QCOMPARE(f.clock.now() - releasedAt, expectedEndAt);
        QCOMPARE(f.submissions, expectedSubmissions);
        // The draft is empty, so text goes only to submissions and never to updates.
        QVERIFY(f.updates.isEmpty());
        QCOMPARE(f.session().cancelCount(), 1);

        // Thirty more seconds prove nothing is submitted a second time.
        f.advance(30);
        QCOMPARE(f.submissions, expectedSubmissions);
    }

    // Each phase is where the release lands. "permission" is while the microphone prompt is open,
    // either with the start task cancelled or with only a stop. "session" is while the held
    // provider start is pending. "setup" is while the recording flags are published after the
    // prompt is granted.
    void aReleaseDuringStartUpRecordsNothing_data() {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("startTaskCancelled");
        QTest::addColumn<QString>("expectedLog");

        QTest::newRow("permission prompt open, start cancelled")
            << "permission" << true
            << "🎙️ DovanDictationManager: start cancelled (shortcut released during permission check)";
        QTest::newRow("permission prompt open, stop only")
            << "permission" << false << "🎙️ DovanDictationManager: start request superseded";
        QTest::newRow("session opening, start cancelled")
            << "session" << true
            << "🎙️ DovanDictationManager: start cancelled (shortcut released during session start)";
        QTest::newRow("recording set up, start cancelled")
            << "setup" << true
            << "🎙️ DovanDictationManager: start cancelled (shortcut released before recording began)";
    }
    void aReleaseDuringStartUpRecordsNothing() {
        QFETCH(QString, phase);
        QFETCH(bool, startTaskCancelled);
        QFETCH(QString, expectedLog);

        DictationTestFixture f;
        LogCapture log;
        // The "setup" row also goes through the prompt. Its cancel comes later, from the signal
        // hooked up below.
        const bool atPrompt = phase != QLatin1String("session");
        if (atPrompt) {
            f.authorization.setMicrophone(AuthorizationStatus::notDetermined);
        } else {
            f.provider->setStartMode(FakeTranscriptionProvider::StartMode::held);
        }
        Task<void> start = f.start();
        f.advance(0.2);
        if (atPrompt) {
            QVERIFY(f.authorization.isMicrophonePromptOpen());
            QCOMPARE(f.flags(), QStringList{"preparing"});
        } else {
            QVERIFY(f.provider->isStartHeld());
            // While the provider's start is held, preparing, recording and session are already
            // published.
            QCOMPARE(f.flags(), (QStringList{"preparing", "recording", "session"}));
        }

        if (phase == QLatin1String("setup")) {
            // The release arrives while the recording's flags are being published.
            QObject::connect(
                f.manager.get(), &DictationControl::isRecordingFromKeyboardShortcutChanged, f.manager.get(),
                [&] { start.cancel(); }, Qt::SingleShotConnection);
        } else if (startTaskCancelled) {
            f.release(start);
        } else {
            f.release();
        }
        f.advance();
        // Granting the prompt after the release must not start recording in any row.
        if (atPrompt) {
            f.authorization.answerMicrophonePrompt(true);
            f.advance();
        }
        QVERIFY(start.isFinished());
        // Exactly two start lines: the request and the row's cancel or supersede line.
        QCOMPARE(log.linesStartingWith(QStringLiteral("🎙️ DovanDictationManager: start")),
                 (QStringList{startRequested, expectedLog}));
        QCOMPARE(f.flags(), idleFlags);
        QCOMPARE(f.audio.startCount(), 0);
        QVERIFY(!f.audio.hasTap());
        // Only some rows get as far as opening a session. Any that did was cancelled at most once
        // and never asked for a final transcript.
        if (f.provider->lastSession()) {
            QVERIFY(f.session().cancelCount() <= 1);
            QCOMPARE(f.session().finalTranscriptRequests(), 0);
        }

        // No fallback fires later, and the next press records normally.
        f.advance(30);
        QVERIFY(f.submissions.isEmpty());
        // Undoes the held start of the "session" row so the next press can record.
        f.provider->setStartMode(FakeTranscriptionProvider::StartMode::immediate);
        f.press();
        f.advance(0.2);
        QCOMPARE(f.flags(), recordingFlags);
        QVERIFY(f.audio.isRunning());
    }

    void aStopWhileTheSessionOpensLetsTheFallbackFinish() {
        // A stop without cancelling the start task: the start completes and the fallback
        // armed at the stop (2.4 s without a session) ends the recording.
        DictationTestFixture f;
        f.provider->setStartMode(FakeTranscriptionProvider::StartMode::held);
        f.press();
        f.advance();
        f.release();
        // The release during a held start drops "recording" and arms a fallback while still
        // preparing.
        QCOMPARE(f.flags(), (QStringList{"preparing", "session", "finalizing"}));
        f.provider->releaseHeldStart();
        f.advance();
        QCOMPARE(f.flags(), finalizingFlags);
        f.session().sendUpdate(QStringLiteral("late words"));
        // The 2.4 s fallback armed at the stop submits the update that arrived after the session
        // opened.
        f.advance(2.4);
        QCOMPARE(f.flags(), idleFlags);
        QCOMPARE(f.submissions, QStringList{"late words"});
        QVERIFY(!f.audio.isRunning());
        QCOMPARE(f.session().cancelCount(), 1);
    }

    void aCancelWhileTheSessionOpensLeavesNothingRecording() {
        // A cancel that does not reach the start task (the session locked, the desktop's own
        // shortcut): the session that opens afterwards is nobody's.
        DictationTestFixture f;
        LogCapture log;
        f.provider->setStartMode(FakeTranscriptionProvider::StartMode::held);
        f.press();
        f.advance();
        // Called from outside the start task. The flags go idle at once, and the session that
        // opens afterwards is cancelled without the audio ever starting.
        f.manager->cancelCurrentDictation(false);
        QCOMPARE(f.flags(), idleFlags);
        f.provider->releaseHeldStart();
        f.advance();
        QCOMPARE(f.flags(), idleFlags);
        QCOMPARE(f.session().cancelCount(), 1);
        QCOMPARE(f.audio.startCount(), 0);
        QVERIFY(!f.audio.hasTap());
        QVERIFY(log.lines().contains(QStringLiteral("🎙️ DovanDictationManager: start request superseded")));
        // A final from that orphaned session is never submitted.
        f.session().sendFinalTranscript(QStringLiteral("cancel this question"));
        f.advance(30);
        QVERIFY(f.submissions.isEmpty());

        f.provider->setStartMode(FakeTranscriptionProvider::StartMode::immediate);
        f.press();
        f.advance();
        QCOMPARE(f.flags(), recordingFlags);
        QVERIFY(f.audio.isRunning());
    }

    void aSecondPressWhileActiveIsIgnored() {
        DictationTestFixture f;
        f.press();
        f.advance();
        LogCapture log;
        // A press while recording returns an already finished task with no log line and no second
        // provider start.
        auto second = f.start();
        QVERIFY(second.isFinished());
        QVERIFY(log.lines().isEmpty());
        QCOMPARE(f.provider->startCount(), 1);
        QCOMPARE(f.flags(), recordingFlags);
    }

    void aSecondStopDoesNothing() {
        DictationTestFixture f;
        f.press();
        f.advance();
        f.session().sendUpdate(QStringLiteral("once"));
        f.release();
        f.advance(1);
        LogCapture log;
        // The second stop logs nothing and sends no second final request. The 1.8 s that follows
        // completes the first stop's 2.8 s fallback, which submits "once".
        f.release();
        QVERIFY(log.lines().isEmpty());
        QCOMPARE(f.session().finalTranscriptRequests(), 1);
        f.advance(1.8); // the first stop's fallback, not a re-armed one
        QCOMPARE(f.submissions, QStringList{"once"});
    }

    // `when` is the moment the first session reports an error. Nothing was heard, text was heard,
    // the session finished, or a newer recording had begun.
    void sessionErrors_data() {
        QTest::addColumn<QString>("when");
        QTest::addColumn<QStringList>("expectedSubmissions");
        QTest::addColumn<bool>("expectErrorLine");

        QTest::newRow("while recording") << "recording" << QStringList{} << true;
        QTest::newRow("finalizing, nothing heard") << "finalizing-empty" << QStringList{} << true;
        QTest::newRow("finalizing, text heard") << "finalizing-text" << QStringList{"so far"} << false;
        QTest::newRow("after finishing") << "finished" << QStringList{"done"} << false;
        QTest::newRow("from an earlier recording") << "earlier" << QStringList{"done"} << false;
    }
    void sessionErrors() {
        QFETCH(QString, when);
        QFETCH(QStringList, expectedSubmissions);
        QFETCH(bool, expectErrorLine);

        DictationTestFixture f;
        LogCapture log;
        f.press();
        f.advance();
        // The first session is kept so its error can be sent even after a newer session replaces
        // it.
        auto session = f.provider->lastSession();
        if (when == QLatin1String("finalizing-text")) {
            f.session().sendUpdate(QStringLiteral("so far"));
        }
        if (when != QLatin1String("recording")) {
            f.release();
        }
        if (when == QLatin1String("finished") || when == QLatin1String("earlier")) {
            f.session().sendFinalTranscript(QStringLiteral("done"));
            f.advance();
        }
        if (when == QLatin1String("earlier")) {
            f.press();
            f.advance();
            QVERIFY(f.provider->lastSession() != session);
        }
        session->sendError(providerError(QStringLiteral("socket closed")));
        f.advance();

        QCOMPARE(f.submissions, expectedSubmissions);
        const QStringList errorLines = log.linesStartingWith(QStringLiteral("❌"));
        // An error while recording or while finalizing with no text ends the session, is logged
        // and published, and cancels the session once. With text heard, that text is submitted and
        // no error shows. A finished session's error is ignored.
        if (expectErrorLine) {
            QCOMPARE(errorLines, QStringList{"❌ Dovan dictation error (AssemblyAI): socket closed"});
            QCOMPARE(f.manager->lastErrorMessage(), std::optional<QString>(QStringLiteral("socket closed")));
            QCOMPARE(f.flags(), idleFlags);
            QCOMPARE(session->cancelCount(), 1);
        } else {
            QVERIFY(errorLines.isEmpty());
            QCOMPARE(f.manager->lastErrorMessage(), std::nullopt);
        }
        // In "earlier", the newer recording carries on unaffected.
        QCOMPARE(f.flags(), when == QLatin1String("earlier") ? recordingFlags : idleFlags);
        f.advance(30);
        QCOMPARE(f.submissions, expectedSubmissions);
    }

    // `failing` chooses the failure: the provider start, the audio start, audio unavailable before
    // the press, or an audio start held until it fails. The generic "operation couldn’t be
    // completed" text is logged as is but shown as a fixed sentence.
    void aFailedStartIsReportedAndAbandoned_data() {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("expectedMessage");
        QTest::addColumn<QString>("logged");

        QTest::newRow("provider refuses") << "provider"
                                          << "token request failed"
                                          << "token request failed"
                                          << "token request failed";
        QTest::newRow("provider, generic description") << "provider"
                                                       << "The operation couldn’t be completed."
                                                       << "couldn't start voice input. try again."
                                                       << "The operation couldn’t be completed.";
        QTest::newRow("no microphone") << "audio"
                                       << "there is no microphone"
                                       << "there is no microphone"
                                       << "there is no microphone";
        // Known before the press: no session is opened.
        QTest::newRow("no microphone, known before")
            << "unavailable"
            << "there is no microphone: the sound server has no capture source"
            << "there is no microphone: the sound server has no capture source"
            << "there is no microphone: the sound server has no capture source";
        QTest::newRow("no sound server, known before") << "unavailable"
                                                       << "there is no sound server: Connection refused"
                                                       << "there is no sound server: Connection refused"
                                                       << "there is no sound server: Connection refused";
        // The start waits for the server without holding anything up, until its bound.
        QTest::newRow("the server never starts the recording")
            << "held"
            << "the sound server did not start recording within 3 s"
            << "the sound server did not start recording within 3 s"
            << "the sound server did not start recording within 3 s";
        // Text from outside of any length is logged and published cut to a few kilobytes.
        const QString cut = QStringLiteral("refused ").repeated(512) + QStringLiteral("…");
        QTest::newRow("provider refuses at length")
            << "provider" << QStringLiteral("refused ").repeated(128 * 1024) << cut << cut;
    }
    void aFailedStartIsReportedAndAbandoned() {
        QFETCH(QString, failing);
        QFETCH(QString, description);
        QFETCH(QString, expectedMessage);
        QFETCH(QString, logged);

        DictationTestFixture f;
        LogCapture log;
        const PlatformError audioError("MireloAudioInput", -3, description);
        if (failing == QLatin1String("provider")) {
            f.provider->setStartFailure(std::make_exception_ptr(PlatformError("Test", -1, description)));
        } else if (failing == QLatin1String("audio")) {
            f.audio.failNextStarts(audioError);
        } else if (failing == QLatin1String("unavailable")) {
            f.audio.setUnavailable(audioError);
        } else {
            f.audio.holdStarts(true);
        }
        auto start = f.start();
        f.advance();
        // A held audio start leaves the start task unfinished and the flags showing preparing,
        // recording and session until the hold fails.
        if (failing == QLatin1String("held")) {
            QVERIFY(f.audio.isStartHeld());
            QVERIFY(!start.isFinished());
            QCOMPARE(f.flags(), (QStringList{"preparing", "recording", "session"}));
            f.audio.failHeldStart(audioError);
            f.advance();
        }
        QVERIFY(start.isFinished());
        QCOMPARE(f.flags(), idleFlags);
        QCOMPARE(f.manager->lastErrorMessage(), std::optional(expectedMessage));
        // Exactly one error line, naming the provider and carrying the (possibly cut) text.
        QCOMPARE(log.linesStartingWith(QStringLiteral("❌")),
                 QStringList{"❌ DovanDictationManager: failed to start recognition session (AssemblyAI): " +
                             logged});
        QVERIFY(!f.audio.hasTap());
        // Audio fails after the session has opened, so that session is cancelled once.
        if (failing == QLatin1String("audio") || failing == QLatin1String("held")) {
            QCOMPARE(f.session().cancelCount(), 1);
        }
        // Known unavailability stops the start before either the provider or the audio is started.
        if (failing == QLatin1String("unavailable")) {
            QCOMPARE(f.provider->startCount(), 0);
            QCOMPARE(f.audio.startCount(), 0);
        }
        f.advance(30);
        QVERIFY(f.submissions.isEmpty());

        // Once the microphone is there, the next press records.
        f.provider->setStartFailure(nullptr);
        f.audio.failNextStarts(std::nullopt);
        f.audio.setUnavailable(std::nullopt);
        f.audio.holdStarts(false);
        f.press();
        f.advance();
        QCOMPARE(f.flags(), recordingFlags);
        QVERIFY(f.audio.isRunning());
    }

    void aReleaseWhileTheMicrophoneStartsEndsTheStartAndRecordsNothing() {
        DictationTestFixture f;
        LogCapture log;
        f.audio.holdStarts(true);
        auto start = f.start();
        f.advance();
        QVERIFY(f.audio.isStartHeld());
        // Releasing while the microphone start is held ends the start and drops the hold. The log
        // calls this a release during session start.
        f.release(start);
        f.advance();
        QVERIFY(start.isFinished());
        QVERIFY(!f.audio.isStartHeld());
        QCOMPARE(log.linesStartingWith(QStringLiteral("🎙️ DovanDictationManager: start")),
                 (QStringList{startRequested, QStringLiteral("🎙️ DovanDictationManager: start cancelled "
                                                             "(shortcut released during session start)")}));
        QCOMPARE(f.flags(), idleFlags);
        // The session that opened before the audio hold is cancelled once.
        QCOMPARE(f.session().cancelCount(), 1);
        QVERIFY(!f.audio.hasTap());
        f.advance(30);
        QVERIFY(f.submissions.isEmpty());
    }

    // Provider and platform texts are trimmed. Blank, empty or the generic platform text gives the
    // fallback. Any other exception contributes its own text.
    void userFacingErrorMessages_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");

        QTest::newRow("provider message, trimmed") << "provider"
                                                   << "  no token \n"
                                                   << "no token";
        QTest::newRow("provider message, blank") << "provider"
                                                 << "   "
                                                 << "fallback";
        QTest::newRow("platform error") << "platform"
                                        << " offline "
                                        << "offline";
        QTest::newRow("platform error, generic") << "platform"
                                                 << "The operation couldn’t be completed."
                                                 << "fallback";
        QTest::newRow("platform error, empty") << "platform"
                                               << ""
                                               << "fallback";
        QTest::newRow("other exception") << "other"
                                         << "bad state"
                                         << "bad state";
    }
    void userFacingErrorMessages() {
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        std::exception_ptr error;
        if (kind == QLatin1String("provider")) {
            error = providerError(text);
        } else if (kind == QLatin1String("platform")) {
            error = std::make_exception_ptr(PlatformError("Test", -1, text));
        } else {
            error = std::make_exception_ptr(std::runtime_error(text.toStdString()));
        }
        QCOMPARE(DovanDictationManager::userFacingErrorMessage(error, QStringLiteral("fallback")), expected);
    }

    // A space is inserted between draft and transcript unless the draft already ends in
    // whitespace, and the transcript is trimmed. A blank draft submits the transcript instead of
    // updating. A blank transcript republishes the draft. Both blank gives nothing.
    void theTranscriptIsAddedToTheDraft_data() {
        QTest::addColumn<QString>("draft");
        QTest::addColumn<QString>("recognized");
        QTest::addColumn<QStringList>("expectedUpdates");
        QTest::addColumn<QStringList>("expectedSubmissions");

        QTest::newRow("a word after a word") << "hello"
                                             << " world " << QStringList{"hello world"} << QStringList{};
        QTest::newRow("after a newline") << "hello\n"
                                         << "world" << QStringList{"hello\nworld"} << QStringList{};
        QTest::newRow("after a space") << "hello "
                                       << "world" << QStringList{"hello world"} << QStringList{};
        QTest::newRow("blank draft submits") << "   "
                                             << "world " << QStringList{} << QStringList{"world"};
        QTest::newRow("blank transcript keeps the draft") << "hello"
                                                          << "   " << QStringList{"hello"} << QStringList{};
        QTest::newRow("nothing at all") << ""
                                        << " " << QStringList{} << QStringList{};
    }
    void theTranscriptIsAddedToTheDraft() {
        QFETCH(QString, draft);
        QFETCH(QString, recognized);
        QFETCH(QStringList, expectedUpdates);
        QFETCH(QStringList, expectedSubmissions);

        DictationTestFixture f;
        f.press(draft);
        f.advance();
        f.release();
        f.session().sendFinalTranscript(recognized);
        f.advance();
        QCOMPARE(f.updates, expectedUpdates);
        QCOMPARE(f.submissions, expectedSubmissions);
        QCOMPARE(f.flags(), idleFlags);
    }

    void cancellingKeepsOrDropsTheDraft_data() {
        QTest::addColumn<bool>("preserve");
        QTest::addColumn<QStringList>("expectedUpdates");
        QTest::newRow("preserve") << true << QStringList{"note partial"};
        QTest::newRow("drop") << false << QStringList{};
    }
    void cancellingKeepsOrDropsTheDraft() {
        QFETCH(bool, preserve);
        QFETCH(QStringList, expectedUpdates);
        DictationTestFixture f;
        // Cancelling while idle must not produce updates or break the next press.
        f.manager->cancelCurrentDictation(preserve); // idle: nothing to cancel
        f.press(QStringLiteral("note"));
        f.advance();
        f.session().sendUpdate(QStringLiteral("partial"));
        f.advance();
        // Preserving publishes the draft joined with the partial text, "note partial". Dropping
        // publishes nothing.
        f.manager->cancelCurrentDictation(preserve);
        QCOMPARE(f.updates, expectedUpdates);
        QCOMPARE(f.flags(), idleFlags);
        QCOMPARE(f.session().cancelCount(), 1);
        QVERIFY(!f.audio.isRunning());
        QVERIFY(!f.audio.hasTap());
        // A final from the cancelled session is ignored for good.
        f.session().sendFinalTranscript(QStringLiteral("late"));
        f.advance(30);
        QVERIFY(f.submissions.isEmpty());
    }

    // Whatever a cancelled session reports after the next recording began is dropped, whatever
    // the provider: it neither becomes that recording's text nor ends it.
    void aCancelledSessionsReportsDoNotReachTheNextRecording_data() {
        QTest::addColumn<QString>("report");
        QTest::addColumn<bool>("nextReleased");
        QTest::newRow("an update while recording") << "update" << false;
        QTest::newRow("an update while finalizing") << "update" << true;
        QTest::newRow("a final transcript while recording") << "final" << false;
        QTest::newRow("a final transcript while finalizing") << "final" << true;
        QTest::newRow("an error while recording") << "error" << false;
        QTest::newRow("an error while finalizing") << "error" << true;
    }
    // The first session is cancelled and a second recording starts. The first then sends a report,
    // which must neither change the second's flags nor be logged as an error.
    void aCancelledSessionsReportsDoNotReachTheNextRecording() {
        QFETCH(QString, report);
        QFETCH(bool, nextReleased);
        DictationTestFixture f;
        LogCapture log;
        f.press();
        f.advance();
        const auto cancelled = f.provider->lastSession();
        f.manager->cancelCurrentDictation(false);
        f.press();
        f.advance();
        QVERIFY(f.provider->lastSession() != cancelled);
        if (nextReleased) {
            f.release();
        }
        if (report == QLatin1String("update")) {
            cancelled->sendUpdate(QStringLiteral("cancel this question"));
        } else if (report == QLatin1String("final")) {
            cancelled->sendFinalTranscript(QStringLiteral("cancel this question"));
        } else {
            cancelled->sendError(providerError(QStringLiteral("socket closed")));
        }
        f.advance();
        QCOMPARE(f.flags(), nextReleased ? finalizingFlags : recordingFlags);
        QVERIFY(log.linesStartingWith(QStringLiteral("❌")).isEmpty());
        if (!nextReleased) {
            f.release();
        }
        // Waiting the new session's fallback delay ends it with nothing submitted, so the
        // cancelled session's text never became this recording's.
        f.advance(f.session().finalTranscriptFallbackDelaySeconds());
        QCOMPARE(f.flags(), idleFlags);
        QCOMPARE(f.submissions, QStringList{});
    }

    // Terms are trimmed, blank ones dropped, and repeats dropped case-insensitively, keeping the
    // first spelling: "OpenAI" survives " openai " and "OPENAI".
    void keytermsAreTrimmedWithoutBlanksOrRepeats_data() {
        QTest::addColumn<QStringList>("terms");
        QTest::addColumn<QStringList>("prepared");
        QTest::newRow("none") << QStringList{} << QStringList{};
        QTest::newRow("trimmed, in order")
            << QStringList{QStringLiteral(" Xcode\n"), QStringLiteral("\tNext.js "), QStringLiteral("QML")}
            << QStringList{QStringLiteral("Xcode"), QStringLiteral("Next.js"), QStringLiteral("QML")};
        QTest::newRow("blank ones dropped")
            << QStringList{QString(), QStringLiteral("  "), QStringLiteral("Claude"), QStringLiteral("\n\t")}
            << QStringList{QStringLiteral("Claude")};
        QTest::newRow("repeats dropped whatever their case, the first kept")
            << QStringList{QStringLiteral("OpenAI"), QStringLiteral("codex"), QStringLiteral(" openai "),
                           QStringLiteral("Codex"), QStringLiteral("OPENAI")}
            << QStringList{QStringLiteral("OpenAI"), QStringLiteral("codex")};
    }
    void keytermsAreTrimmedWithoutBlanksOrRepeats() {
        QFETCH(QStringList, terms);
        QFETCH(QStringList, prepared);
        QCOMPARE(DovanDictationManager::preparedKeyterms(terms), prepared);
    }

    // The manager is destroyed with a level update queued and a stop fallback armed.
    void nothingRunsOnceTheManagerIsGone() {
        DictationTestFixture f;
        f.press();
        f.advance();
        auto session = f.provider->lastSession();
        QVERIFY(f.audio.deliverConstant(0.5f)); // a level update is now queued
        f.release();
        f.manager.reset();
        // The tap is removed on destruction. Later session reports and 30 s of events submit
        // nothing, and no timer is left pending.
        QVERIFY(!f.audio.hasTap());
        session->sendUpdate(QStringLiteral("hello"));
        session->sendFinalTranscript(QStringLiteral("hello"));
        session->sendError(providerError(QStringLiteral("gone")));
        f.advance(30);
        QVERIFY(f.submissions.isEmpty());
        QCOMPARE(f.clock.clock().pendingTimerCount(), 0);
    }

    // Over one full press and release, each flag turns on once and off once, so every spy counts
    // exactly 2.
    void publishedPropertiesSignalOncePerChange() {
        DictationTestFixture f;
        QSignalSpy recording(f.manager.get(), &DictationControl::isRecordingFromKeyboardShortcutChanged);
        QSignalSpy preparing(f.manager.get(), &DictationControl::isPreparingToRecordChanged);
        QSignalSpy finalizing(f.manager.get(), &DictationControl::isFinalizingTranscriptChanged);
        QSignalSpy session(f.manager.get(),
                           &DovanDictationManager::isKeyboardShortcutSessionActiveOrFinalizingChanged);
        f.press();
        f.advance();
        f.release();
        f.session().sendFinalTranscript(QStringLiteral("hi"));
        f.advance();
        QCOMPARE(recording.count(), 2);
        QCOMPARE(preparing.count(), 2);
        QCOMPARE(finalizing.count(), 2);
        QCOMPARE(session.count(), 2);
    }
};

QTEST_GUILESS_MAIN(DovanDictationManagerTests)
#include "DovanDictationManagerTests.moc"
