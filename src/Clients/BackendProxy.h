#pragma once

// What the core asks of the backend proxy's own paths: the login validation, the assistant
// profiles and the memory sessions. BackendProxyClient is the real one; the core's tests use
// a fake. Every call ends with CancellationError when its task is cancelled (the request is
// aborted) and otherwise fails only with PlatformError: a transport failure, a refusal in
// the call's domain below, or the JSON decoding error (decodingError()).
// Threading: main thread.

#include "Clients/AssistantProfile.h"
#include "Clients/MemoryContextData.h"
#include "Support/PlatformError.h"
#include "Support/Task.h"

#include <QList>
#include <QPointF>
#include <QString>
#include <optional>

namespace mirelo {

// Where a stored step's reply pointed, in screenshot pixels.
struct MemoryStepPoint {
    QPointF coordinate;
    std::optional<QString> label;
    std::optional<qint64> screen;
};

// The proxy answered 404 for a memory session: it no longer knows it.
class UnknownMemorySessionError : public PlatformError {
public:
    using PlatformError::PlatformError;
};

class BackendProxy {
public:
    virtual ~BackendProxy() = default;

    // "/auth/validate" with `idToken` as the bearer token: the database user id. Fails in
    // "MireloWorkerProxy" with -1 (no URL) or the status (outside 200-299).
    virtual Task<QString> validateFirebaseIDToken(QString idToken) = 0;
    // "/assistant-profiles", with `idToken` as the bearer token when there is one. None when
    // the status is not exactly 200 or the URL does not parse.
    virtual Task<std::optional<QList<AssistantProfile>>>
    fetchAssistantProfiles(std::optional<QString> idToken) = 0;
    // "/sessions": the new session's id. Fails in "MireloMemory" with -2 (no URL) or -3
    // (a status outside 200-299).
    virtual Task<QString> createMemorySession(QString databaseUserId, QString goal) = 0;
    // "/sessions/<id>/context". Fails in "MireloMemory" with -1 (no URL) or -2 (a status
    // outside 200-299; UnknownMemorySessionError for 404).
    virtual Task<MemoryContextData> fetchMemoryContext(QString sessionId, QString userInput) = 0;
    // "/sessions/<id>/process", `point` none when the reply did not point. Fails in
    // "MireloMemory" with -1 (no URL) or the status (outside 200-299;
    // UnknownMemorySessionError for 404).
    virtual Task<void> storeMemoryStep(QString sessionId, QString userInstruction, QString speech,
                                       std::optional<MemoryStepPoint> point) = 0;
};

} // namespace mirelo
