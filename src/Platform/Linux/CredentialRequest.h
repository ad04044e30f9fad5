#pragma once

// The one way the account clients send a request that carries a password, a token or a
// client secret: a POST that follows redirects only within its own origin and scheme,
// bounded by a deadline on the clock seam, awaited whole. Cancelling the waiting task
// aborts the request. Threading: main thread.

#include "Support/Task.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;

namespace mirelo {

struct CredentialResponse {
    // False when no HTTP answer came (unreachable, refused, timed out).
    bool answered = false;
    bool timedOut = false;
    int status = 0;
    QByteArray body;
};

Task<CredentialResponse> sendCredentialRequest(QNetworkAccessManager& network, QUrl url,
                                               QByteArray contentType, QByteArray body,
                                               double timeoutSeconds);

// "application/x-www-form-urlencoded" body from name/value pairs, each value encoded.
QByteArray formEncode(const QList<QPair<QString, QString>>& fields);

} // namespace mirelo
