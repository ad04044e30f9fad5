/*
 * Fetches a temporary token by POSTing an empty body to the proxy's /transcribe-token and reading
 * the string "token" from a JSON object reply, then creates a streaming session with that token
 * and waits for its open() before returning it. Requests are sent with m_requests as their owner
 * object. A malformed backend URL, a status outside 200–299, or a reply that is not an object or
 * has no string token throws, and the error reaches whoever awaits startStreamingSession.
 */
#include "Voice/AssemblyAIStreamingTranscriptionProvider.h"

#include "Support/BackendRequest.h"
#include "Support/BoundedText.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"
#include "Voice/AssemblyAIStreamingTranscriptionSession.h"

#include <QJsonDocument>
#include <QJsonObject>
#include "Support/HttpClient.h"

namespace mirelo {

AssemblyAIStreamingTranscriptionProvider::AssemblyAIStreamingTranscriptionProvider(
    HttpClient& network, QString backendBaseURL, QString webSocketBaseAddress)
    : m_backendBaseURL(std::move(backendBaseURL))
    , m_webSocketBaseAddress(std::move(webSocketBaseAddress))
    , m_network(network) {}

AssemblyAIStreamingTranscriptionProvider::~AssemblyAIStreamingTranscriptionProvider() = default;

QString AssemblyAIStreamingTranscriptionProvider::webSocketBaseAddress(const QString& host) {
    // A host given with its scheme (a loopback ws:// fake run by hand) is taken as it is.
    const QString origin = host.contains(QLatin1String("://")) ? host : QStringLiteral("wss://") + host;
    return origin + QStringLiteral("/v3/ws");
}

Task<QString> AssemblyAIStreamingTranscriptionProvider::fetchTemporaryToken() {
    const auto url = backendURL(m_backendBaseURL, QStringLiteral("/transcribe-token"));
    if (!url) {
        throw PlatformError(QStringLiteral("QNetworkReply"), -1, QStringLiteral("unsupported URL"));
    }
    QNetworkRequest request(*url);
    QByteArray verb("POST");
    auto sending = sendBackendRequest(m_network, request, std::move(verb), QByteArray(), RequestTimeouts(),
                                      m_requests.get());
    const BackendResponse response = co_await sending;
    const int status = response.status;
    // Only a 2xx reply is parsed; any other status becomes the error below, quoting the status and
    // the body through boundedTextOr with "unknown" as its fallback.
    if (status >= 200 && status <= 299) {
        const QJsonDocument document = QJsonDocument::fromJson(response.body);
        // A reply that is not a JSON object yields an undefined value, so it fails the string
        // check just as a missing or non-string token does.
        const QJsonValue token =
            document.isObject() ? document.object().value(QStringLiteral("token")) : QJsonValue();
        if (!token.isString()) {
            throw AssemblyAIStreamingTranscriptionProviderError(
                QStringLiteral("Invalid token response from proxy."));
        }
        co_return token.toString();
    }
    throw AssemblyAIStreamingTranscriptionProviderError(
        QStringLiteral("Failed to fetch AssemblyAI token (HTTP ") + QString::number(status) +
        QStringLiteral("): ") + boundedTextOr(response.body, QStringLiteral("unknown")));
}

Task<std::shared_ptr<DovanStreamingTranscriptionSession>>
AssemblyAIStreamingTranscriptionProvider::startStreamingSession(QStringList keyterms,
                                                                TextCallback onTranscriptUpdate,
                                                                TextCallback onFinalTranscriptReady,
                                                                ErrorCallback onError) {
    const QString token = co_await fetchTemporaryToken();
    logLine(QStringLiteral("🎙️ AssemblyAI: fetched temporary token"));
    auto session = AssemblyAIStreamingTranscriptionSession::create(
        m_webSocketBaseAddress, token, std::move(keyterms), std::move(onTranscriptUpdate),
        std::move(onFinalTranscriptReady), std::move(onError));
    // The session is returned only once open() has finished; if open() throws, the session is
    // dropped and the error goes to the caller.
    co_await session->open();
    co_return session;
}

} // namespace mirelo
