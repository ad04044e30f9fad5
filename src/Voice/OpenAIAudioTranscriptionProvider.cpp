/*
 * Builds the upload transcription provider from the bundle's settings and a service host, then
 * hands out one session per recording. The constructor reads the API key and model name once and
 * derives the endpoint from the host. isConfigured() and unavailableExplanation() make the same
 * two checks, key first and then endpoint. startStreamingSession() either throws that explanation
 * or passes the stored values to a new session.
 */
#include "Voice/OpenAIAudioTranscriptionProvider.h"

#include "Voice/OpenAIAudioTranscriptionSession.h"
#include "Voice/TranscriptionProviderChoice.h"

namespace mirelo {

namespace {
const QString notConfiguredMessage =
    QStringLiteral("OpenAI transcription is not configured. Add OpenAIAPIKey to Info.plist.");
const QString noHostMessage = QStringLiteral(
    "OpenAI transcription is not configured. Build Mirelo with MIRELO_UPLOAD_TRANSCRIPTION_HOST set.");
} // namespace

// A missing, non-string or blank "OpenAITranscriptionModel" setting yields nothing from
// infoPlistStringValue(), so the model falls back to "gpt-4o-transcribe".
OpenAIAudioTranscriptionProvider::OpenAIAudioTranscriptionProvider(HttpClient& network, const Bundle& bundle,
                                                                   const QString& serviceHost)
    : m_network(network)
    , m_apiKey(infoPlistStringValue(bundle, QStringLiteral("OpenAIAPIKey")))
    , m_modelName(infoPlistStringValue(bundle, QStringLiteral("OpenAITranscriptionModel"))
                      .value_or(QStringLiteral("gpt-4o-transcribe")))
    , m_transcriptionsEndpointURL(transcriptionsEndpointURL(serviceHost)) {}

QUrl OpenAIAudioTranscriptionProvider::transcriptionsEndpointURL(const QString& serviceHost) {
    const QString host = serviceHost.trimmed();
    const QString origin = host.contains(QLatin1String("://")) ? host : QStringLiteral("https://") + host;
    QUrl url(origin + QStringLiteral("/v1/audio/transcriptions"), QUrl::StrictMode);
    // "https:///v1/audio/transcriptions" parses, yet names no service.
    if (!url.isValid() || url.host().isEmpty()) {
        return {};
    }
    return url;
}

bool OpenAIAudioTranscriptionProvider::isConfigured() const {
    return m_apiKey.has_value() && !m_transcriptionsEndpointURL.isEmpty();
}

std::optional<QString> OpenAIAudioTranscriptionProvider::unavailableExplanation() const {
    // The key is checked first, so a provider lacking both the key and the host reports the key
    // message.
    if (!m_apiKey) {
        return notConfiguredMessage;
    }
    if (m_transcriptionsEndpointURL.isEmpty()) {
        return noHostMessage;
    }
    return std::nullopt;
}

Task<std::shared_ptr<DovanStreamingTranscriptionSession>>
OpenAIAudioTranscriptionProvider::startStreamingSession(QStringList keyterms, TextCallback onTranscriptUpdate,
                                                        TextCallback onFinalTranscriptReady,
                                                        ErrorCallback onError) {
    // The throw happens inside the coroutine, so the awaiter sees the failure and no session is
    // created.
    if (const auto explanation = unavailableExplanation()) {
        throw OpenAIAudioTranscriptionProviderError(*explanation);
    }
    co_return OpenAIAudioTranscriptionSession::create(
        m_network, m_transcriptionsEndpointURL, *m_apiKey, m_modelName, std::move(keyterms),
        std::move(onTranscriptUpdate), std::move(onFinalTranscriptReady), std::move(onError));
}

} // namespace mirelo
