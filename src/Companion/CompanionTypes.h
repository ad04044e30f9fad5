#pragma once

// The small shared types the core owns.

#include "Clients/AssistantProfile.h"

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

// One question and the reply text without its pointing tag.
struct ConversationExchange {
    QString userTranscript;
    QString assistantResponse;
    friend bool operator==(const ConversationExchange&, const ConversationExchange&) = default;
};

} // namespace mirelo
