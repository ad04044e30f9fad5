/*
 * Posts text as a JSON body to the proxy URL and waits for the whole MP3 answer. It maps
 * transport, time-out and status failures to PlatformError values, then hands the audio to a
 * player made by the audio output. speakText binds each request to the client's task scope, so
 * destroying the client ends it. Each reply is parented to m_requests and is deleted later
 * whenever the coroutine ends, whatever the outcome. m_audioPlayer is replaced only after a
 * successful response.
 */
#include "Clients/ElevenLabsTTSClient.h"

#include "Support/BackendRequest.h"
#include "Support/BoundedText.h"
#include "Support/Log.h"
#include "Support/NetworkAwait.h"
#include "Support/NetworkRequest.h"
#include "Support/PlatformError.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <algorithm>

namespace mirelo {

namespace {

// Domain for failures judged from the HTTP status or the response's shape, as opposed to the
// exchange itself.
const QString kErrorDomain = QStringLiteral("ElevenLabsTTS");
// Failures of the exchange itself carry the domain the program uses for its URL session.
const QString kNetworkErrorDomain = QStringLiteral("NSURLErrorDomain");

constexpr double kRequestTimeout = 60;
constexpr double kSessionRequestTimeout = 30;
constexpr double kSessionResourceTimeout = 60;

// The request's and the session's time-outs both bound the time without a byte moving;
// the shorter one decides. The resource time-out bounds the whole exchange.
constexpr RequestTimeouts kTimeouts{std::min(kRequestTimeout, kSessionRequestTimeout),
                                    kSessionResourceTimeout};

bool isTransportError(QNetworkReply::NetworkError error) {
    // The client reports no HTTP status as an error: any error is the transport's.
    return error != QNetworkReply::NoError;
}

// Only a time-out and three named transport errors get codes of their own; every other error
// becomes -1 with Qt's description.
PlatformError networkError(const QNetworkReply& reply) {
    switch (reply.error()) {
    case QNetworkReply::TimeoutError:
        return requestTimedOutError();
    case QNetworkReply::HostNotFoundError:
        return {kNetworkErrorDomain, -1003, reply.errorString()};
    case QNetworkReply::ConnectionRefusedError:
        return {kNetworkErrorDomain, -1004, reply.errorString()};
    case QNetworkReply::RemoteHostClosedError:
        return {kNetworkErrorDomain, -1005, reply.errorString()};
    default:
        return {kNetworkErrorDomain, -1, reply.errorString()};
    }
}

// The voice settings and model are fixed, so only the text varies between requests; compact JSON
// keeps the body small.
QByteArray requestBody(const QString& text) {
    const QJsonObject voiceSettings{{QStringLiteral("stability"), 0.5},
                                    {QStringLiteral("similarity_boost"), 0.75}};
    const QJsonObject body{{QStringLiteral("text"), text},
                           {QStringLiteral("model_id"), QStringLiteral("eleven_flash_v2_5")},
                           {QStringLiteral("voice_settings"), voiceSettings}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

} // namespace

// StrictMode turns a malformed proxy address into an invalid QUrl, which requestAndPlay rejects
// before anything is sent.
ElevenLabsTTSClient::ElevenLabsTTSClient(HttpClient& network, const QString& proxyURL, AudioOutput& audioOutput)
    : m_proxyURL(proxyURL, QUrl::StrictMode)
    , m_session(network)
    , m_audioOutput(audioOutput) {}

ElevenLabsTTSClient::~ElevenLabsTTSClient() = default;

Task<void> ElevenLabsTTSClient::speakText(QString text) {
    // Binding to m_tasks lets the client's destruction end a request that is still pending.
    return m_tasks.bind(requestAndPlay(std::move(text)));
}

Task<void> ElevenLabsTTSClient::requestAndPlay(QString text) {
    if (!m_proxyURL.isValid()) {
        throw PlatformError(kNetworkErrorDomain, -1000, QStringLiteral("bad URL"));
    }
    QNetworkRequest request(m_proxyURL);
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Accept", "audio/mpeg");

    // kMaxWholeBodyBytes bounds how much of the answer is taken. Parenting the reply to m_requests
    // deletes it when the client goes, which nulls the QPointer.
    QPointer<QNetworkReply> reply = sendRequest(m_session, request, "POST", requestBody(text), kMaxWholeBodyBytes, m_requests.get());
    // Runs on every exit from the coroutine, including throws and cancellation, so the reply is
    // released once; deleteLater defers the deletion to the event loop.
    struct DeleteLater {
        QPointer<QNetworkReply>& reply;
        ~DeleteLater() {
            if (reply) {
                reply->deleteLater();
            }
        }
    } deleteLater{reply};
    // The deadline watches the reply during the wait. Its expiry is checked before the reply's
    // error, so a time-out is reported as requestTimedOutError and not as the transport error the
    // abort leaves behind.
    const ReplyDeadline deadline(reply, kTimeouts);
    co_await awaitFinished(reply);
    if (!reply) {
        // Deleted under the wait: there is no answer to read.
        throw CancellationError();
    }
    if (deadline.hasExpired()) {
        throw requestTimedOutError();
    }

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Transport errors are checked before the status, so a failed exchange never reaches the
    // status checks.
    if (isTransportError(reply->error())) {
        throw networkError(*reply);
    }
    // A missing status attribute means the answer was not HTTP.
    if (!status.isValid()) {
        throw PlatformError(kErrorDomain, -1, QStringLiteral("Invalid response"));
    }
    const int statusCode = status.toInt();
    const QByteArray body = reply->readAll();
    // Any status outside 2xx, such as 401 or 503, becomes an error coded with that status; the
    // message carries the body's text, bounded, or "Unknown error" when the body has none.
    if (statusCode < 200 || statusCode > 299) {
        throw PlatformError(kErrorDomain, statusCode,
                            QStringLiteral("TTS API error (%1): %2").arg(statusCode).arg(boundedTextOr(body, QStringLiteral("Unknown error"))));
    }

    // Checked again after the body is in, so a call cancelled during the download never starts
    // playback.
    co_await checkCancellation();
    auto player = m_audioOutput.playerWithData(body);
    m_audioPlayer = std::move(player);
    // The output has logged why it cannot play (no sound server).
    if (m_audioPlayer->play()) {
        // Sizes are logged in whole KiB: 150000 bytes logs as 146KB.
        logLine(QStringLiteral("🔊 ElevenLabs TTS: playing %1KB audio").arg(body.size() / 1024));
    } else {
        logLine(QStringLiteral("⚠️ ElevenLabs TTS: %1KB audio not played: no audio output").arg(body.size() / 1024));
    }
}

bool ElevenLabsTTSClient::isPlaying() const {
    // False when no player is kept, as before the first reply or after stopPlayback.
    return m_audioPlayer && m_audioPlayer->isPlaying();
}

void ElevenLabsTTSClient::stopPlayback() {
    if (m_audioPlayer) {
        m_audioPlayer->stop();
        // Dropping the player after stopping it makes isPlaying false afterwards and makes a
        // second call do nothing.
        m_audioPlayer.reset();
    }
}

} // namespace mirelo
