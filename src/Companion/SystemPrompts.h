#pragma once

// The two fixed system prompts (spoken replies, typed questions) and the system text of a
// turn. The texts are sent exactly as written here, misspellings included.
// Threading: any.

#include "Companion/CompanionTypes.h"

#include <QString>
#include <optional>

namespace mirelo::SystemPrompts {

// For questions asked by push-to-talk, whose replies are spoken.
const QString& voicePrompt();
// For questions typed in text mode, whose replies are shown in a bubble.
const QString& typedQuestionPrompt();

// The typed-question prompt in text mode, the voice prompt otherwise; with a profile, its
// own prompt and two line feeds come first.
QString systemPrompt(bool isTextMode, const std::optional<AssistantProfile>& profile);

} // namespace mirelo::SystemPrompts
