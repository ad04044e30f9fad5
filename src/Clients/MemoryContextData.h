#pragma once

// The backend proxy's recent memory of a session: what the turn sends the chat model as
// the conversation instead of the local history. Plain values; any thread.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

namespace mirelo {

// One stored step; either half may be missing.
struct MemoryStepForContext {
    std::optional<QString> userInstruction; // "user_instruction"
    std::optional<QString> aiResponse;      // "ai_response"
    friend bool operator==(const MemoryStepForContext&, const MemoryStepForContext&) = default;
};

struct MemoryContextData {
    std::optional<QString> goal;
    QList<MemoryStepForContext> recentSteps;

    // Exact keys; "recentSteps" must be a list of objects; "goal", "user_instruction" and
    // "ai_response" may be missing or null but not of another type. Nothing when that fails.
    static std::optional<MemoryContextData> fromJson(const QJsonObject& object);
    friend bool operator==(const MemoryContextData&, const MemoryContextData&) = default;
};

} // namespace mirelo
