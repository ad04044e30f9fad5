#include "Clients/AssistantProfile.h"

#include <QJsonValue>

namespace mirelo {

namespace {

// A missing or null member gives none and leaves *ok alone. Any other non-string also clears *ok,
// which is never set back, so one bad optional member fails the whole record.
std::optional<QString> optionalString(const QJsonObject& object, const QString& key, bool* ok) {
    const auto value = object.value(key);
    if (value.isUndefined() || value.isNull()) {
        return std::nullopt;
    }
    if (!value.isString()) {
        *ok = false;
        return std::nullopt;
    }
    return value.toString();
}

} // namespace

std::optional<AssistantProfile> AssistantProfile::fromJson(const QJsonObject& object) {
    const auto id = object.value(QStringLiteral("id"));
    const auto title = object.value(QStringLiteral("title"));
    const auto systemPrompt = object.value(QStringLiteral("system_prompt"));
    // A non-string id, title or system prompt, null included, fails at once.
    if (!id.isString() || !title.isString() || !systemPrompt.isString()) {
        return std::nullopt;
    }
    bool ok = true;
    AssistantProfile profile;
    profile.id = id.toString();
    profile.title = title.toString();
    // Both optional members are read before ok is checked, so a number in "description" fails the
    // record even when "category" is fine.
    profile.description = optionalString(object, QStringLiteral("description"), &ok);
    profile.category = optionalString(object, QStringLiteral("category"), &ok);
    profile.systemPrompt = systemPrompt.toString();
    if (!ok) {
        return std::nullopt;
    }
    return profile;
}

} // namespace mirelo
