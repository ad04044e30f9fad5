#pragma once

// The default transcription back end: live recognition over the streaming speech service's
// WebSocket. Each recording fetches a short-lived token from the backend proxy
// ("/transcribe-token"), then opens an AssemblyAIStreamingTranscriptionSession and waits
// for the service's "begin".
// Lives on the main thread. Sessions it returns may outlive it.

#include "Voice/DovanTranscriptionProvider.h"
#include "Voice/TranscriptionProviderError.h"

#include <QObject>
#include <QString>
#include <memory>


namespace mirelo {

class HttpClient;

class AssemblyAIStreamingTranscriptionProviderError : public TranscriptionProviderError {
public:
    using TranscriptionProviderError::TranscriptionProviderError;
};

class AssemblyAIStreamingTranscriptionProvider final : public DovanTranscriptionProvider {
public:
    // `webSocketBaseAddress` is scheme, host and path of the socket, e.g. "wss://host/v3/ws".
    AssemblyAIStreamingTranscriptionProvider(HttpClient& network, QString backendBaseURL,
                                             QString webSocketBaseAddress);
    ~AssemblyAIStreamingTranscriptionProvider() override;

    QString displayName() const override { return QStringLiteral("AssemblyAI"); }
    bool requiresSpeechRecognitionPermission() const override { return false; }
    bool isConfigured() const override { return true; }
    std::optional<QString> unavailableExplanation() const override { return std::nullopt; }

    Task<std::shared_ptr<DovanStreamingTranscriptionSession>>
    startStreamingSession(QStringList keyterms, TextCallback onTranscriptUpdate,
                          TextCallback onFinalTranscriptReady, ErrorCallback onError) override;

    Task<QString> fetchTemporaryToken();

    // "wss://" + the host and "/v3/ws".
    static QString webSocketBaseAddress(const QString& host);

private:
    QString m_backendBaseURL;
    QString m_webSocketBaseAddress;
    HttpClient& m_network;
    // Holds this provider's requests: they end when it goes.
    std::unique_ptr<QObject> m_requests = std::make_unique<QObject>();
};

} // namespace mirelo
