/*
 * Builds backend URLs, sends one request and awaits its whole reply, and decodes a body into a
 * JSON object. sendBackendRequest holds the reply weakly, and a scope guard schedules its deletion
 * on every exit, whether the function returns, throws or is cancelled at the wait. After the wait
 * the checks run in a fixed order: first the deadline, then whether the reply still exists, then
 * the status and the network error. Only then is the body read.
 */
#include "Support/BackendRequest.h"

#include "Support/HttpClient.h"
#include "Support/NetworkAwait.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QPointer>
#include <QScopeGuard>

namespace mirelo {

std::optional<QUrl> backendURL(const QString& base, const QString& path) {
    const QUrl url(base + path, QUrl::StrictMode);
    // StrictMode rejects a malformed string instead of repairing it, and a relative result has no
    // scheme or host, so for example an empty base with path "/v1" gives nothing.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

Task<BackendResponse> sendBackendRequest(HttpClient& network, QNetworkRequest request,
                                         QByteArray verb, QByteArray body, RequestTimeouts timeouts,
                                         QObject* owner) {
    // Held weakly: the manager's network access owns the reply and may go first.
    QPointer<QNetworkReply> reply(sendRequest(network, request, verb, body, kMaxWholeBodyBytes, owner));
    const auto cleanup = qScopeGuard([reply] {
        if (reply) {
            reply->deleteLater();
        }
    });
    const ReplyDeadline deadline(reply, timeouts);
    co_await awaitFinished(reply);
    // Checked first, so an expired deadline is reported as a time-out whatever state it left the
    // reply in.
    if (deadline.hasExpired()) {
        throw requestTimedOutError();
    }
    // The pointer goes null when the reply was destroyed during the wait, as when `owner` is
    // destroyed first.
    if (!reply) {
        throw PlatformError(QStringLiteral("QNetworkReply"), -1,
                            QStringLiteral("The request was abandoned."));
    }
    const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A status with an error is an answer cut short or too large: no answer either.
    if (!status.isValid() || reply->error() != QNetworkReply::NoError) {
        // The code is the negated network error; it is 0 when only the status is missing.
        throw PlatformError(QStringLiteral("QNetworkReply"), -static_cast<int>(reply->error()),
                            reply->errorString());
    }
    co_return BackendResponse{status.toInt(), reply->readAll()};
}

QJsonObject decodeJsonObject(const QByteArray& body) {
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        throw decodingError(
            QStringLiteral("The data couldn’t be read because it isn’t in the correct format. (%1)")
                .arg(error.errorString()));
    }
    // Valid JSON that is not an object, such as "[1]", passes the parse but fails here.
    if (!document.isObject()) {
        throw decodingError(
            QStringLiteral("The data couldn’t be read because it isn’t in the correct format."));
    }
    return document.object();
}

PlatformError decodingError(const QString& description) {
    return PlatformError(QStringLiteral("JSONDecoding"), 4864, description);
}

} // namespace mirelo
