#pragma once

// A persona fetched from the backend proxy. Plain value; any thread.

#include <QJsonObject>
#include <QString>
#include <optional>

namespace mirelo {

struct AssistantProfile {
    QString id;
    QString title;
    std::optional<QString> description;
    std::optional<QString> category;
    QString systemPrompt;

    // Exact keys; "description" and "category" may be missing or null; a missing or
    // mistyped "id", "title" or "system_prompt" fails.
    static std::optional<AssistantProfile> fromJson(const QJsonObject& object);
    friend bool operator==(const AssistantProfile&, const AssistantProfile&) = default;
};

} // namespace mirelo
