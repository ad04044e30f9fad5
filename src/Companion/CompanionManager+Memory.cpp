// CompanionManager: the memory sessions the backend proxy keeps (a session per stretch of
// use, a step per answered question) and the context a turn sends instead of the local
// history. None of it ever stops a turn.

#include "Clients/BackendProxy.h"
#include "Companion/CompanionManager.h"
#include "Support/Log.h"

namespace mirelo {

namespace {

// The error domain used for memory failures raised locally.
const QString kMemoryDomain = QStringLiteral("MireloMemory");

// Logs how storing a step ended; never fails.
Task<void> logMemoryStep(Task<void> storing, QString sessionId) {
    // Cancellation ends the log task silently; any other failure is logged and then swallowed.
    try {
        co_await storing;
        logLine(QStringLiteral("✅ Memory: step persisted for session ") + sessionId);
    } catch (const CancellationError&) {
    } catch (...) {
        logLine(QStringLiteral("⚠️ Memory step persistence failed (non-fatal): ") +
                describeError(std::current_exception()));
    }
}

// The proxy no longer knows `sessionId`: the account forgets it (unless it has moved on to
// another), so that its next question makes a new one.
AccountSession::FailureDelivery forgetUnknownSession(QString sessionId) {
    // Reacts only to UnknownMemorySessionError. Every other failure is ignored here and left to
    // the awaiting side.
    return [sessionId](AccountSession& account, const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const UnknownMemorySessionError&) {
            account.forgetMemorySession(sessionId);
        } catch (...) {
        }
    };
}

// A parse result without a coordinate stores no point, even when a label or a screen number is
// present.
std::optional<MemoryStepPoint> stepPoint(const PointingParseResult& result) {
    if (!result.coordinate) {
        return std::nullopt;
    }
    return MemoryStepPoint{*result.coordinate, result.elementLabel, result.screenNumber};
}

} // namespace

Task<QString> CompanionManager::createMemorySessionIfNeeded(QString goal) {
    // Uses the current account, which may be null; the overload below then throws.
    return createMemorySessionIfNeeded(m_accountSession.get(), std::move(goal));
}

Task<QString> CompanionManager::createMemorySessionIfNeeded(AccountSession* account, QString goal) {
    // An existing session id is reused, so at most one session is created per account until it is
    // forgotten.
    if (account != nullptr && account->currentMemorySessionId()) {
        co_return *account->currentMemorySessionId();
    }
    // Creation needs the database user id that login validation stores. Before validation
    // finishes, the call fails with the -1 error.
    if (account == nullptr || !account->currentDatabaseUserId()) {
        throw PlatformError(kMemoryDomain, -1,
                            QStringLiteral("No database user ID — memory session cannot be created yet."));
    }
    // Runs through the account's bind on success, so the new id lands in the session that asked
    // for it.
    auto remember = [goal](AccountSession& session, const QString& id) {
        session.setCurrentMemorySessionId(id);
        logLine(QStringLiteral("✅ Memory: session created — %1 goal: \"%2\"").arg(id, goal));
    };
    auto creating = account->bind(
        m_dependencies.backendProxy->createMemorySession(*account->currentDatabaseUserId(), goal),
        std::move(remember));
    co_return co_await creating;
}

Task<MemoryContextData> CompanionManager::requestMemoryContext(QString sessionId, QString userInput) {
    return m_dependencies.backendProxy->fetchMemoryContext(std::move(sessionId), std::move(userInput));
}

Task<std::optional<MemoryContextData>>
CompanionManager::fetchMemoryContextIfAvailable(std::optional<QString> sessionId, QString userInput) {
    return fetchMemoryContextIfAvailable(m_accountSession.get(), std::move(sessionId), std::move(userInput));
}

Task<std::optional<MemoryContextData>>
CompanionManager::fetchMemoryContextIfAvailable(AccountSession* account, std::optional<QString> sessionId,
                                                QString userInput) {
    // Without a session id or an account there is no context to fetch, and the turn falls back to
    // the local history.
    if (!sessionId || account == nullptr) {
        co_return std::nullopt;
    }
    // Bound to the account, so signing out cancels the fetch. A proxy reply that no longer knows
    // the session makes the account forget it.
    auto fetching =
        account->bind(requestMemoryContext(*sessionId, userInput), {}, forgetUnknownSession(*sessionId));
    // Every failure becomes "no context", so a fetch never stops a turn.
    try {
        co_return co_await fetching;
    } catch (const CancellationError&) {
        // The turn, or the account, has ended.
    } catch (...) {
        logLine(QStringLiteral("⚠️ Memory context fetch failed (non-fatal): ") +
                describeError(std::current_exception()));
    }
    co_return std::nullopt;
}

Task<void> CompanionManager::persistMemoryStep(QString sessionId, QString userInstruction, QString speech,
                                               PointingParseResult pointingResult) {
    // The pointing result is reduced to a stored point, or none, before it is sent.
    return m_dependencies.backendProxy->storeMemoryStep(std::move(sessionId), std::move(userInstruction),
                                                        std::move(speech), stepPoint(pointingResult));
}

void CompanionManager::storeMemoryStep(AccountSession& account, QString sessionId, QString userInstruction,
                                       QString speech, PointingParseResult pointingResult) {
    // Bound to the account, so a sign-out cancels the store and an unknown-session reply clears
    // the id. It is detached, so the caller never waits on it.
    auto storing = account.bind(persistMemoryStep(sessionId, userInstruction, speech, pointingResult), {},
                                forgetUnknownSession(sessionId));
    detach(logMemoryStep(std::move(storing), sessionId), QStringLiteral("Memory step"));
}

} // namespace mirelo
