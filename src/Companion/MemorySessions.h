#pragma once

// The memory sessions the backend proxy keeps for an account (a session per stretch of use,
// a step per answered question) and the context a turn sends instead of the local history.
// Each operation works for one account and delivers only into its session (see
// AccountSession): a session made, or one the proxy no longer knows (a 404 for its context or
// its step) forgotten. None of it ever stops a turn: the operations end with
// CancellationError when their task or their account ends, and otherwise fail only where
// they say so.
// Main thread; the core owns one. The backend proxy outlives it.

#include "Clients/BackendProxy.h"
#include "Companion/AccountSession.h"
#include "Companion/PointingTag.h"

namespace mirelo {

class MemorySessions {
public:
    explicit MemorySessions(BackendProxy& backend);

    // The account's session, made with `goal` when it has none. Fails ("MireloMemory" -1)
    // without an account or before its validation, or as the proxy's call does.
    Task<QString> createMemorySessionIfNeeded(AccountSession* account, QString goal);
    Task<MemoryContextData> requestMemoryContext(QString sessionId, QString userInput);
    // Never fails: none without a session or an account, or on error (logged).
    Task<std::optional<MemoryContextData>> fetchMemoryContextIfAvailable(AccountSession* account,
                                                                         std::optional<QString> sessionId,
                                                                         QString userInput);
    Task<void> persistMemoryStep(QString sessionId, QString userInstruction, QString speech,
                                 PointingParseResult pointingResult);
    // Stores the step without waiting, bound to the account; logs how that ended.
    void storeMemoryStep(AccountSession& account, QString sessionId, QString userInstruction, QString speech,
                         PointingParseResult pointingResult);

private:
    BackendProxy& m_backend;
};

} // namespace mirelo
