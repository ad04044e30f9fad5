#pragma once

// How the account clients send a request that carries a password, a token or a client
// secret: a POST through the program's one request path (redirects only within the same
// origin and scheme, a deadline on the clock seam), awaited whole, with "no answer" as a
// value rather than the transport's description (which names the URL and its key).
// Cancelling the waiting task aborts the request. Threading: main thread.

#include "Support/Task.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>

namespace mirelo {

class HttpClient;

struct CredentialResponse {
    // False when no HTTP answer came (unreachable, refused, timed out).
    bool answered = false;
    // Unanswered because the HTTP library cannot be used: why, naming it.
    std::optional<QString> libraryProblem;
    int status = 0;
    QByteArray body;
};

// The request is a child of `owner`: it ends, unanswered, when the owner goes.
Task<CredentialResponse> sendCredentialRequest(HttpClient& network, QUrl url,
                                               QByteArray contentType, QByteArray body,
                                               double timeoutSeconds, QObject* owner);

// "application/x-www-form-urlencoded" body from name/value pairs, each value encoded.
QByteArray formEncode(const QList<QPair<QString, QString>>& fields);

} // namespace mirelo
