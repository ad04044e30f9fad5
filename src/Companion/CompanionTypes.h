#pragma once

// The small shared types the core owns.

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

namespace mirelo {
Q_NAMESPACE

// The companion's state, shown by the overlay and the panel.
enum class CompanionVoiceState { idle, listening, processing, responding };
Q_ENUM_NS(CompanionVoiceState)

// How questions are asked. The raw value is the stored form.
enum class PromptInputMode { speaking, text };
Q_ENUM_NS(PromptInputMode)

inline QString rawValue(PromptInputMode mode) {
    return mode == PromptInputMode::text ? QStringLiteral("text") : QStringLiteral("speaking");
}

// A persona fetched from the backend proxy.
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

// One question and the reply text without its pointing tag.
struct ConversationExchange {
    QString userTranscript;
    QString assistantResponse;
    friend bool operator==(const ConversationExchange&, const ConversationExchange&) = default;
};

} // namespace mirelo
