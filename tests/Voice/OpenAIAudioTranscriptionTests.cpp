// The upload provider and its session against a loopback upload service.

#include "Audio/DovanPCM16AudioConverter.h"
#include "Audio/WAVFile.h"
#include "Support/Bundle.h"
#include "Support/Executor.h"
#include "Support/HttpClient.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"
#include "Support/VirtualClock.h"
#include "TestSupport/ExecutorWaits.h"
#include "TestSupport/LogCapture.h"
#include "Voice/OpenAIAudioTranscriptionProvider.h"
#include "Voice/OpenAIAudioTranscriptionSession.h"
#include "fakes/FakeBackend.h"
#include "fakes/MultipartForm.h"

#include <QRegularExpression>
#include <QtTest>
#include <cmath>
#include <numbers>

using namespace mirelo;

namespace {

// cleanup fails the test if any captured log line contains this key's first eight characters.
const QString apiKey = QStringLiteral("sk-test-0123456789");
const QString uploadPath = QStringLiteral("/v1/audio/transcriptions");
// Non-blank keyterms follow this lead, joined with ", " and ended with ".".
const QString promptLead = QStringLiteral(
    "This is a short push-to-talk transcript for a coding and product app. Expect product names, "
    "technical terms, and app-specific vocabulary such as: ");

// Writes a minimal plist of string entries. Keys and values are inserted unescaped, so they must
// be plain text.
void writeInfoPlist(const QString& path, const QMap<QString, QString>& settings) {
    QString body;
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
        body += QStringLiteral("<key>%1</key><string>%2</string>").arg(it.key(), it.value());
    }
    QFile file(path);
    // In a void helper a failed QVERIFY returns from this helper only; the calling test is marked
    // failed.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>%1</dict>"
                       "</plist>\n")
            .arg(body)
            .toUtf8());
}

// `frames` of a 440 Hz tone at 16 kHz mono, in the tap's 1024-frame buffers.
std::vector<std::vector<float>> toneBuffers(quint32 frames) {
    std::vector<std::vector<float>> buffers;
    // Splits into 1024-frame buffers with a shorter last one: 8000 frames give seven full buffers
    // and one of 832 frames.
    for (quint32 first = 0; first < frames; first += 1024) {
        std::vector<float> buffer(std::min<quint32>(1024, frames - first));
        for (size_t i = 0; i < buffer.size(); ++i) {
            // The phase uses the absolute frame index first + i, so the tone runs on unbroken
            // across buffer boundaries.
            buffer[i] = float(0.4 * std::sin(2 * std::numbers::pi * 440 * (first + i) / 16000.0));
        }
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

} // namespace

class OpenAIAudioTranscriptionTests : public QObject {
    Q_OBJECT
    HttpClient m_network;

    std::unique_ptr<QTemporaryDir> m_resources;
    std::unique_ptr<Bundle> m_bundle;
    std::unique_ptr<fakes::FakeBackend> m_service;
    std::unique_ptr<LogCapture> m_log;
    QStringList m_updates;
    QStringList m_finals;
    QStringList m_errors;

    // The old bundle is dropped before its temporary directory is replaced.
    void useSettings(const QMap<QString, QString>& settings) {
        m_bundle.reset();
        m_resources = std::make_unique<QTemporaryDir>();
        writeInfoPlist(m_resources->filePath(QStringLiteral("Info.plist")), settings);
        m_bundle = std::make_unique<Bundle>(m_resources->path(), QStringLiteral("com.example.test"));
    }

    // The provider lives only for this call. The session comes back only if the start has finished
    // by the time unwrap() returns; otherwise the result is null, which the tests check for.
    std::shared_ptr<DovanStreamingTranscriptionSession> start(const QStringList& keyterms = {}) {
        OpenAIAudioTranscriptionProvider provider(m_network, *m_bundle, m_service->baseURL());
        auto task = provider.startStreamingSession(
            keyterms, [this](const QString& t) { m_updates << t; },
            [this](const QString& t) { m_finals << t; },
            [this](std::exception_ptr e) { m_errors << describeError(e); });
        std::shared_ptr<DovanStreamingTranscriptionSession> session;
        auto unwrap = [&]() -> Task<void> {
            session = co_await task;
        };
        const Task<void> unwrapping = unwrap();
        return session;
    }

    // Feeds the buffers; the PCM16 bytes the session should have collected from them.
    static QByteArray speak(DovanStreamingTranscriptionSession& session,
                            const std::vector<std::vector<float>>& buffers) {
        // A separate converter fed the same buffers gives the expected bytes. A buffer it converts
        // to nothing adds nothing.
        DovanPCM16AudioConverter reference;
        QByteArray expected;
        for (const auto& samples : buffers) {
            // 16 kHz mono; the buffer points into samples, which lives across the call.
            const AudioPCMBuffer buffer{{16000, 1}, samples.data(), quint32(samples.size())};
            session.appendAudioBuffer(buffer);
            expected += reference.convertToPCM16Data(buffer).value_or(QByteArray());
        }
        return expected;
    }

    // A session is over once either a final transcript or an error has arrived.
    bool isOver() const { return !m_finals.isEmpty() || !m_errors.isEmpty(); }

    // The upload's parts; fails the test when the form is malformed.
    static QList<fakes::MultipartPart> uploadedParts(const fakes::RecordedRequest& request) {
        // A malformed form logs a warning and yields an empty list, which callers catch as a
        // missing or out-of-range part.
        const auto parts = fakes::parseMultipartForm(request.header("Content-Type"), request.body);
        if (!parts) {
            qWarning("the upload is not a well-formed multipart form");
            return {};
        }
        return *parts;
    }

private slots:
    // Every test starts configured with the key and a fresh loopback service that answers the
    // upload with "open the menu".
    void init() {
        useSettings({{QStringLiteral("OpenAIAPIKey"), apiKey}});
        m_service = std::make_unique<fakes::FakeBackend>();
        QVERIFY(m_service->listen());
        m_service->route("POST", uploadPath, fakes::FakeResponse::json(200, {{"text", "open the menu"}}));
        m_log = std::make_unique<LogCapture>();
        m_updates.clear();
        m_finals.clear();
        m_errors.clear();
    }
    void cleanup() {
        for (const QString& line : m_log->lines()) {
            // Applies to every test, failure paths included, so no log line may carry the key.
            QVERIFY2(!line.contains(apiKey.left(8)), qPrintable(line));
        }
        m_log.reset();
        m_service.reset();
        m_bundle.reset();
        m_resources.reset();
    }

    void theProviderReadsItsKeyAndModel_data() {
        // A null value leaves the setting out of the plist entirely.
        QTest::addColumn<QString>("keySetting"); // null: absent
        QTest::addColumn<QString>("modelSetting");
        QTest::addColumn<QString>("model");
        QTest::newRow("key, no model") << apiKey << QString() << "gpt-4o-transcribe";
        // The model setting is trimmed; an absent model falls back to gpt-4o-transcribe.
        QTest::newRow("key and model, padded") << apiKey << " whisper-1 "
                                               << "whisper-1";
        QTest::newRow("blank key") << "  " << QString() << "gpt-4o-transcribe";
        QTest::newRow("no key") << QString() << QString() << "gpt-4o-transcribe";
    }
    void theProviderReadsItsKeyAndModel() {
        QFETCH(QString, keySetting);
        QFETCH(QString, modelSetting);
        QFETCH(QString, model);
        QMap<QString, QString> settings;
        if (!keySetting.isNull()) {
            settings[QStringLiteral("OpenAIAPIKey")] = keySetting;
        }
        if (!modelSetting.isNull()) {
            settings[QStringLiteral("OpenAITranscriptionModel")] = modelSetting;
        }
        useSettings(settings);
        // The host is given without a scheme, and the endpoint is built as https with the upload
        // path.
        OpenAIAudioTranscriptionProvider provider(m_network, *m_bundle, QStringLiteral("api.example.com"));
        QCOMPARE(provider.displayName(), QStringLiteral("OpenAI"));
        QVERIFY(!provider.requiresSpeechRecognitionPermission());
        QCOMPARE(provider.modelName(), model);
        QCOMPARE(provider.transcriptionsEndpointURL(),
                 QUrl(QStringLiteral("https://api.example.com/v1/audio/transcriptions")));
        // Only the exact key counts as configured; a blank or absent key does not.
        const bool configured = keySetting == apiKey;
        QCOMPARE(provider.isConfigured(), configured);
        const QString notConfigured =
            QStringLiteral("OpenAI transcription is not configured. Add OpenAIAPIKey to Info.plist.");
        QCOMPARE(provider.unavailableExplanation(), configured ? std::nullopt : std::optional(notConfigured));
        // A start with empty callbacks finishes synchronously; unconfigured, it fails with the
        // same explanation the provider reports.
        auto task = provider.startStreamingSession({}, {}, {}, {});
        QVERIFY(task.isFinished());
        QCOMPARE(describeError(task.error()), configured ? QString() : notConfigured);
    }

    void theRecordingIsUploadedOnceAsAMultipartForm_data() {
        QTest::addColumn<QStringList>("keyterms");
        QTest::addColumn<QString>("prompt"); // empty: no prompt field
        QTest::newRow("no keyterms") << QStringList{} << "";
        QTest::newRow("only blank keyterms") << QStringList{" ", "\n"} << "";
        // Keyterms are trimmed and blanks dropped, but duplicates stay in order.
        QTest::newRow("trimmed, blanks dropped, duplicates kept")
            << QStringList{" Mirelo ", "", "Xcode\n", "Mirelo"} << promptLead + "Mirelo, Xcode, Mirelo.";
    }
    void theRecordingIsUploadedOnceAsAMultipartForm() {
        QFETCH(QStringList, keyterms);
        QFETCH(QString, prompt);
        auto session = start(keyterms);
        QVERIFY(session);
        QCOMPARE(session->finalTranscriptFallbackDelaySeconds(), 8.0);
        // 8000 frames is half a second at 16 kHz.
        const QByteArray pcm = speak(*session, toneBuffers(8000));
        session->requestFinalTranscript();
        QTRY_VERIFY(isOver());
        QCOMPARE(m_errors, QStringList{});
        // The transcript arrives both as an update and as the final transcript.
        QCOMPARE(m_updates, QStringList{"open the menu"});
        QCOMPARE(m_finals, QStringList{"open the menu"});

        const auto requests = m_service->requests();
        QCOMPARE(requests.size(), 1);
        const auto& request = requests[0];
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, uploadPath.toUtf8());
        QCOMPARE(request.header("Authorization"), "Bearer " + apiKey.toUtf8());
        // The boundary is "Boundary-" followed by an uppercase UUID, and it must be the whole
        // header parameter.
        const auto contentType =
            QRegularExpression(
                QStringLiteral("^multipart/form-data; boundary=(Boundary-[0-9A-F]{8}-[0-9A-F]{4}-"
                               "[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})$"))
                .match(QString::fromUtf8(request.header("Content-Type")));
        QVERIFY2(contentType.hasMatch(), request.header("Content-Type").constData());
        // The body must end with the closing delimiter of that same boundary.
        QVERIFY(request.body.endsWith("\r\n--" + contentType.captured(1).toUtf8() + "--\r\n"));

        QStringList names;
        QMap<QByteArray, QByteArray> fields;
        const auto parts = uploadedParts(request);
        for (const auto& part : parts) {
            names << QString::fromUtf8(part.name);
            fields[part.name] = part.data;
            // Only the file part carries a filename.
            QCOMPARE(part.filename.has_value(), part.name == "file");
        }
        // Part order is fixed: model, language, response_format, the prompt only when non-empty,
        // then the file last.
        QStringList expectedNames{"model", "language", "response_format"};
        if (!prompt.isEmpty()) {
            expectedNames << "prompt";
        }
        QCOMPARE(names, expectedNames << "file");
        QCOMPARE(fields["model"], QByteArray("gpt-4o-transcribe"));
        QCOMPARE(fields["language"], QByteArray("en"));
        QCOMPARE(fields["response_format"], QByteArray("json"));
        QCOMPARE(QString::fromUtf8(fields.value("prompt")), prompt);
        QCOMPARE(parts.last().filename, std::optional(QByteArray("voice-input.wav")));
        QCOMPARE(parts.last().contentType, QByteArray("audio/wav"));
        // The file is a 16 kHz mono 16-bit WAV of exactly the PCM16 bytes the reference converter
        // produced.
        QCOMPARE(fields["file"], makeWAVFileData(pcm, 16000, 1, 16));
    }

    // One second of 16 kHz mono 16-bit audio is 32000 bytes; with the 44-byte WAV header, the
    // upload is 32044 bytes.
    void oneSecondOfSpeechIsA44Plus32000ByteFileAndAFailureSaysSo() {
        m_service->route("POST", uploadPath, fakes::FakeResponse::text(500, "busy"));
        auto session = start();
        // A whole second comes out of the converter once its filter has filled.
        DovanPCM16AudioConverter reference;
        QByteArray pcm;
        std::vector<std::vector<float>> buffers;
        // Converter output can lag its input, so buffers are added until the reference output
        // reaches 32000 bytes.
        for (const auto& buffer : toneBuffers(20 * 1024)) {
            if (pcm.size() >= 32000) {
                break;
            }
            pcm += reference.convertToPCM16Data({{16000, 1}, buffer.data(), quint32(buffer.size())}).value();
            buffers.push_back(buffer);
        }
        // The last buffer cut so that exactly one second is collected.
        const qsizetype extra = (pcm.size() - 32000) / 2;
        buffers.back().resize(buffers.back().size() - extra);
        QCOMPARE(speak(*session, buffers).size(), 32000);
        session->requestFinalTranscript();
        QTRY_VERIFY(isOver());
        const auto parts = uploadedParts(m_service->requests().value(0));
        QVERIFY(!parts.isEmpty());
        QCOMPARE(parts.last().data.size(), 44 + 32000);
        // The refusal body becomes the error text, and no final transcript follows.
        QCOMPARE(m_errors, QStringList{"OpenAI transcription failed: busy"});
        QCOMPARE(m_finals, QStringList{});
        QCOMPARE(m_log->linesStartingWith(QStringLiteral("[OpenAI Transcription]")),
                 QStringList{"[OpenAI Transcription] ❌ Upload failed (audio size: 32044 bytes): OpenAI "
                             "transcription failed: busy"});
    }

    void theAnswerBecomesTheTranscriptOrAnError_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // A null transcript means no final; an empty one means a final "" with no update.
        QTest::addColumn<QString>("transcript"); // null: no final transcript
        QTest::addColumn<QString>("error");
        QTest::newRow("JSON text, padded")
            << 200 << QByteArray(R"({"text":"  open the menu \n","x":1})") << "open the menu"
            << "";
        QTest::newRow("JSON, empty text") << 200 << QByteArray(R"({"text":""})") << ""
                                          << "";
        QTest::newRow("plain text") << 200 << QByteArray("  plain words \n") << "plain words"
                                    << "";
        // Any 2xx counts as success, and JSON without a text field is taken whole as the
        // transcript.
        QTest::newRow("JSON without text, taken as text")
            << 201 << QByteArray(R"({"other":1})") << R"({"other":1})"
            << "";
        QTest::newRow("empty body") << 200 << QByteArray() << QString()
                                    << "OpenAI transcription returned an empty transcript.";
        QTest::newRow("blank body") << 200 << QByteArray(" \n ") << QString()
                                    << "OpenAI transcription returned an empty transcript.";
        // A body that is not valid UTF-8 counts as empty.
        QTest::newRow("not UTF-8") << 200 << QByteArray("\xff\xfe") << QString()
                                   << "OpenAI transcription returned an empty transcript.";
        QTest::newRow("401") << 401 << QByteArray(R"({"error":"bad key"})") << QString()
                             << R"(OpenAI transcription failed: {"error":"bad key"})";
        // An undecodable refusal body is reported as "Unknown error".
        QTest::newRow("refusal not UTF-8")
            << 500 << QByteArray("\xff") << QString() << "OpenAI transcription failed: Unknown error";
        // The echoed key is replaced with "[redacted]" in the error.
        QTest::newRow("refusal echoing the key")
            << 401 << ("Incorrect API key provided: " + apiKey.toUtf8()) << QString()
            << "OpenAI transcription failed: Incorrect API key provided: [redacted]";
        // The refusal is cut to 4096 characters and "…" is appended: 1365 × "no " is 4095
        // characters, plus "n".
        QTest::newRow("refusal of 10 MB")
            << 500 << QByteArray("no ").repeated(3500 * 1024) << QString()
            << QStringLiteral("OpenAI transcription failed: ") + QStringLiteral("no ").repeated(1365) +
                   QStringLiteral("n…");
        // Taken out before the cut, the key leaves no part of itself where the cut falls.
        QTest::newRow("refusal of 10 MB echoing the key where it is cut")
            << 500 << QByteArray(4090, 'x') + apiKey.toUtf8() + QByteArray(10 * 1024 * 1024, 'x') << QString()
            << QStringLiteral("OpenAI transcription failed: ") + QString(4090, u'x') + QStringLiteral("[redac…");
    }
    void theAnswerBecomesTheTranscriptOrAnError() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, transcript);
        QFETCH(QString, error);
        m_service->route("POST", uploadPath, fakes::FakeResponse::text(status, body));
        auto session = start();
        speak(*session, toneBuffers(4096));
        session->requestFinalTranscript();
        QTRY_VERIFY(isOver());
        QCOMPARE(m_finals, transcript.isNull() ? QStringList{} : QStringList{transcript});
        // Updates only arrive for a non-empty transcript.
        QCOMPARE(m_updates, transcript.isEmpty() ? QStringList{} : QStringList{transcript});
        QCOMPARE(m_errors, error.isEmpty() ? QStringList{} : QStringList{error});
        // Each error writes exactly one failure line to the log.
        QCOMPARE(m_log->linesStartingWith(QStringLiteral("[OpenAI Transcription] ❌")).size(),
                 error.isEmpty() ? 0 : 1);
    }

    // With no audio there is no request, and the final transcript is "" with no update.
    void nothingRecordedMakesNoRequestAndAnEmptyTranscript() {
        auto session = start();
        session->requestFinalTranscript();
        QTRY_VERIFY(isOver());
        QCOMPARE(m_finals, QStringList{""});
        QCOMPARE(m_updates, QStringList{});
        QVERIFY(m_service->requests().isEmpty());
    }

    // The second request uploads nothing, and audio spoken after the first request is left out of
    // the file.
    void aSecondRequestUploadsNothingMoreAndLaterAudioIsLeftOut() {
        auto session = start();
        const QByteArray before = speak(*session, toneBuffers(4096));
        session->requestFinalTranscript();
        speak(*session, toneBuffers(4096));
        session->requestFinalTranscript();
        QTRY_VERIFY(isOver());
        QCOMPARE(m_service->requests().size(), 1);
        // Without keyterms there is no prompt part, so index 3 is the file.
        QCOMPARE(uploadedParts(m_service->requests()[0]).value(3).data,
                 makeWAVFileData(before, 16000, 1, 16));
        QCOMPARE(m_finals.size(), 1);
    }

    // The stalled response lets cancel land mid-upload; releasing it and draining the executors
    // then shows that no callback fires late.
    void cancellingDuringTheUploadAbortsItWithoutAnyCallback() {
        m_service->route("POST", uploadPath, fakes::FakeResponse(200).stall().send(R"({"text":"late"})"));
        auto session = start();
        speak(*session, toneBuffers(4096));
        session->requestFinalTranscript();
        QTRY_COMPARE(m_service->requests().size(), 1);
        session->cancel();
        QTRY_COMPARE(m_service->abandonedResponseCount(), 1);
        m_service->releaseStalled();
        drainAllExecutors();
        QCOMPARE(m_finals, QStringList{});
        QCOMPARE(m_updates, QStringList{});
        QCOMPARE(m_errors, QStringList{});
    }

    // Cancel before requesting the transcript discards the audio, so no request is made and no
    // callback fires.
    void cancellingBeforeTheRequestLeavesNothingToUpload() {
        auto session = start();
        speak(*session, toneBuffers(4096));
        session->cancel();
        session->requestFinalTranscript();
        drainAllExecutors();
        QVERIFY(m_service->requests().isEmpty());
        QCOMPARE(m_finals, QStringList{});
        QCOMPARE(m_errors, QStringList{});
    }

    // A virtual clock drives the 45-second limit: at 44.9 s the upload is still open, and at 45.1
    // s it fails with "The request timed out.".
    void anUploadWithoutAnswerEndsAfter45SecondsWithoutABytePassing() {
        ScopedVirtualClock clock;
        m_service->route("POST", uploadPath, fakes::FakeResponse(200).stall());
        auto session = start();
        speak(*session, toneBuffers(4096));
        session->requestFinalTranscript();
        QTRY_COMPARE(m_service->requests().size(), 1);
        clock.advance(44.9);
        drainAllExecutors();
        QVERIFY(!isOver());
        clock.advance(0.2);
        QTRY_VERIFY(isOver());
        QCOMPARE(m_errors, QStringList{"The request timed out."});
        QCOMPARE(m_finals, QStringList{});
    }

    // The 307 points at another origin; that server receives no request, and the session ends with
    // one error.
    void theKeyDoesNotFollowARedirectToAnotherOrigin() {
        fakes::FakeBackend elsewhere;
        QVERIFY(elsewhere.listen());
        m_service->route("POST", uploadPath,
                         fakes::FakeResponse::text(307, "moved")
                             .header("Location", (elsewhere.baseURL() + uploadPath).toUtf8()));
        auto session = start();
        speak(*session, toneBuffers(4096));
        session->requestFinalTranscript();
        QTRY_VERIFY(isOver());
        QCOMPARE(m_finals, QStringList{});
        QCOMPARE(m_errors.size(), 1);
        QVERIFY(elsewhere.requests().isEmpty());
    }
};

// Runs without a GUI application; the loopback service and HTTP client only need a core event
// loop.
QTEST_GUILESS_MAIN(OpenAIAudioTranscriptionTests)
#include "OpenAIAudioTranscriptionTests.moc"
