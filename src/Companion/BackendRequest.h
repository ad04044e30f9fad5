#pragma once

// The core's calls to the backend proxy: URL forming, one request awaited whole, and JSON
// decoding with exact keys. Threading: main thread.

#include "Support/PlatformError.h"
#include "Support/Task.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;

namespace mirelo {

struct BackendResponse {
    bool isHTTP = false;
    int status = 0;
    QByteArray body;
};

// `base` + `path` as a URL with a scheme and a host, or nothing when that does not parse.
std::optional<QUrl> backendURL(const QString& base, const QString& path);

// Sends the request (default cache policy, the manager's time-out) and waits for the whole
// answer. A transport failure throws PlatformError with the network's description;
// cancelling the waiting task aborts the request.
Task<BackendResponse> sendBackendRequest(QNetworkAccessManager& network, QNetworkRequest request,
                                         QByteArray verb, QByteArray body = {});

// The body as a JSON object; throws the decoding error when it is not one.
QJsonObject decodeJsonObject(const QByteArray& body);
PlatformError decodingError(const QString& description);

} // namespace mirelo
