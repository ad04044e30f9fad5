#pragma once

// The backend proxy's answers, decoded from their bodies with exact keys; members a record
// does not declare are ignored. Each decoder fails only with the JSON decoding error
// (decodingError()), when the body is not what its path answers. Plain functions; any thread.

#include "Clients/AssistantProfile.h"
#include "Clients/MemoryContextData.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace mirelo {

// "/assistant-profiles": {"profiles": [profile, ...]}.
QList<AssistantProfile> decodeAssistantProfiles(const QByteArray& body);
// "/auth/validate": {"user": {"id": string}}.
QString decodeValidatedUserId(const QByteArray& body);
// "/sessions": {"session": {"id": string}}.
QString decodeCreatedSessionId(const QByteArray& body);
// "/sessions/<id>/context": {"context": MemoryContextData}.
MemoryContextData decodeMemoryContext(const QByteArray& body);

} // namespace mirelo
