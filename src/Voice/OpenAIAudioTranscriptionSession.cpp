/*
 * Runs one recording's upload transcription. appendAudioBuffer() converts each buffer on the
 * caller's thread and appends it through the state queue, until the final transcript is requested
 * or the session is cancelled. requestFinalTranscript() takes the buffer out on that queue and
 * starts the upload on the main thread. The upload wraps the audio as a WAV file in a multipart
 * form and sends it with the key in the header. It parses the answer and ends in exactly one of
 * onFinalTranscriptReady or onError. cancel() stops both the collecting and the upload.
 */
#include "Voice/OpenAIAudioTranscriptionSession.h"

#include "Audio/WAVFile.h"
#include "Support/BackendRequest.h"
#include "Support/BoundedText.h"
#include "Support/HttpClient.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"
#include "Voice/OpenAIAudioTranscriptionProvider.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QUuid>

namespace mirelo {

namespace {

using Session = OpenAIAudioTranscriptionSession;

const QString promptLead = QStringLiteral(
    "This is a short push-to-talk transcript for a coding and product app. Expect product names, "
    "technical terms, and app-specific vocabulary such as: ");
// The session's request time-out (45 s) is shorter than the request's own (60 s) and decides;
// its resource time-out bounds the whole exchange.
constexpr RequestTimeouts uploadTimeouts{45, 90};

// The stateless decoder reports invalid UTF-8 rather than passing replacement characters through,
// so such a body becomes `whenNotUTF8`.
QString bodyText(const QByteArray& body, const QString& whenNotUTF8) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(body);
    return decoder.hasError() ? whenNotUTF8 : text;
}

// The transcript in a successful answer: the JSON "text", else the body as text.
QString transcriptText(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // A JSON object with a string "text" wins even when that text trims to empty, so it never
    // throws. Given {"text":" hi "}, the result is "hi".
    if (error.error == QJsonParseError::NoError && document.isObject()) {
        const QJsonValue text = document.object().value(QStringLiteral("text"));
        if (text.isString()) {
            return text.toString().trimmed();
        }
    }
    // A body that is not JSON, or is JSON without a string "text", is used as plain text. An empty
    // or non-UTF-8 body becomes "" here and is refused below.
    const QString plain = bodyText(body, QString()).trimmed();
    if (plain.isEmpty()) {
        throw OpenAIAudioTranscriptionProviderError(
            QStringLiteral("OpenAI transcription returned an empty transcript."));
    }
    return plain;
}

// A refusal's message: the body, bounded, and never the key even if the service echoes it
// (taken out before the cut, which could otherwise leave a part of it).
QString refusalMessage(QByteArray body, const QString& apiKey) {
    if (!apiKey.isEmpty()) {
        // Every occurrence of the key is replaced.
        body.replace(apiKey.toUtf8(), QByteArrayLiteral("[redacted]"));
    }
    return QStringLiteral("OpenAI transcription failed: ") + boundedTextOr(body, QStringLiteral("Unknown error"));
}

Task<QString> sendTranscriptionRequest(HttpClient& network, QNetworkRequest request,
                                       QByteArray body, QString apiKey) {
    QByteArray verb("POST");
    const BackendResponse response =
        co_await sendBackendRequest(network, request, std::move(verb), std::move(body), uploadTimeouts);
    // Any status outside 200–299 counts as a refusal, whatever its body holds.
    if (response.status < 200 || response.status > 299) {
        throw OpenAIAudioTranscriptionProviderError(refusalMessage(response.body, apiKey));
    }
    co_return transcriptText(response.body);
}

} // namespace

std::shared_ptr<Session> Session::create(HttpClient& network, QUrl transcriptionsEndpointURL, QString apiKey, QString modelName,
                                         QStringList keyterms, TextCallback onTranscriptUpdate,
                                         TextCallback onFinalTranscriptReady, ErrorCallback onError) {
    // Only create() can supply the private Token, so every session is owned by a shared_ptr, which
    // weak_from_this() relies on.
    return std::make_shared<Session>(Token{}, network, std::move(transcriptionsEndpointURL), std::move(apiKey),
                                     std::move(modelName), std::move(keyterms), std::move(onTranscriptUpdate),
                                     std::move(onFinalTranscriptReady), std::move(onError));
}

Session::OpenAIAudioTranscriptionSession(Token, HttpClient& network, QUrl transcriptionsEndpointURL, QString apiKey,
                                         QString modelName, QStringList keyterms,
                                         TextCallback onTranscriptUpdate, TextCallback onFinalTranscriptReady,
                                         ErrorCallback onError)
    : m_urlSession(network)
    , m_transcriptionsEndpointURL(std::move(transcriptionsEndpointURL))
    , m_apiKey(std::move(apiKey))
    , m_modelName(std::move(modelName))
    , m_keyterms(std::move(keyterms))
    , m_onTranscriptUpdate(std::move(onTranscriptUpdate))
    , m_onFinalTranscriptReady(std::move(onFinalTranscriptReady))
    , m_onError(std::move(onError)) {}

Session::~OpenAIAudioTranscriptionSession() {
    // Ending the upload here stops the task before the members it uses are destroyed.
    cancel();
}

void Session::onStateQueue(std::function<void(Session&)> block) {
    postHolding(m_stateQueue, weak_from_this(), std::move(block));
}

// Collecting.

void Session::appendAudioBuffer(const AudioPCMBuffer& buffer) {
    // Conversion runs on the caller's thread. A failed or empty conversion is dropped before
    // anything is queued.
    auto data = m_audioPCM16Converter.convertToPCM16Data(buffer);
    if (!data || data->isEmpty()) {
        return;
    }
    onStateQueue([data = std::move(*data)](Session& session) {
        // Buffers that arrive after the final request or after cancel are dropped, so the upload
        // holds only the audio captured before the request.
        if (!session.m_hasRequestedFinalTranscript && !session.m_isCancelled) {
            session.m_bufferedPCM16AudioData.append(data);
        }
    });
}

void Session::requestFinalTranscript() {
    onStateQueue([](Session& session) {
        // Only the first request counts, and later ones do nothing.
        if (session.m_hasRequestedFinalTranscript || session.m_isCancelled) {
            return;
        }
        session.m_hasRequestedFinalTranscript = true;
        // std::exchange leaves the queue's buffer empty while moving the recording out. If the
        // session is gone by the time the main thread runs this, the weak lock fails and nothing
        // is uploaded.
        detail::postToMainThread([weak = session.weak_from_this(),
                                  recorded = std::exchange(session.m_bufferedPCM16AudioData, {})]() mutable {
            if (auto self = weak.lock()) {
                self->startUpload(std::move(recorded));
            }
        });
    });
}

// Uploading.

void Session::startUpload(QByteArray pcm16AudioData) {
    // A cancel on the main thread may fall between queueing and this call, so this flag is checked
    // again here.
    if (m_hasCancelled) {
        return;
    }
    auto upload = [this, &pcm16AudioData] { return transcribeBufferedAudio(std::move(pcm16AudioData)); };
    // m_upload owns the running task, and its end() in cancel() aborts it.
    m_upload.start(upload, QStringLiteral("Transcription upload"));
}

// Ended by cancel(), and with the session: dropping the session aborts the upload.
Task<void> Session::transcribeBufferedAudio(QByteArray pcm16AudioData) {
    // An empty recording makes no request and sends no update, only an empty final transcript.
    if (pcm16AudioData.isEmpty()) {
        deliverFinalTranscript(QString());
        co_return;
    }
    const QByteArray wav = makeWAVFileData(pcm16AudioData, 16000, 1, 16);
    // The raw samples are released before the wait, so only the WAV copy stays alive while the
    // request is in flight.
    pcm16AudioData.clear();
    QString text;
    try {
        text = co_await requestTranscription(wav);
    } catch (...) {
        // Every failure is logged with the WAV size and reported only through onError. No final
        // transcript follows it.
        const auto failure = std::current_exception();
        logLine(QStringLiteral("[OpenAI Transcription] ❌ Upload failed (audio size: ") +
                QString::number(wav.size()) + QStringLiteral(" bytes): ") + describeError(failure));
        m_onError(failure);
        co_return;
    }
    // An update goes out only for non-empty text. The final transcript is always delivered, and
    // may be empty when the JSON text was blank.
    if (!text.isEmpty()) {
        m_onTranscriptUpdate(text);
    }
    deliverFinalTranscript(text);
}

void Session::deliverFinalTranscript(const QString& text) {
    // This guard ensures onFinalTranscriptReady fires at most once per session.
    if (m_hasDeliveredFinalTranscript) {
        return;
    }
    m_hasDeliveredFinalTranscript = true;
    m_onFinalTranscriptReady(text);
}

Task<QString> Session::requestTranscription(const QByteArray& wavAudioData) {
    // Each request gets a fresh random boundary, so the separator is unlikely to occur inside the
    // audio bytes.
    const QString boundary =
        QStringLiteral("Boundary-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QNetworkRequest request(m_transcriptionsEndpointURL);
    request.setRawHeader("Authorization", "Bearer " + m_apiKey.toUtf8());
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary.toUtf8());
    // The key is also passed along so that a refusal message can have it removed.
    return sendTranscriptionRequest(m_urlSession, request, makeMultipartBody(wavAudioData, boundary),
                                    m_apiKey);
}

// The form.

std::optional<QString> Session::makeTranscriptionPrompt() const {
    QStringList terms;
    // For example, the keyterms {" foo ", " ", "bar"} give the prompt lead followed by "foo,
    // bar.".
    for (const QString& keyterm : m_keyterms) {
        const QString trimmed = keyterm.trimmed();
        if (!trimmed.isEmpty()) {
            terms << trimmed;
        }
    }
    if (terms.isEmpty()) {
        return std::nullopt;
    }
    return promptLead + terms.join(QStringLiteral(", ")) + QLatin1Char('.');
}

void Session::appendFormField(const QString& name, const QString& value, const QString& boundary,
                              QByteArray& body) {
    // Each part is the boundary line, a Content-Disposition header, a blank line, then the value
    // ending in CRLF.
    body += "--" + boundary.toUtf8() + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name.toUtf8() + "\"\r\n\r\n";
    body += value.toUtf8() + "\r\n";
}

QByteArray Session::makeMultipartBody(const QByteArray& wavAudioData, const QString& boundary) const {
    QByteArray body;
    // 1024 bytes of headroom covers the text fields and part headers in the usual case, so
    // appending the audio does not regrow the buffer.
    body.reserve(wavAudioData.size() + 1024);
    appendFormField(QStringLiteral("model"), m_modelName, boundary, body);
    appendFormField(QStringLiteral("language"), QStringLiteral("en"), boundary, body);
    // Asking for a "json" response matches transcriptText(), which looks for the JSON "text"
    // first.
    appendFormField(QStringLiteral("response_format"), QStringLiteral("json"), boundary, body);
    if (const auto prompt = makeTranscriptionPrompt()) {
        appendFormField(QStringLiteral("prompt"), *prompt, boundary, body);
    }
    // The file part comes last, and the closing boundary carries the trailing "--".
    body += "--" + boundary.toUtf8() + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"voice-input.wav\"\r\n";
    body += "Content-Type: audio/wav\r\n\r\n";
    body += wavAudioData;
    body += "\r\n";
    body += "--" + boundary.toUtf8() + "--\r\n";
    return body;
}

// Cancelling.

void Session::cancel() {
    if (m_hasCancelled) {
        return;
    }
    // The flag is set on the main thread before anything is queued, so a startUpload() that runs
    // later sees the cancel straight away.
    m_hasCancelled = true;
    // The buffer and its flag belong to the state queue, so they are cleared there and not here.
    onStateQueue([](Session& session) {
        session.m_isCancelled = true;
        session.m_bufferedPCM16AudioData.clear();
    });
    // Aborts the request under way; nothing of the upload runs afterwards.
    m_upload.end();
}

} // namespace mirelo
