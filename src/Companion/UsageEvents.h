#pragma once

// The usage events the program sends, and the helpers that build the ones with computed
// properties. Everything is fire-and-forget through the analytics client given.
// Threading: main thread.

#include "Platform/AnalyticsClient.h"
#include "Support/Graphemes.h"

#include <QString>
#include <optional>

namespace mirelo {

class Bundle;

namespace UsageEvent {
inline const QString appOpened = QStringLiteral("app_opened");
inline const QString permissionGranted = QStringLiteral("permission_granted");
inline const QString allPermissionsGranted = QStringLiteral("all_permissions_granted");
inline const QString onboardingStarted = QStringLiteral("onboarding_started");
inline const QString pushToTalkStarted = QStringLiteral("push_to_talk_started");
inline const QString pushToTalkReleased = QStringLiteral("push_to_talk_released");
inline const QString userMessageSent = QStringLiteral("user_message_sent");
inline const QString aiResponseReceived = QStringLiteral("ai_response_received");
inline const QString elementPointed = QStringLiteral("element_pointed");
inline const QString responseError = QStringLiteral("response_error");
inline const QString ttsError = QStringLiteral("tts_error");
} // namespace UsageEvent

// The version from the bundle's Info.plist ("CFBundleShortVersionString"), else "unknown".
QString appVersionString(const Bundle& bundle);

void trackAppOpened(AnalyticsClient& analytics, const Bundle& bundle);
void trackUserMessageSent(AnalyticsClient& analytics, const QString& transcript);
void trackAIResponseReceived(AnalyticsClient& analytics, const QString& response);
void trackElementPointed(AnalyticsClient& analytics, const std::optional<QString>& elementLabel);

} // namespace mirelo
