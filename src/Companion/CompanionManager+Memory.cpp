// CompanionManager: the memory sessions the backend proxy keeps (a session per stretch of
// use, a step per answered question) and the context a turn sends instead of the local
// history. None of it ever stops a turn.

#include "Clients/BackendProxy.h"
#include "Companion/CompanionManager.h"
#include "Support/Log.h"

#include <QPointer>

namespace mirelo {

namespace {

const QString kMemoryDomain = QStringLiteral("MireloMemory");

std::optional<MemoryStepPoint> stepPoint(const PointingParseResult& result) {
    if (!result.coordinate) {
        return std::nullopt;
    }
    return MemoryStepPoint{*result.coordinate, result.elementLabel, result.screenNumber};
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
    QPointer<CompanionManager> self(this);
    auto creating = m_dependencies.backendProxy->createMemorySession(*m_currentDatabaseUserId, goal);
    const QString id = co_await creating;
    if (!self) {
        throw CancellationError();
    }
    m_currentMemorySessionId = id;
    logLine(QStringLiteral("✅ Memory: session created — %1 goal: \"%2\"").arg(id, goal));
    co_return id;
}

Task<MemoryContextData> CompanionManager::requestMemoryContext(QString sessionId, QString userInput) {
    return m_dependencies.backendProxy->fetchMemoryContext(std::move(sessionId), std::move(userInput));
}

Task<std::optional<MemoryContextData>>
CompanionManager::fetchMemoryContextIfAvailable(std::optional<QString> sessionId, QString userInput) {
    if (!sessionId) {
        co_return std::nullopt;
    }
    try {
        auto fetching = requestMemoryContext(*sessionId, userInput);
        co_return co_await fetching;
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
    return m_dependencies.backendProxy->storeMemoryStep(std::move(sessionId), std::move(userInstruction),
                                                        std::move(speech), stepPoint(pointingResult));
}

Task<void> CompanionManager::storeMemoryStep(QString sessionId, QString userInstruction, QString speech,
                                             PointingParseResult pointingResult) {
    try {
        auto persisting = persistMemoryStep(sessionId, userInstruction, speech, pointingResult);
        co_await persisting;
        logLine(QStringLiteral("✅ Memory: step persisted for session ") + sessionId);
    } catch (const CancellationError&) {
    } catch (...) {
        logLine(QStringLiteral("⚠️ Memory step persistence failed (non-fatal): ") +
                describeError(std::current_exception()));
    }
}

} // namespace mirelo
