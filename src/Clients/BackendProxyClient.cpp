/*
 * Implements the proxy calls. Each one builds its URL from the base, sends through
 * sendBackendRequest(), then maps the status to a PlatformError or decodes the body. Every call
 * checks its URL before sending, so a bad base or session id fails without a request. Session
 * paths go through sessionURL(), which refuses ids that would change the path when normalised.
 * Step coordinates are sent as truncated integers.
 */
#include "Clients/BackendProxyClient.h"

#include "Clients/BackendBodies.h"
#include "Support/BackendRequest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include "Support/HttpClient.h"
#include <cmath>
#include <limits>

namespace mirelo {

namespace {

const QString kWorkerDomain = QStringLiteral("MireloWorkerProxy");
const QString kMemoryDomain = QStringLiteral("MireloMemory");
constexpr int kNotFound = 404;

// Inclusive at both ends: 200 and 299 count as success, 300 does not.
bool isSuccess(const BackendResponse& response) {
    return response.status >= 200 && response.status <= 299;
}

// The JSON POST paths share this header; the auth and profile requests build their own.
QNetworkRequest jsonPost(const QUrl& url) {
    QNetworkRequest request(url);
    request.setRawHeader("Content-Type", "application/json");
    return request;
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The session id goes into the path as one encoded segment: whatever the proxy sent cannot
// reach another path of the proxy. The network layer rewrites dot segments before sending
// ("." and ".." go, and Qt 6.4 also drops any two-character segment that starts with a dot),
// and a percent-encoded dot is decoded again before that, so such an id cannot reach the
// proxy as it is: it gets no URL rather than one for another path.
std::optional<QUrl> sessionURL(const QString& base, const QString& sessionId, const QString& action) {
    // toPercentEncoding escapes everything but unreserved characters, so a "/" becomes "%2F" and
    // the id stays one segment. A "." is unreserved and passes through unchanged.
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(sessionId));
    const QUrl probe(QStringLiteral("http://proxy/sessions/") + segment + QStringLiteral("/x"));
    // The probe is normalised and compared with itself. An id of ".." turns "/sessions/../x" into
    // "/x", which differs, so it gets no URL. An empty id is refused too.
    if (sessionId.isEmpty() || probe.adjusted(QUrl::NormalizePathSegments) != probe) {
        return std::nullopt;
    }
    return backendURL(base, QStringLiteral("/sessions/") + segment + QLatin1Char('/') + action);
}

// Toward zero, held to the integer range: the tag allows any number of digits.
qint64 truncatedCoordinate(double value) {
    // This literal rounds to 2^63 as a double, so anything at or above it saturates. -2^63, the
    // least qint64, is exact.
    constexpr double limit = 9223372036854775807.0;
    // NaN has no integer value and is sent as 0.
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= limit) {
        return std::numeric_limits<qint64>::max();
    }
    if (value <= -limit) {
        return std::numeric_limits<qint64>::min();
    }
    // Within range the cast drops the fraction: 12.9 becomes 12 and -3.7 becomes -3.
    return static_cast<qint64>(value);
}

QJsonObject pointObject(const std::optional<MemoryStepPoint>& point) {
    if (!point) {
        // A missing point is sent as {"type":"none"} instead of coordinates.
        return {{QStringLiteral("type"), QStringLiteral("none")}};
    }
    QJsonObject object{{QStringLiteral("x"), truncatedCoordinate(point->coordinate.x())},
                       {QStringLiteral("y"), truncatedCoordinate(point->coordinate.y())}};
    // label and screen are added only when present, so the proxy sees them absent rather than
    // null.
    if (point->label) {
        object.insert(QStringLiteral("label"), *point->label);
    }
    if (point->screen) {
        object.insert(QStringLiteral("screen"), *point->screen);
    }
    return object;
}

} // namespace

BackendProxyClient::BackendProxyClient(HttpClient& network, QString baseURL)
    : m_network(network)
    , m_baseURL(std::move(baseURL)) {}

Task<QString> BackendProxyClient::validateFirebaseIDToken(QString idToken) {
    const auto url = backendURL(m_baseURL, QStringLiteral("/auth/validate"));
    if (!url) {
        throw PlatformError(kWorkerDomain, -1, QStringLiteral("Invalid worker URL."));
    }
    QNetworkRequest request(*url);
    // The token is sent as given, UTF-8 encoded; on failure the HTTP status itself becomes the
    // error code.
    request.setRawHeader("Authorization", "Bearer " + idToken.toUtf8());
    request.setRawHeader("Accept", "application/json");
    auto sending = sendBackendRequest(m_network, request, "POST");
    const auto response = co_await sending;
    if (!isSuccess(response)) {
        throw PlatformError(kWorkerDomain, response.status,
                            QStringLiteral("Worker auth validation failed (%1).").arg(response.status));
    }
    co_return decodeValidatedUserId(response.body);
}

Task<std::optional<QList<AssistantProfile>>>
BackendProxyClient::fetchAssistantProfiles(std::optional<QString> idToken) {
    const auto url = backendURL(m_baseURL, QStringLiteral("/assistant-profiles"));
    if (!url) {
        co_return std::nullopt;
    }
    QNetworkRequest request(*url);
    if (idToken) {
        request.setRawHeader("Authorization", "Bearer " + idToken->toUtf8());
    }
    auto sending = sendBackendRequest(m_network, request, "GET");
    const auto response = co_await sending;
    // Only 200 counts here: a 201 or 204 also gives none, while a 200 with a bad body still throws
    // the decoding error.
    if (response.status != 200) {
        co_return std::nullopt;
    }
    co_return decodeAssistantProfiles(response.body);
}

Task<QString> BackendProxyClient::createMemorySession(QString databaseUserId, QString goal) {
    const auto url = backendURL(m_baseURL, QStringLiteral("/sessions"));
    if (!url) {
        throw PlatformError(kMemoryDomain, -2, QStringLiteral("Invalid sessions URL."));
    }
    const QJsonObject body{{QStringLiteral("userId"), databaseUserId}, {QStringLiteral("goal"), goal}};
    auto sending = sendBackendRequest(m_network, jsonPost(*url), "POST", compact(body));
    const auto response = co_await sending;
    if (!isSuccess(response)) {
        // The code is -3 here whatever the status.
        throw PlatformError(kMemoryDomain, -3, QStringLiteral("Memory session creation failed."));
    }
    co_return decodeCreatedSessionId(response.body);
}

Task<MemoryContextData> BackendProxyClient::fetchMemoryContext(QString sessionId, QString userInput) {
    const auto url = sessionURL(m_baseURL, sessionId, QStringLiteral("context"));
    if (!url) {
        throw PlatformError(kMemoryDomain, -1, QStringLiteral("Invalid context URL."));
    }
    const QJsonObject body{{QStringLiteral("userInput"), userInput}};
    auto sending = sendBackendRequest(m_network, jsonPost(*url), "POST", compact(body));
    const auto response = co_await sending;
    if (!isSuccess(response)) {
        const auto description = QStringLiteral("Memory context fetch request failed.");
        // 404 alone is told apart so the caller can see the session is gone; both errors carry -2,
        // not the status.
        if (response.status == kNotFound) {
            throw UnknownMemorySessionError(kMemoryDomain, -2, description);
        }
        throw PlatformError(kMemoryDomain, -2, description);
    }
    co_return decodeMemoryContext(response.body);
}

Task<void> BackendProxyClient::storeMemoryStep(QString sessionId, QString userInstruction, QString speech,
                                               std::optional<MemoryStepPoint> point) {
    const auto url = sessionURL(m_baseURL, sessionId, QStringLiteral("process"));
    if (!url) {
        throw PlatformError(kMemoryDomain, -1, QStringLiteral("Invalid session process URL."));
    }
    // The body has the shape {userInstruction, aiOutput: {speech, point}}, with point as built by
    // pointObject().
    const QJsonObject body{
        {QStringLiteral("userInstruction"), userInstruction},
        {QStringLiteral("aiOutput"),
         QJsonObject{{QStringLiteral("speech"), speech}, {QStringLiteral("point"), pointObject(point)}}},
    };
    auto sending = sendBackendRequest(m_network, jsonPost(*url), "POST", compact(body));
    const auto response = co_await sending;
    if (!isSuccess(response)) {
        const auto description =
            QStringLiteral("Memory step persistence request failed (%1).").arg(response.status);
        // Unlike the context call, the error code here is the HTTP status itself, for example 404
        // or 500.
        if (response.status == kNotFound) {
            throw UnknownMemorySessionError(kMemoryDomain, response.status, description);
        }
        throw PlatformError(kMemoryDomain, response.status, description);
    }
}

} // namespace mirelo
