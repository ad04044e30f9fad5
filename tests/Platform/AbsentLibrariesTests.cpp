// libcurl and the sound, speech and JPEG libraries are opened on first use. Run with
// LD_LIBRARY_PATH at a folder where each of them is a file that is not a library, or a library
// of the same soname that lacks the functions called (see CMakeLists.txt): this program starts
// all the same, and every feature that needs one takes its quiet path with an error that names
// the library, rather than ending the program. MIRELO_EXPECTED_LIBRARY_PROBLEM says how the
// error describes the library's fault in each run.

#include "Audio/DovanPCM16AudioConverter.h"
#include "Clients/RestIdentityClient.h"
#include "Audio/PcmBuffer.h"
#include "Platform/Linux/EspeakSpeechSynthesizer.h"
#include "Platform/Linux/PocketSphinxModel.h"
#include "Platform/Linux/PocketSphinxSpeechRecognition.h"
#include "Platform/Linux/PulseAudioInput.h"
#include "Platform/Linux/PulseAudioOutput.h"
#include "Platform/Linux/DesktopMicrophoneAuthorization.h"
#include "Platform/Linux/X11ScreenCaptureService.h"
#include "Support/HttpClient.h"
#include "Support/PlatformError.h"
#include "Support/Task.h"
#include "TestSupport/LogCapture.h"
#include "Voice/DictationTestFixture.h"
#include "fakes/FakeSecretStore.h"
#include "fakes/GoogleServiceInfoBundle.h"

#include <QFile>
#include <QImage>
#include <QNetworkReply>
#include <QtTest>

using namespace mirelo;
using mirelo::testing::FakeSecretStore;
using mirelo::testing::GoogleServiceInfoBundle;

namespace {

// Read from the environment once, on the first call, and kept in a function-local static, so every
// check in the run compares against the same text.
const QString& expectedProblem() {
    static const QString problem = qEnvironmentVariable("MIRELO_EXPECTED_LIBRARY_PROBLEM");
    return problem;
}

// A text counts only if it holds both the library's soname and the expected fault description, so
// a message that names the library for some other fault does not pass.
bool namesLibrary(const QString& text, const char* library) {
    return text.contains(QLatin1String(library)) && text.contains(expectedProblem());
}

// True if any captured log line names the library in that sense, wherever it appears among the
// lines.
bool logNames(const LogCapture& log, const char* library) {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QString& line) { return namesLibrary(line, library); });
}

// Joins the description and the failure reason with " / ", so namesLibrary can find the soname or
// the fault in either part; without a reason the tail is empty.
QString describe(const PlatformError& error) {
    return error.localizedDescription() + QStringLiteral(" / ") + error.failureReason().value_or(QString());
}

// Awaits the task and records how it ended: a thrown PlatformError is stored in *error, and *done
// is set after success or that error. Both pointers are written when the awaited task completes,
// which may be after this call returns, so they must outlive it.
template <typename T> Task<void> collect(Task<T> task, std::optional<PlatformError>* error, bool* done) {
    try {
        co_await task;
    } catch (const PlatformError& caught) {
        *error = caught;
    }
    *done = true;
}

} // namespace

class AbsentLibrariesTests : public QObject {
    Q_OBJECT

private slots:
    // Runs before the feature tests and checks the setup they rely on: the expected problem is
    // set, and each of the eight sonames exists as a file in LD_LIBRARY_PATH.
    void theFolderOfStandInsIsInUse() {
        // Otherwise every test below would pass or fail for another reason.
        QVERIFY2(!expectedProblem().isEmpty(), "run through ctest, which sets the environment");
        // The variable is joined with each soname as a single folder.
        const QString folder = qEnvironmentVariable("LD_LIBRARY_PATH");
        for (const char* library :
             {"libcurl.so.4", "libpulse.so.0", "libespeak-ng.so.1", "libpocketsphinx.so.3",
              "libsphinxbase.so.3", "libturbojpeg.so.0", "libmpg123.so.0", "libspeexdsp.so.1"}) {
            // Only the file's existence is checked; what it holds differs between runs, as the
            // header describes.
            QVERIFY2(QFile::exists(folder + u'/' + QLatin1String(library)), library);
        }
    }

    // Port 9 on the loopback address needs no server: the error string must carry the library's
    // name and fault, not a connection failure.
    void aRequestFailsNamingTheHttpLibrary() {
        HttpClient client;
        QNetworkReply* reply =
            client.send(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:9/"))), "GET");
        // Waits up to 20 s while spinning the event loop, since the reply finishes asynchronously.
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
        QVERIFY(reply->error() != QNetworkReply::NoError);
        QVERIFY2(namesLibrary(reply->errorString(), "libcurl.so.4"), qPrintable(reply->errorString()));
    }

    void aSignInRequestFailsNamingTheHttpLibrary() {
        GoogleServiceInfoBundle serviceInfo(QMap<QString, QString>{{QStringLiteral("API_KEY"), QStringLiteral("key")}});
        FakeSecretStore keyring;
        HttpClient network;
        // Emulator endpoints on the same unreachable port, with a service bundle holding only an
        // API key.
        RestIdentityClient identity(network, keyring, *RestIdentityClient::emulatorEndpoints(QStringLiteral("127.0.0.1:9")),
                                    serviceInfo.bundle());
        QVERIFY(identity.configure().isFinished()); // nothing remembered: at once
        const auto signIn = identity.signInWithEmail(QStringLiteral("a@b.c"), QStringLiteral("123456"));
        QTRY_VERIFY_WITH_TIMEOUT(signIn.isFinished(), 20000);
        const auto error = platformErrorOf(signIn.error());
        QVERIFY(error);
        // What the log says; the user still reads the network message.
        QVERIFY2(namesLibrary(describeError(signIn.error()), "libcurl.so.4"), qPrintable(describeError(signIn.error())));
        // The code stays the identity client's network error, so callers treat the library fault
        // like any network failure.
        QCOMPARE(error->code(), int(IdentityErrorCode::networkError));
    }

    // No microphone permission is missing: recording is unavailable, and says why.
    void theMicrophoneIsUnavailableNamingTheSoundLibrary() {
        QCOMPARE(DesktopMicrophoneAuthorization().microphoneStatus(), AuthorizationStatus::authorized);
        // Two routes must both name the library: the error reported up front through
        // unavailableError, and the one thrown when start() is called.
        PulseAudioInput microphone;
        microphone.startWatching();
        const auto unavailable = microphone.unavailableError();
        QVERIFY(unavailable);
        QVERIFY2(namesLibrary(describe(*unavailable), "libpulse.so.0"), qPrintable(describe(*unavailable)));
        std::optional<PlatformError> error;
        bool done = false;
        const Task<void> start = collect(microphone.start(), &error, &done);
        // done is checked at once, with no event loop run, so start() must fail before it ever
        // suspends.
        QVERIFY(done);
        QVERIFY(error);
        QVERIFY2(namesLibrary(describe(*error), "libpulse.so.0"), qPrintable(describe(*error)));
    }

    void playingReturnsFalseAndTheLogSaysWhy() {
        LogCapture log;
        PulseAudioOutput output;
        // 4800 silent samples at 48 kHz mono, 0.1 s of audio; play() returns false rather than
        // throwing, and the reason reaches only the log.
        auto player =
            output.playerWithSource(std::make_unique<PcmBuffer>(std::vector<float>(4800), 48000, 1));
        QVERIFY(!player->play());
        QVERIFY(!player->isPlaying());
        QVERIFY2(logNames(log, "libpulse.so.0"), qPrintable(log.lines().join(u'\n')));
    }

    void mp3DataCannotBeDecodedAndTheErrorNamesTheDecoder() {
        PulseAudioOutput output;
        try {
            // Must throw; if a player comes back, QFAIL ends the test.
            output.playerWithData(QByteArray(1024, '\xff'));
            QFAIL("MP3 data was taken without its decoder");
        } catch (const PlatformError& error) {
            // The description is what the log shows.
            QVERIFY2(namesLibrary(error.localizedDescription(), "libmpg123.so.0"), qPrintable(describe(error)));
        }
    }

    void theConverterYieldsNothingAndTheLogSaysWhy() {
        LogCapture log;
        DovanPCM16AudioConverter converter;
        std::vector<float> samples(1024, 0.25f);
        // 1024 samples of 0.25 at 48 kHz mono; the conversion yields nothing, and afterwards the
        // converter reports that it has none.
        QVERIFY(!converter.convertToPCM16Data(AudioPCMBuffer{AudioFormat{48000, 1}, samples.data(), 1024}));
        QVERIFY(!converter.hasAudioConverter());
        QVERIFY2(logNames(log, "libspeexdsp.so.1"), qPrintable(log.lines().join(u'\n')));
        // Asked before a recording, so that a press ends at once naming it.
        const auto unavailable = DovanPCM16AudioConverter::unavailableError();
        QVERIFY(unavailable);
        QVERIFY2(namesLibrary(unavailable->localizedDescription(), "libspeexdsp.so.1"),
                 qPrintable(unavailable->localizedDescription()));
    }

    // Nothing could be transcribed: the press ends at once, before a session opens.
    void aPressWithoutTheConverterEndsAtOnceNamingIt() {
        DictationTestFixture f;
        LogCapture log;
        auto start = f.start();
        // Runs the fixture's pending work, after which the start task has finished without the
        // provider or the audio input having been started even once.
        f.advance();
        QVERIFY(start.isFinished());
        QCOMPARE(f.provider->startCount(), 0);
        QCOMPARE(f.audio.startCount(), 0);
        QVERIFY(!f.manager->isDictationActive());
        const auto failures = log.linesStartingWith(
            QStringLiteral("❌ DovanDictationManager: failed to start recognition session (AssemblyAI): "));
        // Exactly one failure line with that prefix must appear, and it must name the resampling
        // library.
        QCOMPARE(failures.size(), 1);
        QVERIFY2(namesLibrary(failures.first(), "libspeexdsp.so.1"), qPrintable(failures.first()));
    }

    void theSystemVoiceStaysSilentAndTheLogSaysWhy() {
        LogCapture log;
        PulseAudioOutput output;
        EspeakSpeechSynthesizer voice(output);
        // speak() returns at once, so the check below polls the log for up to 20 s.
        voice.speak(QStringLiteral("Hello."));
        // The line is synthesized on a thread of its own.
        QTRY_VERIFY2_WITH_TIMEOUT(logNames(log, "libespeak-ng.so.1"), qPrintable(log.lines().join(u'\n')),
                                  20000);
    }

    void recognitionEndsWithAnErrorAndTheLogSaysWhy() {
        const QLocale english(QLocale::English, QLocale::UnitedStates);
        // Without the en-US model forLocale gives nothing, and the test is skipped rather than
        // failed.
        if (!PocketSphinxModel::forLocale(PocketSphinxSpeechRecognition::defaultModelRoot(), english)) {
            QSKIP("the en-US PocketSphinx model is not installed (scripts/install-deps installs it)");
        }
        LogCapture log;
        PocketSphinxSpeechRecognition recognition;
        const auto recognizer = recognition.recognizer(english);
        QVERIFY(recognizer);
        QStringList errors;
        // An empty request; the callback keeps only errors, described as text, and ignores
        // results.
        const auto task = recognizer->recognitionTask(
            {}, [&](const std::optional<SpeechRecognitionResult>&, std::exception_ptr error) {
                if (error) {
                    errors << describeError(error);
                }
            });
        // Both the error handed to the callback and the log must name the library.
        QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 20000);
        QVERIFY2(namesLibrary(errors.first(), "libpocketsphinx.so.3"), qPrintable(errors.first()));
        QVERIFY2(logNames(log, "libpocketsphinx.so.3"), qPrintable(log.lines().join(u'\n')));
    }

    void encodingAScreenshotFailsNamingTheJpegLibraryAndTheLogSaysWhyOnce() {
        LogCapture log;
        X11ScreenCaptureService service(QStringLiteral("com.orveldovan.mirelo.tests"));
        QImage image(64, 32, QImage::Format_RGB32);
        image.fill(Qt::blue);
        // Every question encodes again; the reason is logged at the first only.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::optional<PlatformError> error;
            bool done = false;
            // Each attempt gets a fresh error and flag; done may turn true only later, hence the
            // timed wait.
            const Task<void> encoding = collect(service.jpegData(image, 0.8), &error, &done);
            QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
            QVERIFY(error);
            QCOMPARE(error->code(), int(X11ScreenCaptureService::encoderUnavailable));
            QVERIFY2(namesLibrary(describe(*error), "libturbojpeg.so.0"), qPrintable(describe(*error)));
        }
        const auto lines = log.lines();
        // Counts matching lines over both attempts; exactly one shows the reason is logged at the
        // first failure and not repeated.
        const auto naming = std::count_if(lines.begin(), lines.end(), [](const QString& line) {
            return namesLibrary(line, "libturbojpeg.so.0");
        });
        QVERIFY2(naming == 1, qPrintable(lines.join(u'\n')));
    }
};

// Runs the tests under a QCoreApplication without a GUI, which provides the event loop the timed
// waits spin.
QTEST_GUILESS_MAIN(AbsentLibrariesTests)
#include "AbsentLibrariesTests.moc"
