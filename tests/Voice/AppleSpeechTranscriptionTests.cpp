// The on-device provider and its session with a recogniser driven by the test.

#include "Support/PlatformError.h"
#include "Voice/AppleSpeechTranscriptionProvider.h"
#include "fakes/FakeSpeechRecognizer.h"

#include <QtTest>

using namespace mirelo;
using namespace mirelo::testing;

namespace {

// Filled by the session's three callbacks; errors holds describeError text, which the tests
// compare with "boom".
struct Reports {
    QStringList updates;
    QStringList finals;
    QStringList errors;
};

// The fake recogniser's error; describeError turns it into "boom".
std::exception_ptr recognitionError() {
    return std::make_exception_ptr(
        PlatformError(QStringLiteral("SpeechRecognizer"), -3, QStringLiteral("boom")));
}

} // namespace

class AppleSpeechTranscriptionTests : public QObject {
    Q_OBJECT

    FakeSpeechRecognizers m_recognizers;
    Reports m_reports;

    // Starts a session; the start's error text when it fails.
    std::shared_ptr<DovanStreamingTranscriptionSession> start(QString* error = nullptr,
                                                              const QStringList& keyterms = {}) {
        // The provider is local, yet the returned session stays usable after it goes out of scope,
        // as every test below relies on.
        AppleSpeechTranscriptionProvider provider(m_recognizers.factory());
        auto task = provider.startStreamingSession(
            keyterms, [this](const QString& t) { m_reports.updates << t; },
            [this](const QString& t) { m_reports.finals << t; },
            [this](std::exception_ptr e) { m_reports.errors << describeError(e); });
        // Nothing to wait for: the start ends at once.
        if (!task.isFinished()) {
            qWarning("the start did not end at once");
            // A null session makes the caller's QVERIFY(session) fail rather than hang waiting.
            return nullptr;
        }
        if (task.error()) {
            if (error) {
                *error = describeError(task.error());
            }
            return nullptr;
        }
        std::shared_ptr<DovanStreamingTranscriptionSession> session;
        // The task has already finished, so this coroutine completes while it is being created and
        // copies the session out through co_await before start returns.
        auto unwrap = [&]() -> Task<void> {
            session = co_await task;
        };
        const Task<void> unwrapping = unwrap();
        return session;
    }

private slots:
    // Makes German the default locale, so de-DE is the "current locale" the provider asks for
    // first.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
    void init() {
        m_recognizers = FakeSpeechRecognizers();
        m_reports = Reports();
    }

    void theProviderDescribesItself() {
        AppleSpeechTranscriptionProvider provider(m_recognizers.factory());
        QCOMPARE(provider.displayName(), QStringLiteral("Apple Speech"));
        QVERIFY(provider.requiresSpeechRecognitionPermission());
        QVERIFY(provider.isConfigured());
        QCOMPARE(provider.unavailableExplanation(), std::nullopt);
    }

    void theRecognizerIsTheCurrentLocalesElseEnglishElseTheDefault_data() {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("chosen"); // empty: none, the start fails
        // The locales asked for, in order; the provider stops at the first one installed. Trace:
        // with en-US and default installed, de-DE is asked and missing, en-US is found, so asked
        // is de-DE, en-US.
        QTest::addColumn<QStringList>("asked");
        const QStringList all{"de-DE", "en-US", "default"};
        QTest::newRow("current locale") << QStringList{"de-DE", "en-US"} << "de-DE" << all.mid(0, 1);
        QTest::newRow("only English") << QStringList{"en-US", "default"} << "en-US" << all.mid(0, 2);
        QTest::newRow("only the default") << QStringList{"default"} << "default" << all;
        // Nothing installed: all three are asked, the start fails with the unavailable message,
        // and no recognition task is created.
        QTest::newRow("none") << QStringList{} << "" << all;
    }
    void theRecognizerIsTheCurrentLocalesElseEnglishElseTheDefault() {
        QFETCH(QStringList, installed);
        QFETCH(QString, chosen);
        QFETCH(QStringList, asked);
        m_recognizers.installedLocales = installed;
        QString error;
        const auto session = start(&error);
        QCOMPARE(m_recognizers.requestedLocales, asked);
        if (chosen.isEmpty()) {
            QVERIFY(!session);
            QCOMPARE(error, QStringLiteral("dictation is not available on this mac."));
            QVERIFY(!m_recognizers.lastTask);
        } else {
            QVERIFY(session);
            QVERIFY(m_recognizers.lastTask);
            // Every successful start reports a 1.8-second fallback delay for the final transcript.
            QCOMPARE(session->finalTranscriptFallbackDelaySeconds(), 1.8);
        }
    }

    void theRequestAsksForPartialResultsPunctuationAndOnDeviceWhereSupported_data() {
        QTest::addColumn<bool>("supportsOnDevice");
        QTest::addColumn<QStringList>("keyterms");
        QTest::newRow("on-device") << true << QStringList{};
        // Without on-device support the request does not require it; the keyterms are passed
        // through but not checked here.
        QTest::newRow("server, keyterms given") << false << QStringList{"Mirelo", "Xcode"};
    }
    void theRequestAsksForPartialResultsPunctuationAndOnDeviceWhereSupported() {
        QFETCH(bool, supportsOnDevice);
        QFETCH(QStringList, keyterms);
        m_recognizers.supportsOnDeviceRecognition = supportsOnDevice;
        const auto session = start(nullptr, keyterms);
        QVERIFY(session);
        const SpeechRecognitionRequest& request = m_recognizers.lastTask->request();
        QVERIFY(request.shouldReportPartialResults);
        QVERIFY(request.addsPunctuation);
        QCOMPARE(request.requiresOnDeviceRecognition, supportsOnDevice);
    }

    // Steps: "partial:<text>", "final:<text>", "error", "partial+error:<text>",
    // "final+error:<text>", "request".
    void reportsBecomeUpdatesOneFinalTranscriptOrAnError_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("updates");
        QTest::addColumn<QStringList>("finals");
        QTest::addColumn<int>("errors");
        QTest::newRow("partials, then the final result")
            << QStringList{"partial:open", "partial:open the", "partial:open the menu", "request",
                           "final:Open the menu."}
            << QStringList{"open", "open the", "open the menu", "Open the menu."}
            << QStringList{"Open the menu."} << 0;
        QTest::newRow("an empty partial is an update too")
            << QStringList{"partial:", "request", "final:"} << QStringList{"", ""} << QStringList{""} << 0;
        // An error after requestFinalTranscript with text already received delivers that text as
        // the final transcript and reports no error.
        QTest::newRow("error after the request with text delivers the text")
            << QStringList{"partial:open the", "request", "error"} << QStringList{"open the"}
            << QStringList{"open the"} << 0;
        QTest::newRow("untrimmed text is delivered as it is")
            << QStringList{"partial: open ", "request", "error"} << QStringList{" open "}
            << QStringList{" open "} << 0;
        QTest::newRow("error after the request with nothing recognised")
            << QStringList{"request", "error"} << QStringList{} << QStringList{} << 1;
        // Text of only spaces counts as nothing recognised, so the error is reported, while the
        // text itself is still delivered untrimmed as an update.
        QTest::newRow("error after the request with only spaces")
            << QStringList{"partial:  ", "request", "error"} << QStringList{"  "} << QStringList{} << 1;
        // Before the request, an error is reported even when text is already there, and no final
        // is delivered.
        QTest::newRow("error before the request, even with text")
            << QStringList{"partial:open", "error"} << QStringList{"open"} << QStringList{} << 1;
        QTest::newRow("a result that is not final with an error before the request")
            << QStringList{"partial+error:open"} << QStringList{"open"} << QStringList{} << 1;
        QTest::newRow("a final result ignores the error in the same report")
            << QStringList{"final+error:done"} << QStringList{"done"} << QStringList{"done"} << 0;
        // Once a final is delivered, later finals still arrive as updates but never as finals.
        QTest::newRow("a second final result is not delivered")
            << QStringList{"final:one", "final:two"} << QStringList{"one", "two"} << QStringList{"one"} << 0;
        QTest::newRow("a final result after an error-based delivery is not delivered")
            << QStringList{"partial:open", "request", "error", "final:Open."} << QStringList{"open", "Open."}
            << QStringList{"open"} << 0;
    }
    void reportsBecomeUpdatesOneFinalTranscriptOrAnError() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, updates);
        QFETCH(QStringList, finals);
        QFETCH(int, errors);
        const auto session = start();
        QVERIFY(session);
        FakeSpeechRecognitionTask& task = *m_recognizers.lastTask;
        for (const QString& step : steps) {
            // section splits at the first colon: "request" has no colon and falls into the last
            // branch, and "partial:" yields empty text, which is still sent.
            const QString kind = step.section(QLatin1Char(':'), 0, 0);
            const QString text = step.section(QLatin1Char(':'), 1);
            if (kind == QLatin1String("partial")) {
                task.sendResult(text);
            } else if (kind == QLatin1String("final")) {
                task.sendResult(text, true);
            } else if (kind == QLatin1String("error")) {
                task.sendError(recognitionError());
            } else if (kind == QLatin1String("partial+error")) {
                task.sendResultWithError(text, false, recognitionError());
            } else if (kind == QLatin1String("final+error")) {
                task.sendResultWithError(text, true, recognitionError());
            } else {
                session->requestFinalTranscript();
            }
        }
        QCOMPARE(m_reports.updates, updates);
        QCOMPARE(m_reports.finals, finals);
        // Builds a list of `errors` copies of "boom", so the count and the text are checked
        // together.
        QCOMPARE(m_reports.errors, QStringList(errors, QStringLiteral("boom")));
    }

    void audioGoesToTheTaskUntilTheRequestWhichEndsItOnce() {
        const auto session = start();
        QVERIFY(session);
        FakeSpeechRecognitionTask& task = *m_recognizers.lastTask;
        std::vector<float> samples(1024, 0.1f);
        // 1024 samples at 48000 Hz, one channel; the same buffer is appended three times.
        const AudioPCMBuffer buffer{{48000, 1}, samples.data(), 1024};
        session->appendAudioBuffer(buffer);
        session->appendAudioBuffer(buffer);
        session->requestFinalTranscript();
        session->requestFinalTranscript();
        session->appendAudioBuffer(buffer);
        // Only the two appends before the request reach the task, and the repeated request ends
        // the audio just once; cancel() still reaches the task after the request.
        QCOMPARE(task.appendedBuffers(), 2);
        QCOMPARE(task.endAudioCount(), 1);
        QCOMPARE(task.cancelCount(), 0);
        session->cancel();
        QCOMPARE(task.cancelCount(), 1);
    }
};

QTEST_GUILESS_MAIN(AppleSpeechTranscriptionTests)
#include "AppleSpeechTranscriptionTests.moc"
