/*
 * Parses the backend proxy's memory-context JSON into MemoryContextData on an all-or-nothing
 * basis. fromJson requires a recentSteps array of objects. It reads goal and each step's two
 * strings through readOptionalString and returns nothing at the first value of a wrong type.
 */
#include "Clients/MemoryContextData.h"

#include <QJsonArray>

namespace mirelo {

namespace {

// Missing and null both read as absent; any other type is a failure.
bool readOptionalString(const QJsonObject& object, QLatin1String key, std::optional<QString>* out) {
    const auto value = object.value(key);
    if (value.isUndefined() || value.isNull()) {
        out->reset();
        return true;
    }
    if (!value.isString()) {
        return false;
    }
    *out = value.toString();
    return true;
}

} // namespace

std::optional<MemoryContextData> MemoryContextData::fromJson(const QJsonObject& object) {
    MemoryContextData context;
    const auto steps = object.value(QLatin1String("recentSteps"));
    // Goal is checked before any step is read. For example, {"recentSteps": [], "goal": 3} gives
    // nothing, while {"recentSteps": []} gives an empty context with no goal.
    if (!steps.isArray() || !readOptionalString(object, QLatin1String("goal"), &context.goal)) {
        return std::nullopt;
    }
    for (const auto& entry : steps.toArray()) {
        MemoryStepForContext step;
        if (!entry.isObject() ||
            !readOptionalString(entry.toObject(), QLatin1String("user_instruction"), &step.userInstruction) ||
            !readOptionalString(entry.toObject(), QLatin1String("ai_response"), &step.aiResponse)) {
            return std::nullopt;
        }
        // Steps keep the array's order, and a step with both halves missing is still kept.
        context.recentSteps.append(step);
    }
    return context;
}

} // namespace mirelo
