// CompanionManager: the memory sessions the backend proxy keeps (a session per stretch of
// use, a step per answered question) and the context a turn sends instead of the local
// history. None of it ever stops a turn.

#include "Companion/BackendBodies.h"
#include "Companion/CompanionManager.h"
#include "Support/BackendRequest.h"
#include "Support/Log.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPointer>
#include <cmath>
#include <limits>

namespace mirelo {

namespace {

const QString kMemoryDomain = QStringLiteral("MireloMemory");

bool isSuccess(const BackendResponse& response) {
    return response.isHTTP && response.status >= 200 && response.status <= 299;
}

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
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(sessionId));
    const QUrl probe(QStringLiteral("http://proxy/sessions/") + segment + QStringLiteral("/x"));
    if (sessionId.isEmpty() || probe.adjusted(QUrl::NormalizePathSegments) != probe) {
        return std::nullopt;
    }
    return backendURL(base, QStringLiteral("/sessions/") + segment + QLatin1Char('/') + action);
}

// Toward zero, held to the integer range: the tag allows any number of digits.
qint64 truncatedCoordinate(double value) {
    constexpr double limit = 9223372036854775807.0;
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= limit) {
        return std::numeric_limits<qint64>::max();
    }
    if (value <= -limit) {
        return std::numeric_limits<qint64>::min();
    }
    return static_cast<qint64>(value);
}

QJsonObject pointObject(const PointingParseResult& result) {
    if (!result.coordinate) {
        return {{QStringLiteral("type"), QStringLiteral("none")}};
    }
    QJsonObject point{{QStringLiteral("x"), truncatedCoordinate(result.coordinate->x())},
                      {QStringLiteral("y"), truncatedCoordinate(result.coordinate->y())}};
    if (result.elementLabel) {
        point.insert(QStringLiteral("label"), *result.elementLabel);
    }
    if (result.screenNumber) {
        point.insert(QStringLiteral("screen"), *result.screenNumber);
    }
    return point;
}

} // namespace

Task<QString> CompanionManager::createMemorySessionIfNeeded(QString goal) {
    if (m_currentMemorySessionId) {
        co_return *m_currentMemorySessionId;
    }
    if (!m_currentDatabaseUserId) {
        throw PlatformError(kMemoryDomain, -1,
                            QStringLiteral("No database user ID — memory session cannot be created yet."));
    }
    const auto url = backendURL(m_dependencies.backendBaseURL, QStringLiteral("/sessions"));
    if (!url) {
        throw PlatformError(kMemoryDomain, -2, QStringLiteral("Invalid sessions URL."));
    }
    const QJsonObject body{{QStringLiteral("userId"), *m_currentDatabaseUserId},
                           {QStringLiteral("goal"), goal}};
    QPointer<CompanionManager> self(this);
    auto request = jsonPost(*url);
    QByteArray verb("POST");
    auto payload = compact(body);
    const auto response =
        co_await sendBackendRequest(network(), std::move(request), std::move(verb), std::move(payload));
    if (!self) {
        throw CancellationError();
    }
    if (!isSuccess(response)) {
        throw PlatformError(kMemoryDomain, -3, QStringLiteral("Memory session creation failed."));
    }
    const QString id = decodeCreatedSessionId(response.body);
    m_currentMemorySessionId = id;
    logLine(QStringLiteral("✅ Memory: session created — %1 goal: \"%2\"").arg(id, goal));
    co_return id;
}

Task<MemoryContextData> CompanionManager::requestMemoryContext(QString sessionId, QString userInput) {
    const auto url = sessionURL(m_dependencies.backendBaseURL, sessionId, QStringLiteral("context"));
    if (!url) {
        throw PlatformError(kMemoryDomain, -1, QStringLiteral("Invalid context URL."));
    }
    const QJsonObject body{{QStringLiteral("userInput"), userInput}};
    auto request = jsonPost(*url);
    QByteArray verb("POST");
    auto payload = compact(body);
    const auto response =
        co_await sendBackendRequest(network(), std::move(request), std::move(verb), std::move(payload));
    if (!isSuccess(response)) {
        throw PlatformError(kMemoryDomain, -2, QStringLiteral("Memory context fetch request failed."));
    }
    co_return decodeMemoryContext(response.body);
}

Task<std::optional<MemoryContextData>>
CompanionManager::fetchMemoryContextIfAvailable(std::optional<QString> sessionId, QString userInput) {
    if (!sessionId) {
        co_return std::nullopt;
    }
    try {
        co_return co_await requestMemoryContext(*sessionId, userInput);
    } catch (const CancellationError&) {
        // The turn was cancelled: it ends quietly after this.
    } catch (...) {
        logLine(QStringLiteral("⚠️ Memory context fetch failed (non-fatal): ") +
                describeError(std::current_exception()));
    }
    co_return std::nullopt;
}

Task<void> CompanionManager::persistMemoryStep(QString sessionId, QString userInstruction, QString speech,
                                               PointingParseResult pointingResult) {
    const auto url = sessionURL(m_dependencies.backendBaseURL, sessionId, QStringLiteral("process"));
    if (!url) {
        throw PlatformError(kMemoryDomain, -1, QStringLiteral("Invalid session process URL."));
    }
    const QJsonObject body{
        {QStringLiteral("userInstruction"), userInstruction},
        {QStringLiteral("aiOutput"), QJsonObject{{QStringLiteral("speech"), speech},
                                                 {QStringLiteral("point"), pointObject(pointingResult)}}},
    };
    auto request = jsonPost(*url);
    QByteArray verb("POST");
    auto payload = compact(body);
    const auto response =
        co_await sendBackendRequest(network(), std::move(request), std::move(verb), std::move(payload));
    if (!response.isHTTP) {
        throw PlatformError(kMemoryDomain, -2, QStringLiteral("Memory step persistence request failed."));
    }
    if (!isSuccess(response)) {
        throw PlatformError(
            kMemoryDomain, response.status,
            QStringLiteral("Memory step persistence request failed (%1).").arg(response.status));
    }
}

Task<void> CompanionManager::storeMemoryStep(QString sessionId, QString userInstruction, QString speech,
                                             PointingParseResult pointingResult) {
    try {
        co_await persistMemoryStep(sessionId, userInstruction, speech, pointingResult);
        logLine(QStringLiteral("✅ Memory: step persisted for session ") + sessionId);
    } catch (const CancellationError&) {
    } catch (...) {
        logLine(QStringLiteral("⚠️ Memory step persistence failed (non-fatal): ") +
                describeError(std::current_exception()));
    }
}

} // namespace mirelo
