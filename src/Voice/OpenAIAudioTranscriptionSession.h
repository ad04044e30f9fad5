#pragma once

// One recording for the upload transcription service. While the user talks, each captured
// buffer is converted on the capture thread and appended, on the session's serial queue
// ("com.orveldovan.openai.transcription"), to one growing PCM16 buffer. The first request for
// the final transcript takes that buffer as it is and uploads it once, as a WAV file in a
// multipart form; the answer's text becomes one transcript update (when not empty) and the
// final transcript. An empty recording makes no request and ends with an empty transcript.
//
// Threading: created, asked, cancelled and destroyed on the main thread; the upload runs as
// a task on the main thread, so every callback comes there. The state queue owns the buffer
// and its two flags; blocks queued there hold the session until they have run and release it
// on the main thread (postHolding). After cancel() no callback comes and nothing more is
// uploaded.

#include "Audio/DovanPCM16AudioConverter.h"
#include "Support/Executor.h"
#include "Support/Task.h"
#include "Support/TaskScope.h"
#include "Voice/DovanTranscriptionProvider.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <optional>

namespace mirelo {

class HttpClient;

class OpenAIAudioTranscriptionSession final
    : public DovanStreamingTranscriptionSession,
      public std::enable_shared_from_this<OpenAIAudioTranscriptionSession> {
public:
    using TextCallback = DovanTranscriptionProvider::TextCallback;
    using ErrorCallback = DovanTranscriptionProvider::ErrorCallback;

    static std::shared_ptr<OpenAIAudioTranscriptionSession>
    create(HttpClient& network, QUrl transcriptionsEndpointURL, QString apiKey, QString modelName, QStringList keyterms,
           TextCallback onTranscriptUpdate, TextCallback onFinalTranscriptReady, ErrorCallback onError);
    ~OpenAIAudioTranscriptionSession() override;

    double finalTranscriptFallbackDelaySeconds() const override { return 8.0; }
    void appendAudioBuffer(const AudioPCMBuffer& buffer) override;
    void requestFinalTranscript() override;
    void cancel() override;

    // The vocabulary prompt: the trimmed, non-empty keyterms in a fixed sentence; nothing
    // when none is left.
    std::optional<QString> makeTranscriptionPrompt() const;
    // The form: "model", "language", "response_format", "prompt" when there is one, then the
    // file "voice-input.wav".
    QByteArray makeMultipartBody(const QByteArray& wavAudioData, const QString& boundary) const;
    static void appendFormField(const QString& name, const QString& value, const QString& boundary,
                                QByteArray& body);

    // Uploads the WAV file with a new boundary; the transcript text, trimmed.
    Task<QString> requestTranscription(const QByteArray& wavAudioData);

private:
    struct Token {};

public:
    OpenAIAudioTranscriptionSession(Token, HttpClient& network, QUrl transcriptionsEndpointURL, QString apiKey, QString modelName,
                                    QStringList keyterms, TextCallback onTranscriptUpdate,
                                    TextCallback onFinalTranscriptReady, ErrorCallback onError);

private:

    void onStateQueue(std::function<void(OpenAIAudioTranscriptionSession&)> block);
    void startUpload(QByteArray pcm16AudioData);
    Task<void> transcribeBufferedAudio(QByteArray pcm16AudioData);
    void deliverFinalTranscript(const QString& text);

    // The process's client: the upload reuses a connection it kept.
    HttpClient& m_urlSession;
    const QUrl m_transcriptionsEndpointURL;
    const QString m_apiKey;
    const QString m_modelName;
    const QStringList m_keyterms;
    const TextCallback m_onTranscriptUpdate;
    const TextCallback m_onFinalTranscriptReady;
    const ErrorCallback m_onError;
    DovanPCM16AudioConverter m_audioPCM16Converter;

    // State queue.
    QByteArray m_bufferedPCM16AudioData;
    bool m_hasRequestedFinalTranscript = false;
    bool m_isCancelled = false;

    // Main thread.
    bool m_hasCancelled = false;
    bool m_hasDeliveredFinalTranscript = false;

    Executor m_stateQueue{QStringLiteral("com.orveldovan.openai.transcription")};
    // The upload, on the main thread; last, so that it ends before the members it uses go.
    TaskSlot m_upload;
};

} // namespace mirelo
