/*
 * Sends a credential-bearing POST and awaits it whole: no redirect outside the origin, no cache in
 * either direction, and a clock-driven deadline that aborts the reply. The coroutine then turns
 * the outcome into a CredentialResponse. formEncode() builds the form body that such requests
 * send.
 */
#include "Platform/Linux/CredentialRequest.h"

#include "Support/Clock.h"
#include "Support/NetworkAwait.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>

namespace mirelo {

Task<CredentialResponse> sendCredentialRequest(QNetworkAccessManager& network, QUrl url,
                                               QByteArray contentType, QByteArray body,
                                               double timeoutSeconds) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // A QPointer reads as null once the reply is deleted, which the guard, the deadline and the
    // reads below all check.
    QPointer<QNetworkReply> reply(network.post(request, body));
    // The reply is deleted later on whichever path the coroutine ends.
    const auto cleanup = qScopeGuard([reply] {
        if (reply) {
            reply->deleteLater();
        }
    });
    // Shared, so the deadline callback and the coroutine see one flag whichever of them runs last.
    auto timedOut = std::make_shared<bool>(false);
    const auto deadline = Clock::current().schedule(timeoutSeconds, [reply, timedOut] {
        *timedOut = true;
        if (reply) {
            reply->abort();
        }
    });
    co_await awaitFinished(reply);
    CredentialResponse response;
    response.timedOut = *timedOut;
    // The transport's own description is not kept: it names the URL, query key included.
    const auto status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
    // A timeout, or a reply with no HTTP status (unreachable, refused), leaves answered false with
    // an empty body.
    if (*timedOut || !status.isValid()) {
        co_return response;
    }
    // Any HTTP status counts as an answer, a 401 included, and its body is kept.
    response.answered = true;
    response.status = status.toInt();
    response.body = reply->readAll();
    co_return response;
}

// Each name and value is percent-encoded and the pairs are joined with '&'. For example, {("a", "b
// c")} gives "a=b%20c", and an empty list gives an empty body.
QByteArray formEncode(const QList<QPair<QString, QString>>& fields) {
    QByteArray body;
    for (const auto& [name, value] : fields) {
        if (!body.isEmpty()) {
            body += '&';
        }
        body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

} // namespace mirelo
