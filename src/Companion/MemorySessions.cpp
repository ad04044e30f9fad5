/*
 * Wraps the backend proxy's memory calls for one account: finding or creating the account's
 * session, fetching context for a turn, and storing a step without waiting. Calls whose results
 * land in the account go through account->bind; context and step calls also pass a failure
 * delivery that forgets a session the proxy reports as unknown. Context fetches and step stores
 * catch their own errors and log them, so a failing memory call never reaches the turn, and
 * cancellation passes without a log line.
 */
#include "Companion/MemorySessions.h"

#include "Support/BoundedText.h"
#include "Support/Log.h"

namespace mirelo {

namespace {

const QString kMemoryDomain = QStringLiteral("MireloMemory");

// Logs how storing a step ended; never fails.
Task<void> logMemoryStep(Task<void> storing, QString sessionId) {
    // Cancellation is dropped silently and any other error is logged as non-fatal, so the detached
    // task never ends with an error.
    try {
        co_await storing;
        logLine(QStringLiteral("✅ Memory: step persisted for session ") + boundedText(sessionId));
    } catch (const CancellationError&) {
    } catch (...) {
        logLine(QStringLiteral("⚠️ Memory step persistence failed (non-fatal): ") +
                describeError(std::current_exception()));
    }
}

// The proxy no longer knows `sessionId`: the account forgets it (unless it has moved on to
// another), so that its next question makes a new one.
AccountSession::FailureDelivery forgetUnknownSession(QString sessionId) {
    // The error is rethrown only to test its type: only UnknownMemorySessionError makes the
    // account forget the session, and every other failure leaves it in place.
    return [sessionId](AccountSession& account, const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const UnknownMemorySessionError&) {
            account.forgetMemorySession(sessionId);
        } catch (...) {
        }
    };
}

std::optional<MemoryStepPoint> stepPoint(const PointingParseResult& result) {
    // The none form and a reply without a tag have no coordinate, so the step is stored with no
    // point at all, and its label and screen number are dropped with it.
    if (!result.coordinate) {
        return std::nullopt;
    }
    return MemoryStepPoint{*result.coordinate, result.elementLabel, result.screenNumber};
}

} // namespace

MemorySessions::MemorySessions(BackendProxy& backend)
    : m_backend(backend) {}

Task<QString> MemorySessions::createMemorySessionIfNeeded(AccountSession* account, QString goal) {
    // An existing session is returned as is; `goal` is then unused and the proxy is not called.
    if (account != nullptr && account->currentMemorySessionId()) {
        co_return *account->currentMemorySessionId();
    }
    // This check comes after the session check, so an account that already has a session still
    // gets it without a database user ID.
    if (account == nullptr || !account->currentDatabaseUserId()) {
        throw PlatformError(kMemoryDomain, -1,
                            QStringLiteral("No database user ID — memory session cannot be created yet."));
    }
    // Delivered through bind with the new id, which becomes the account's current session; `goal`
    // is captured by value only for the log line.
    auto remember = [goal](AccountSession& session, const QString& id) {
        session.setCurrentMemorySessionId(id);
        logLine(QStringLiteral("✅ Memory: session created — %1 goal: \"%2\"").arg(boundedText(id), boundedText(goal)));
    };
    auto creating = account->bind(m_backend.createMemorySession(*account->currentDatabaseUserId(), goal),
                                  std::move(remember));
    co_return co_await creating;
}

Task<MemoryContextData> MemorySessions::requestMemoryContext(QString sessionId, QString userInput) {
    return m_backend.fetchMemoryContext(std::move(sessionId), std::move(userInput));
}

Task<std::optional<MemoryContextData>>
MemorySessions::fetchMemoryContextIfAvailable(AccountSession* account, std::optional<QString> sessionId,
                                              QString userInput) {
    // Without a session or an account, the proxy is not called at all.
    if (!sessionId || account == nullptr) {
        co_return std::nullopt;
    }
    // On an unknown session the failure delivery forgets it in the account, and whatever error
    // reaches this coroutine is logged below and becomes none.
    auto fetching =
        account->bind(requestMemoryContext(*sessionId, userInput), {}, forgetUnknownSession(*sessionId));
    try {
        co_return co_await fetching;
    } catch (const CancellationError&) {
        // The turn, or the account, has ended.
    } catch (...) {
        logLine(QStringLiteral("⚠️ Memory context fetch failed (non-fatal): ") +
                describeError(std::current_exception()));
    }
    // Reached after either catch: a cancelled fetch and a failed one both give none.
    co_return std::nullopt;
}

Task<void> MemorySessions::persistMemoryStep(QString sessionId, QString userInstruction, QString speech,
                                             PointingParseResult pointingResult) {
    return m_backend.storeMemoryStep(std::move(sessionId), std::move(userInstruction), std::move(speech),
                                     stepPoint(pointingResult));
}

void MemorySessions::storeMemoryStep(AccountSession& account, QString sessionId, QString userInstruction,
                                     QString speech, PointingParseResult pointingResult) {
    // The arguments are copied rather than moved, because `sessionId` is also needed by the log
    // wrapper and the failure delivery.
    auto storing = account.bind(persistMemoryStep(sessionId, userInstruction, speech, pointingResult), {},
                                forgetUnknownSession(sessionId));
    // The caller does not wait; the wrapper absorbs every outcome.
    detach(logMemoryStep(std::move(storing), sessionId), QStringLiteral("Memory step"));
}

} // namespace mirelo
