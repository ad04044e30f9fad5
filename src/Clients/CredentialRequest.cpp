/*
 * Sends POST requests that carry credentials through the shared backend request path and turns the
 * outcome into a CredentialResponse value; it also builds form-encoded bodies for those requests.
 * sendCredentialRequest waits for the whole answer. Any failure other than cancellation becomes an
 * unanswered response, and only the curl library's own problem is kept.
 */
#include "Clients/CredentialRequest.h"

#include "Support/BackendRequest.h"
#include "Support/CurlEntryPoints.h"

#include <QNetworkRequest>

namespace mirelo {

Task<CredentialResponse> sendCredentialRequest(HttpClient& network, QUrl url,
                                               QByteArray contentType, QByteArray body,
                                               double timeoutSeconds, QObject* owner) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    // Keeps a response that may carry tokens out of the network cache.
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    CredentialResponse response;
    try {
        auto sending = sendBackendRequest(network, request, "POST", body,
                                          RequestTimeouts{timeoutSeconds, timeoutSeconds}, owner);
        const auto answer = co_await sending;
        response.answered = true;
        response.status = answer.status;
        response.body = answer.body;
    } catch (const CancellationError&) {
        // Cancellation must reach the caller rather than look like an unreachable server.
        throw;
    } catch (...) {
        // No answer. The transport's own description is not kept: it names the URL, query
        // key included.
        response.libraryProblem = curlLibrary().problem();
    }
    co_return response;
}

QByteArray formEncode(const QList<QPair<QString, QString>>& fields) {
    QByteArray body;
    for (const auto& [name, value] : fields) {
        // A separator goes only between pairs: {("a","1"),("b","x y")} gives "a=1&b=x%20y".
        if (!body.isEmpty()) {
            body += '&';
        }
        body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

} // namespace mirelo
