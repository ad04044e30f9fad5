/*
 * Checks how the dictation manager decides, from microphone and speech-recognition authorization,
 * whether a press records, and how it turns captured buffers into a level meter and a level
 * history. Each test builds a DictationTestFixture, presses, and advances the virtual clock so
 * posted events and timers run. It then feeds buffers through the fake audio input and reads the
 * published flags, permission problem, error message, current level and history. The permission
 * tests are data-driven: each row sets the two statuses and how an open prompt gets answered. The
 * meter expectations follow from the RMS of channel zero times 10.2, clamped to 1, with 0.02 as
 * the floor of a 44-entry history.
 */
#include "DictationTestFixture.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"

#include <QSignalSpy>
#include <QTest>

using namespace mirelo;

namespace {

// The messages published as lastErrorMessage when microphone or speech-recognition permission
// blocks a start.
const QString microphoneSentence = QStringLiteral("microphone permission is required for push to talk.");
const QString speechSentence = QStringLiteral("speech recognition permission is required for push to talk.");

using Problem = std::optional<DovanDictationPermissionProblem>;

// Waits for a task that is already finished, or finishes while the clock delivers events.
template <typename T> T resultOf(DictationTestFixture& f, Task<T> task) {
    // Delivers posted events first. QVERIFY sits in a void lambda because it returns from its
    // enclosing function on failure, which cannot compile in a function returning T.
    f.advance();
    [&] {
        QVERIFY(task.isFinished());
    }();
    // Stays default-constructed unless the await below completes. The test relies on that await
    // finishing at once because the task has already finished.
    T value{};
    auto read = [&]() -> Task<void> {
        value = co_await task;
    }();
    return value;
}

} // namespace

class DovanDictationManagerAudioTests : public QObject {
    Q_OBJECT

private slots:
    // promptAnswer is -1 when no prompt should open. In "all granted", speech is denied but the
    // provider does not need it, so the press still records.
    void permissionsDecideWhetherTheStartRecords_data() {
        QTest::addColumn<bool>("providerNeedsSpeech");
        QTest::addColumn<AuthorizationStatus>("microphone");
        QTest::addColumn<AuthorizationStatus>("speech");
        QTest::addColumn<int>("promptAnswer"); // -1: no prompt; 0: refused; 1: granted
        QTest::addColumn<bool>("records");
        QTest::addColumn<Problem>("problem");
        QTest::addColumn<QString>("message");

        using S = AuthorizationStatus;
        const auto mic = Problem(DovanDictationPermissionProblem::microphoneAccessDenied);
        const auto speech = Problem(DovanDictationPermissionProblem::speechRecognitionDenied);
        const QString none;
        QTest::newRow("all granted") << false << S::authorized << S::denied << -1 << true << Problem()
                                     << none;
        QTest::newRow("microphone denied")
            << false << S::denied << S::authorized << -1 << false << mic << microphoneSentence;
        QTest::newRow("microphone restricted")
            << false << S::restricted << S::authorized << -1 << false << mic << microphoneSentence;
        QTest::newRow("microphone prompt refused")
            << false << S::notDetermined << S::authorized << 0 << false << mic << microphoneSentence;
        QTest::newRow("microphone prompt granted")
            << false << S::notDetermined << S::authorized << 1 << true << Problem() << none;
        QTest::newRow("speech denied, provider needs it")
            << true << S::authorized << S::denied << -1 << false << speech << speechSentence;
        QTest::newRow("speech restricted, provider needs it")
            << true << S::authorized << S::restricted << -1 << false << speech << speechSentence;
        QTest::newRow("speech prompt refused")
            << true << S::authorized << S::notDetermined << 0 << false << speech << speechSentence;
        QTest::newRow("speech prompt granted")
            << true << S::authorized << S::notDetermined << 1 << true << Problem() << none;
    }
    void permissionsDecideWhetherTheStartRecords() {
        QFETCH(bool, providerNeedsSpeech);
        QFETCH(AuthorizationStatus, microphone);
        QFETCH(AuthorizationStatus, speech);
        QFETCH(int, promptAnswer);
        QFETCH(bool, records);
        QFETCH(Problem, problem);
        QFETCH(QString, message);

        // The constructor flag makes the fake provider require speech recognition, which brings
        // the speech status into the decision.
        DictationTestFixture f(providerNeedsSpeech);
        f.authorization.setMicrophone(microphone);
        f.authorization.setSpeech(speech);
        LogCapture log;
        f.press();
        // Two hundred milliseconds lets the start reach the permission step. The "requesting
        // initial permissions" line is expected only in rows that answer a prompt.
        f.advance(0.2);
        QCOMPARE(
            log.contains(QStringLiteral("🎙️ DovanDictationManager: requesting initial permissions")),
            promptAnswer >= 0);
        if (promptAnswer >= 0) {
            // Exactly one of the two prompts is expected open, and whichever it is gets the row's
            // answer. The speech prompt takes a status rather than a boolean.
            if (f.authorization.isMicrophonePromptOpen()) {
                f.authorization.answerMicrophonePrompt(promptAnswer == 1);
            } else {
                QVERIFY(f.authorization.isSpeechPromptOpen());
                f.authorization.answerSpeechPrompt(promptAnswer == 1 ? AuthorizationStatus::authorized
                                                                     : AuthorizationStatus::denied);
            }
            f.advance();
        }
        QCOMPARE(f.flags(), records ? recordingFlags : idleFlags);
        QCOMPARE(f.manager->currentPermissionProblem(), problem);
        // A null `message` (the `none` rows) means no error message may be published at all.
        QCOMPARE(f.manager->lastErrorMessage(), message.isNull() ? std::nullopt : std::optional(message));
        QCOMPARE(log.contains(QStringLiteral("🎙️ DovanDictationManager: permissions missing or denied")),
                 !records);
        // The provider is started once when the press records, and never when permissions stop it.
        QCOMPARE(f.provider->startCount(), records ? 1 : 0);
    }

    // The first press opens the microphone prompt and is released with its start cancelled. The
    // request keeps running, so a second press joins it: the request count stays 1 through a
    // five-second wait and the answer.
    void overlappingStartsShareOneRequest() {
        DictationTestFixture f;
        f.authorization.setMicrophone(AuthorizationStatus::notDetermined);
        auto first = f.start();
        f.advance(0.2);
        QVERIFY(f.authorization.isMicrophonePromptOpen());
        // The shortcut is released while the prompt is open; the request stays.
        f.release(first);
        f.advance();
        QVERIFY(first.isFinished());
        QCOMPARE(f.flags(), idleFlags);

        auto second = f.start();
        f.advance(0.2);
        QCOMPARE(f.authorization.microphoneRequests(), 1);
        f.advance(5);
        f.authorization.answerMicrophonePrompt(true);
        f.advance();
        QCOMPARE(f.flags(), recordingFlags);
        QCOMPARE(f.authorization.microphoneRequests(), 1);

        // The request was stamped when it finished: an answer right after it is the fast one.
        f.manager->cancelCurrentDictation(false);
        f.authorization.setMicrophone(AuthorizationStatus::denied);
        QCOMPARE(resultOf(f, f.manager->requestPermissionsIfNeeded()), false);
        QCOMPARE(f.manager->currentPermissionProblem(), std::nullopt);
    }

    // `after` is the delay since the previous full request. Below one second, the result is just
    // whether the microphone is authorized, and nothing is published. At exactly 1.0 the full path
    // runs, and the still-denied speech status makes it fail and publish the speech sentence.
    void anAnswerWithinOneSecondComesFromTheMicrophoneStatus_data() {
        QTest::addColumn<double>("after");
        QTest::addColumn<AuthorizationStatus>("microphone");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<bool>("askedAgain");

        using S = AuthorizationStatus;
        QTest::newRow("still refused") << 0.5 << S::denied << false << false;
        QTest::newRow("restricted") << 0.5 << S::restricted << false << false;
        QTest::newRow("granted in the settings meanwhile") << 0.5 << S::authorized << true << false;
        QTest::newRow("speech still refused but only the microphone counts")
            << 0.999 << S::authorized << true << false;
        QTest::newRow("one second later the full path runs") << 1.0 << S::authorized << false << true;
    }
    void anAnswerWithinOneSecondComesFromTheMicrophoneStatus() {
        QFETCH(double, after);
        QFETCH(AuthorizationStatus, microphone);
        QFETCH(bool, expected);
        QFETCH(bool, askedAgain);

        // An on-device provider, so that the full path also consults speech recognition.
        DictationTestFixture f(true);
        // With both statuses denied, the microphone sentence is the one published, so the
        // microphone is checked first.
        f.authorization.setMicrophone(AuthorizationStatus::denied);
        f.authorization.setSpeech(AuthorizationStatus::denied);
        QCOMPARE(resultOf(f, f.manager->requestPermissionsIfNeeded()), false);
        QCOMPARE(f.manager->lastErrorMessage(), std::optional(microphoneSentence));

        f.authorization.setMicrophone(microphone);
        f.advance(after);
        // The spies are created after the first request, so they count only what the second one
        // publishes.
        QSignalSpy problems(f.manager.get(), &DovanDictationManager::currentPermissionProblemChanged);
        QSignalSpy messages(f.manager.get(), &DovanDictationManager::lastErrorMessageChanged);
        QCOMPARE(resultOf(f, f.manager->requestPermissionsIfNeeded()), expected);
        QCOMPARE(messages.count() + problems.count() > 0, askedAgain);
        if (askedAgain) {
            QCOMPARE(f.manager->lastErrorMessage(), std::optional(speechSentence));
        }
    }

    // Stereo rows show that only channel 0 is measured. For example, 0.05 × 10.2 = 0.51, and a
    // negative sample gives the same RMS.
    void theMeterFollowsChannelZeroAndClamps_data() {
        QTest::addColumn<float>("channel0");
        QTest::addColumn<float>("channel1");
        QTest::addColumn<double>("expected");
        QTest::newRow("silence") << 0.0f << 0.0f << 0.0;
        QTest::newRow("quiet") << 0.05f << 0.0f << 0.51;
        QTest::newRow("negative samples") << -0.05f << 0.0f << 0.51;
        QTest::newRow("RMS of 1/10.2 is full scale") << float(1 / 10.2) << 0.0f << 1.0;
        QTest::newRow("loud is clamped") << 0.5f << 0.0f << 1.0;
        QTest::newRow("other channels are not measured") << 0.05f << 0.9f << 0.51;
    }
    void theMeterFollowsChannelZeroAndClamps() {
        QFETCH(float, channel0);
        QFETCH(float, channel1);
        QFETCH(double, expected);
        DictationTestFixture f;
        f.audio.setFormat(AudioFormat{48000, 2});
        f.press();
        f.advance();
        // 1024 interleaved frames, channel 0 then channel 1, to match the 48 kHz stereo format set
        // above.
        std::vector<float> frames;
        for (int i = 0; i < 1024; ++i) {
            frames.push_back(channel0);
            frames.push_back(channel1);
        }
        QVERIFY(f.audio.deliver(frames));
        f.advance();
        QVERIFY2(qAbs(f.manager->currentAudioPowerLevel() - expected) < 1e-5,
                 qPrintable(QString::number(f.manager->currentAudioPowerLevel())));
        // The newest history entry equals the level but never goes below the 0.02 floor, so
        // silence records 0.02.
        QVERIFY(qAbs(f.manager->recordedAudioPowerHistory().last() - std::max(expected, 0.02)) < 1e-5);
    }

    void inSilenceTheMeterDecaysAndTheHistoryFillsWithTheFloor() {
        DictationTestFixture f;
        f.press();
        f.advance();
        // The 0.5 buffer clamps the level to 1.0. Each silent buffer 21 ms later multiplies it by
        // 0.72, for example 1.0 → 0.72 → 0.5184.
        QVERIFY(f.audio.deliverConstant(0.5f));
        f.advance(0.021);
        double expected = 1.0;
        for (int i = 0; i < 200; ++i) {
            QVERIFY(f.audio.deliverConstant(0.0f));
            f.advance(0.021);
            expected *= 0.72;
            QCOMPARE(f.manager->currentAudioPowerLevel(), expected);
        }
        const auto& history = f.manager->recordedAudioPowerHistory();
        // The history takes one entry per four buffers, so 200 buffers give 50 entries. That is
        // more than the 44 kept, so the entry from the loud buffer has been pushed out and only
        // silent floors remain.
        QCOMPARE(history.size(), 44);
        QVERIFY(std::all_of(history.begin(), history.end(), [](double v) { return v == 0.02; }));
    }

    void theHistoryTakesTheRawLevelEvery70Milliseconds() {
        DictationTestFixture f;
        f.press();
        f.advance();
        // A buffer every 21 ms with a distinct level each: 0.01, 0.02, ... (after the gain).
        QList<double> levels;
        for (int i = 0; i < 100; ++i) {
            // The amplitude is divided by the 10.2 gain so that buffer i measures (i + 1) × 0.01
            // after the gain.
            const float amplitude = float((i + 1) * 0.01 / 10.2);
            QVERIFY(f.audio.deliverConstant(amplitude));
            f.advance(0.021);
            levels.append(double(amplitude) * 10.2);
        }
        QList<double> expected;
        // Three buffers take 63 ms and four take 84 ms, so every fourth buffer is sampled,
        // starting with the first. Indices 0, 4, …, 96 give 25 entries, and the first 0.01 is
        // raised to the 0.02 floor.
        for (int i = 0; i < 100; i += 4) { // 4 × 21 ms is the first step of at least 70 ms
            expected.append(std::max(levels[i], 0.02));
        }
        const QList<double> history = f.manager->recordedAudioPowerHistory();
        QCOMPARE(history.size(), 44);
        const QList<double> tail = history.mid(44 - expected.size());
        QCOMPARE(tail.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            QVERIFY2(qAbs(tail[i] - expected[i]) < 1e-5, qPrintable(QStringLiteral("sample %1").arg(i)));
        }
        // The 19 older entries were never overwritten, so the history starts out full of floor
        // values.
        QVERIFY(std::all_of(history.begin(), history.end() - expected.size(),
                            [](double v) { return v == 0.02; }));
    }

    void aBufferWithoutSamplesReachesTheSessionButNotTheMeter() {
        DictationTestFixture f;
        f.press();
        f.advance();
        QVERIFY(f.audio.deliverConstant(0.05f));
        f.advance();
        const double level = f.manager->currentAudioPowerLevel();
        QSignalSpy spy(f.manager.get(), &DictationControl::currentAudioPowerLevelChanged);
        // An empty buffer still counts as the session's second append, but no level signal fires
        // and the level keeps its previous value.
        QVERIFY(f.audio.deliver({}));
        f.advance();
        QCOMPARE(f.session().appendedBuffers(), 2);
        QCOMPARE(spy.count(), 0);
        QCOMPARE(f.manager->currentAudioPowerLevel(), level);
    }

    void theMeterRestsBetweenRecordingsAndNoBufferReachesAFinishedSession() {
        DictationTestFixture f;
        f.press();
        f.advance();
        QVERIFY(f.audio.deliverConstant(0.5f));
        f.advance();
        QCOMPARE(f.manager->currentAudioPowerLevel(), 1.0);
        f.release();
        // The level stays while nothing arrives; the finish puts it to rest.
        QCOMPARE(f.manager->currentAudioPowerLevel(), 1.0);
        // The level and history reset only once the final transcript is handled, not at the
        // release.
        f.session().sendFinalTranscript(QStringLiteral("done"));
        f.advance();
        QCOMPARE(f.manager->currentAudioPowerLevel(), 0.0);
        QCOMPARE(f.manager->recordedAudioPowerHistory(), QList<double>(44, 0.02));
        // After the finish there is no tap, so a delivery fails and the session's append count
        // stays at 1.
        QVERIFY(!f.audio.deliverConstant(0.5f));
        QCOMPARE(f.session().appendedBuffers(), 1);
    }
};

QTEST_GUILESS_MAIN(DovanDictationManagerAudioTests)
#include "DovanDictationManagerAudioTests.moc"
