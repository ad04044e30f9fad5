// The PocketSphinx recogniser on generated speech, alone and under the on-device session.
// A small grammar of questions stands in for the language model, which recognises
// synthetic speech poorly; the acoustic model and the decoding are the real ones.

#include "Platform/Linux/PocketSphinxModel.h"
#include "Platform/Linux/PocketSphinxSpeechRecognition.h"
#include "Support/Bundle.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"
#include "Support/VirtualClock.h"
#include "TestSupport/LogCapture.h"
#include "Voice/AppleSpeechTranscriptionProvider.h"
#include "Voice/DovanDictationManager.h"
#include "Voice/FakeAudioInput.h"
#include "Voice/FakeMicrophoneAuthorization.h"
#include "fakes/GeneratedSpeech.h"

#include <QtTest>

using namespace mirelo;
using namespace mirelo::testing;

namespace {

// This grammar allows exactly four phrases, and each test speaks one of them. Passed in at
// initTestCase, it constrains every recogniser this suite gets from m_recognition.
const QByteArray questionsGrammar = "#JSGF V1.0;\ngrammar questions;\npublic <question> = open the menu | "
                                    "close the window | what is this button | click the blue button;\n";
// Decoding real audio can be slow on a loaded machine, so every wait for a result allows a minute.
constexpr int recognitionTimeoutMilliseconds = 60000;

// Collects what one recognition task reports through its handler. It is shared with the handler
// through shared_ptr, so it stays alive for as long as the task may still call the handler.
struct TaskReports {
    QList<SpeechRecognitionResult> results;
    QStringList errors;
    // A task counts as over after any error, or once its latest result is final. Partial results
    // alone never end it.
    bool isOver() const { return !errors.isEmpty() || (!results.isEmpty() && results.last().isFinal); }
};

// Turns a TaskReports into a ResultHandler. One call may carry a result, an error or both, and
// each is recorded on its own, with errors kept as their describeError text.
SpeechRecognizer::ResultHandler recordInto(std::shared_ptr<TaskReports> reports) {
    return [reports](const std::optional<SpeechRecognitionResult>& result, std::exception_ptr error) {
        if (result) {
            reports->results << *result;
        }
        if (error) {
            reports->errors << describeError(error);
        }
    };
}

// Returns true only when the file opens and every byte is written, so a short write fails the
// surrounding QVERIFY.
bool writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

} // namespace

// Every test shares one PocketSphinxSpeechRecognition built with the questions grammar. The
// exception is the model-loading test, which builds its own from a broken model root.
class PocketSphinxSpeechRecognitionTests : public QObject {
    Q_OBJECT

    std::unique_ptr<PocketSphinxSpeechRecognition> m_recognition;

private slots:
    // Skips the whole suite when the default root has no en-US model. Otherwise it builds the
    // shared recognition once for all tests.
    void initTestCase() {
        if (!PocketSphinxModel::forLocale(PocketSphinxSpeechRecognition::defaultModelRoot(),
                                          QLocale(QLocale::English, QLocale::UnitedStates))) {
            QSKIP("the en-US PocketSphinx model is not installed (scripts/install-deps installs it)");
        }
        m_recognition = std::make_unique<PocketSphinxSpeechRecognition>(
            PocketSphinxSpeechRecognition::defaultModelRoot(), questionsGrammar);
    }
    void cleanupTestCase() { m_recognition.reset(); }

    // Only en-US is expected to be installed. An empty identifier means the factory must give no
    // recogniser for that locale.
    void aRecognizerExistsForLocalesWithAnInstalledModel_data() {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("identifier"); // empty: none
        QTest::newRow("en-US") << QLocale(QLocale::English, QLocale::UnitedStates) << "en-US";
        QTest::newRow("en-GB") << QLocale(QLocale::English, QLocale::UnitedKingdom) << "";
        QTest::newRow("fr-FR") << QLocale(QLocale::French, QLocale::France) << "";
    }
    void aRecognizerExistsForLocalesWithAnInstalledModel() {
        QFETCH(QLocale, locale);
        QFETCH(QString, identifier);
        // factory() returns a callable from a locale to a recogniser, or to null when no model
        // exists for that locale.
        const auto recognizer = m_recognition->factory()(locale);
        QCOMPARE(recognizer ? recognizer->localeIdentifier() : QString(), identifier);
        if (recognizer) {
            QVERIFY(recognizer->supportsOnDeviceRecognition());
        }
        // An empty model root gives no recogniser for any locale, not even en-US.
        QTemporaryDir empty;
        QVERIFY(!PocketSphinxSpeechRecognition(empty.path()).recognizer(locale));
    }

    void theInstalledModelUsesTheWordLanguageModelNotThePhoneOne() {
        // Debian's en-US model has both "en-us.lm.bin" and "en-us-phone.lm.bin"; with the
        // phone model nothing but silence is recognised.
        const auto model = PocketSphinxModel::forLocale(PocketSphinxSpeechRecognition::defaultModelRoot(),
                                                        QLocale(QLocale::English, QLocale::UnitedStates));
        QVERIFY(model);
        // Only file and directory names are compared, so the model's install location under the
        // root does not matter.
        QCOMPARE(QFileInfo(model->languageModelFile).fileName(), QStringLiteral("en-us.lm.bin"));
        QCOMPARE(QFileInfo(model->dictionaryFile).fileName(), QStringLiteral("cmudict-en-us.dict"));
        QCOMPARE(QFileInfo(model->acousticModelDirectory).fileName(), QStringLiteral("en-us"));
    }

    // Both rows feed formats other than the generated speech's own: one at 22.05 kHz mono and one
    // at 48 kHz stereo. The session therefore has to take in resampled, multichannel input.
    void aSessionFedGeneratedSpeechReportsPartialsAndTheSpokenWords_data() {
        QTest::addColumn<QString>("phrase");
        QTest::addColumn<AudioFormat>("microphone");
        QTest::newRow("open the menu") << "open the menu" << AudioFormat{22050, 1};
        QTest::newRow("what is this button, stereo 48 kHz") << "what is this button" << AudioFormat{48000, 2};
    }
    void aSessionFedGeneratedSpeechReportsPartialsAndTheSpokenWords() {
        QFETCH(QString, phrase);
        QFETCH(AudioFormat, microphone);
        // make gives null when speech synthesis fails, which fails the test with the message
        // below.
        auto speech = GeneratedSpeech::make(phrase);
        QVERIFY2(speech, "espeak-ng did not speak");
        speech = speech->resampled(microphone);

        AppleSpeechTranscriptionProvider provider(m_recognition->factory());
        QStringList updates;
        QStringList finals;
        QStringList errors;
        std::shared_ptr<DovanStreamingTranscriptionSession> session;
        auto starting = provider.startStreamingSession(
            {}, [&](const QString& text) { updates << text; }, [&](const QString& text) { finals << text; },
            [&](std::exception_ptr error) { errors << describeError(error); });
        // The coroutine awaits the start and stores the session. The check right after it requires
        // the start to have completed before unwrap() returns, without the event loop.
        auto unwrap = [&]() -> Task<void> {
            session = co_await starting;
        };
        const Task<void> unwrapping = unwrap();
        QVERIFY(session);
        // The whole recording goes in as 1024-frame buffers before the final transcript is
        // requested.
        speech->forEachBuffer(1024,
                              [&](const AudioPCMBuffer& buffer) { session->appendAudioBuffer(buffer); });
        session->requestFinalTranscript();
        // QTRY polls while running the event loop, so results posted back to this thread arrive
        // during the wait.
        QTRY_VERIFY_WITH_TIMEOUT(!finals.isEmpty() || !errors.isEmpty(), recognitionTimeoutMilliseconds);
        QCOMPARE(errors, QStringList{});
        QCOMPARE(finals, QStringList{phrase});
        // Two or more updates, the last one equal to the phrase, show that partial results stream
        // before the final one. On failure the message lists them joined by '|'.
        QVERIFY2(updates.size() >= 2, qPrintable(updates.join(QLatin1Char('|'))));
        QCOMPARE(updates.last(), phrase);
        session->cancel();
    }

    // The Info.plist names the transcription provider, and the display-name check below confirms
    // the manager then builds its provider from factories.onDevice.
    void aDictationWithTheOnDeviceProviderSubmitsTheSpokenPhraseOnce() {
        QTemporaryDir resources;
        QVERIFY(writeFile(resources.filePath(QStringLiteral("Info.plist")),
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>VoiceTranscriptionProvider</key><string>apple</string></dict></plist>\n"));
        const Bundle bundle(resources.path(), QStringLiteral("com.example.test"));
        // Under the virtual clock, time-driven timers move only on clock.advance. Real time spent
        // waiting for recognition therefore cannot fire them.
        ScopedVirtualClock clock;
        const auto speech = GeneratedSpeech::make(QStringLiteral("click the blue button"));
        QVERIFY(speech);

        TranscriptionProviderFactories factories;
        factories.bundle = &bundle;
        factories.onDevice = [this] {
            return std::make_unique<AppleSpeechTranscriptionProvider>(m_recognition->factory());
        };
        FakeAudioInput audio;
        // The fake input takes the speech's own format, so buffers pass through without
        // conversion.
        audio.setFormat(speech->format);
        FakeMicrophoneAuthorization authorization;
        DovanDictationManager manager(factories, audio, authorization);
        QCOMPARE(manager.transcriptionProviderDisplayName(), QStringLiteral("Apple Speech"));
        QStringList submissions;
        auto start = manager.startKeyboardShortcutSession(
            QString(), [](const QString&) {}, [&](const QString& text) { submissions << text; });
        QTRY_VERIFY(start.isFinished());
        QVERIFY(manager.isRecordingFromKeyboardShortcut());

        speech->forEachBuffer(1024, [&](const AudioPCMBuffer& buffer) {
            // deliver takes plain float samples. Each buffer hands over frameLength floats.
            QVERIFY(
                audio.deliver(std::vector<float>(buffer.floatData, buffer.floatData + buffer.frameLength)));
        });
        manager.stopDictation(DovanDictationStartSource::keyboardShortcut);
        // The fallback (1.8 s of the virtual clock) is not reached: the final result ends it.
        QTRY_VERIFY_WITH_TIMEOUT(!submissions.isEmpty(), recognitionTimeoutMilliseconds);
        QCOMPARE(submissions, QStringList{QStringLiteral("click the blue button")});
        QVERIFY(!manager.isKeyboardShortcutSessionActiveOrFinalizing());
        // Advancing 5 virtual seconds, past any fallback timer, checks that nothing submits the
        // phrase a second time.
        clock.advance(5);
        QCOMPARE(submissions.size(), 1);
    }

    void aCancelledTaskReportsNothingMoreAndTheNextOneRecognises() {
        const auto speech = GeneratedSpeech::make(QStringLiteral("close the window"));
        QVERIFY(speech);
        const auto recognizer = m_recognition->recognizer(QLocale(QLocale::English, QLocale::UnitedStates));
        QVERIFY(recognizer);

        auto first = std::make_shared<TaskReports>();
        auto cancelled = recognizer->recognitionTask({}, recordInto(first));
        speech->forEachBuffer(1024,
                              [&](const AudioPCMBuffer& buffer) { cancelled->appendAudioBuffer(buffer); });
        // Waiting for a first partial result makes the cancel arrive while recognition is under
        // way. The count taken after cancel is the baseline that later reports must not exceed.
        QTRY_VERIFY_WITH_TIMEOUT(!first->results.isEmpty(), recognitionTimeoutMilliseconds);
        cancelled->cancel();
        cancelled->endAudio();
        const auto reportsAtCancel = first->results.size();

        // The recogniser works in order, so the next task's final result comes after anything
        // the cancelled one could still have sent.
        auto second = std::make_shared<TaskReports>();
        auto next = recognizer->recognitionTask({}, recordInto(second));
        speech->forEachBuffer(1024, [&](const AudioPCMBuffer& buffer) { next->appendAudioBuffer(buffer); });
        next->endAudio();
        QTRY_VERIFY_WITH_TIMEOUT(second->isOver(), recognitionTimeoutMilliseconds);
        QCOMPARE(second->errors, QStringList{});
        QCOMPARE(second->results.last().formattedString, QStringLiteral("close the window"));
        // After the cancel, the cancelled task got no further result and no error.
        QCOMPARE(first->results.size(), reportsAtCancel);
        QCOMPARE(first->errors, QStringList{});
    }

    // With partial results off, exactly one report comes: the final result with the full phrase.
    void withoutPartialResultsOnlyTheFinalOneComes() {
        const auto speech = GeneratedSpeech::make(QStringLiteral("click the blue button"));
        QVERIFY(speech);
        const auto recognizer = m_recognition->recognizer(QLocale(QLocale::English, QLocale::UnitedStates));
        QVERIFY(recognizer);
        auto reports = std::make_shared<TaskReports>();
        SpeechRecognitionRequest request;
        request.shouldReportPartialResults = false;
        auto task = recognizer->recognitionTask(request, recordInto(reports));
        speech->forEachBuffer(1024, [&](const AudioPCMBuffer& buffer) { task->appendAudioBuffer(buffer); });
        task->endAudio();
        QTRY_VERIFY_WITH_TIMEOUT(reports->isOver(), recognitionTimeoutMilliseconds);
        QCOMPARE(reports->results.size(), 1);
        QCOMPARE(reports->results[0].formattedString, QStringLiteral("click the blue button"));
        QVERIFY(reports->results[0].isFinal);
    }

    // A task with no audio still ends with one final result, whose text is empty, and not with an
    // error. Anything waiting for isFinal therefore ends.
    void aRecordingWithoutAudioEndsWithAnEmptyFinalResult() {
        const auto recognizer = m_recognition->recognizer(QLocale(QLocale::English, QLocale::UnitedStates));
        auto reports = std::make_shared<TaskReports>();
        auto task = recognizer->recognitionTask({}, recordInto(reports));
        task->endAudio();
        QTRY_VERIFY_WITH_TIMEOUT(reports->isOver(), recognitionTimeoutMilliseconds);
        QCOMPARE(reports->errors, QStringList{});
        QCOMPARE(reports->results.size(), 1);
        QCOMPARE(reports->results[0].formattedString, QString());
        QVERIFY(reports->results[0].isFinal);
    }

    void aModelThatDoesNotLoadEndsTheTaskWithAnErrorAndSaysWhy() {
        // The installed acoustic model with a language model that is not one.
        QTemporaryDir root;
        const auto installed = PocketSphinxModel::forLocale(PocketSphinxSpeechRecognition::defaultModelRoot(),
                                                            QLocale(QLocale::English, QLocale::UnitedStates));
        // Builds a root laid out like an installed model. The acoustic directory and dictionary
        // are links to the real ones, and the language model file holds text that is not a model.
        QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("en-us"))));
        QVERIFY(QFile::link(installed->acousticModelDirectory, root.filePath(QStringLiteral("en-us/en-us"))));
        QVERIFY(QFile::link(installed->dictionaryFile, root.filePath(QStringLiteral("en-us/en-us.dict"))));
        QVERIFY(writeFile(root.filePath(QStringLiteral("en-us/broken.lm.bin")), "not a language model"));
        LogCapture log;
        PocketSphinxSpeechRecognition recognition(root.path());
        const auto recognizer = recognition.recognizer(QLocale(QLocale::English, QLocale::UnitedStates));
        // The recogniser is still returned for the broken root, so the load failure shows up only
        // when a task runs.
        QVERIFY(recognizer);
        auto reports = std::make_shared<TaskReports>();
        auto task = recognizer->recognitionTask({}, recordInto(reports));
        // One buffer of 16 kHz mono silence gives the task audio before endAudio.
        std::vector<float> silence(1024);
        task->appendAudioBuffer(AudioPCMBuffer{{16000, 1}, silence.data(), 1024});
        task->endAudio();
        QTRY_VERIFY_WITH_TIMEOUT(reports->isOver(), recognitionTimeoutMilliseconds);
        // The user sees a generic message, while the log line names the model directory by its
        // absolute path.
        QCOMPARE(reports->errors, QStringList{QStringLiteral("The speech model could not be loaded.")});
        QVERIFY(reports->results.isEmpty());
        QCOMPARE(log.linesStartingWith(QStringLiteral("⚠️ PocketSphinx:")),
                 QStringList{QStringLiteral("⚠️ PocketSphinx: could not load the model in ") +
                             QDir(root.filePath(QStringLiteral("en-us"))).absolutePath()});
    }
};

QTEST_GUILESS_MAIN(PocketSphinxSpeechRecognitionTests)
#include "PocketSphinxSpeechRecognitionTests.moc"
