#pragma once

// Transcription by one upload: the session collects the recording as 16 kHz PCM16 and, when
// the final transcript is requested, sends it once as a WAV file to the upload transcription
// service ("/v1/audio/transcriptions"); the answer's text is the final transcript. Reads the
// "OpenAIAPIKey" and "OpenAITranscriptionModel" settings of the bundle's Info.plist when
// created. The key
// is a secret: it goes only into the request's Authorization header.
// Lives on the main thread. Sessions it returns may outlive it.

#include "Voice/DovanTranscriptionProvider.h"
#include "Voice/TranscriptionProviderError.h"

#include <QUrl>

namespace mirelo {

class Bundle;
class HttpClient;

class OpenAIAudioTranscriptionProviderError : public TranscriptionProviderError {
public:
    using TranscriptionProviderError::TranscriptionProviderError;
};

class OpenAIAudioTranscriptionProvider final : public DovanTranscriptionProvider {
public:
    // `serviceHost` is the upload service's host ("api.example.com"), or its origin with a
    // scheme ("http://127.0.0.1:8787"); plain hosts are reached over HTTPS. Without a host
    // the provider is not configured, as without an API key.
    OpenAIAudioTranscriptionProvider(HttpClient& network, const Bundle& bundle, const QString& serviceHost);

    QString displayName() const override { return QStringLiteral("OpenAI"); }
    bool requiresSpeechRecognitionPermission() const override { return false; }
    bool isConfigured() const override;
    std::optional<QString> unavailableExplanation() const override;

    Task<std::shared_ptr<DovanStreamingTranscriptionSession>>
    startStreamingSession(QStringList keyterms, TextCallback onTranscriptUpdate,
                          TextCallback onFinalTranscriptReady, ErrorCallback onError) override;

    const std::optional<QString>& apiKey() const { return m_apiKey; }
    const QString& modelName() const { return m_modelName; }
    const QUrl& transcriptionsEndpointURL() const { return m_transcriptionsEndpointURL; }

    // Empty when `serviceHost` names no host.
    static QUrl transcriptionsEndpointURL(const QString& serviceHost);

private:
    HttpClient& m_network;
    const std::optional<QString> m_apiKey;
    const QString m_modelName;
    const QUrl m_transcriptionsEndpointURL;
};

} // namespace mirelo
