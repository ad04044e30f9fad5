#pragma once

// The core's user-defaults keys and the names its parts share.

#include <QString>

namespace mirelo {

// User-defaults keys of the core.
namespace DefaultsKey {
inline const QString selectedClaudeModel = QStringLiteral("selectedClaudeModel");
inline const QString selectedAssistantProfileId = QStringLiteral("selectedAssistantProfileId");
inline const QString promptInputMode = QStringLiteral("promptInputMode");
inline const QString isBrisolCursorEnabled = QStringLiteral("isBrisolCursorEnabled");
inline const QString hasCompletedOnboarding = QStringLiteral("hasCompletedOnboarding");
inline const QString hasScreenContentPermission = QStringLiteral("hasScreenContentPermission");
inline const QString hasPreviouslyConfirmedScreenRecordingPermission =
    QStringLiteral("com.orveldovan.hasPreviouslyConfirmedScreenRecordingPermission");
} // namespace DefaultsKey

inline const QString kDefaultClaudeModel = QStringLiteral("claude-sonnet-4-6");
inline const QString kDismissPanelNotification = QStringLiteral("brisolDismissPanel");

} // namespace mirelo
