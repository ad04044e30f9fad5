#pragma once

// Calls to the backend proxy that want the whole answer at once (the core's, the speech
// token's): URL forming, one request awaited whole, and JSON decoding with exact keys.
// Threading: main thread.

#include "Support/NetworkRequest.h"
#include "Support/PlatformError.h"
#include "Support/Task.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <optional>

namespace mirelo {

class HttpClient;

// The most a caller that reads an answer whole takes of it.
constexpr qint64 kMaxWholeBodyBytes = 32 * 1024 * 1024;

// An HTTP answer: anything else fails the request instead.
struct BackendResponse {
    int status = 0;
    QByteArray body;
};

// `base` + `path` as a URL with a scheme and a host, or nothing when that does not parse.
std::optional<QUrl> backendURL(const QString& base, const QString& path);

// Sends the request (redirects kept to its origin) and waits for the whole answer, at most
// kMaxWholeBodyBytes of it, within `timeouts` (60 s without a byte moving, by default). A time-out throws
// requestTimedOutError(); another transport failure throws PlatformError with the network's
// description; cancelling the waiting task aborts the request. The request is a child of
// `owner`: when the owner goes first, the wait ends with the request abandoned.
Task<BackendResponse> sendBackendRequest(HttpClient& network, QNetworkRequest request,
                                         QByteArray verb, QByteArray body = {},
                                         RequestTimeouts timeouts = {}, QObject* owner = nullptr);

// The body as a JSON object; throws the decoding error when it is not one.
QJsonObject decodeJsonObject(const QByteArray& body);
PlatformError decodingError(const QString& description);

} // namespace mirelo
