#include "Voice/OpenAIAudioTranscriptionProvider.h"

#include "Voice/OpenAIAudioTranscriptionSession.h"
#include "Voice/TranscriptionProviderChoice.h"

namespace mirelo {

namespace {
const QString notConfiguredMessage =
    QStringLiteral("OpenAI transcription is not configured. Add OpenAIAPIKey to Info.plist.");
}

OpenAIAudioTranscriptionProvider::OpenAIAudioTranscriptionProvider(const QString& serviceHost)
    : m_apiKey(infoPlistStringValue(QStringLiteral("OpenAIAPIKey")))
    , m_modelName(infoPlistStringValue(QStringLiteral("OpenAITranscriptionModel"))
                      .value_or(QStringLiteral("gpt-4o-transcribe")))
    , m_transcriptionsEndpointURL(transcriptionsEndpointURL(serviceHost)) {}

QUrl OpenAIAudioTranscriptionProvider::transcriptionsEndpointURL(const QString& serviceHost) {
    const QString origin =
        serviceHost.contains(QLatin1String("://")) ? serviceHost : QStringLiteral("https://") + serviceHost;
    return QUrl(origin + QStringLiteral("/v1/audio/transcriptions"), QUrl::StrictMode);
}

std::optional<QString> OpenAIAudioTranscriptionProvider::unavailableExplanation() const {
    if (m_apiKey) {
        return std::nullopt;
    }
    return notConfiguredMessage;
}

Task<std::shared_ptr<DovanStreamingTranscriptionSession>>
OpenAIAudioTranscriptionProvider::startStreamingSession(QStringList keyterms, TextCallback onTranscriptUpdate,
                                                        TextCallback onFinalTranscriptReady,
                                                        ErrorCallback onError) {
    if (!m_apiKey) {
        throw OpenAIAudioTranscriptionProviderError(notConfiguredMessage);
    }
    co_return OpenAIAudioTranscriptionSession::create(m_transcriptionsEndpointURL, *m_apiKey, m_modelName,
                                                      std::move(keyterms), std::move(onTranscriptUpdate),
                                                      std::move(onFinalTranscriptReady), std::move(onError));
}

} // namespace mirelo
