#include "Companion/UsageEvents.h"

#include "Support/Bundle.h"

namespace mirelo {

QString appVersionString() {
    const auto version = Bundle::main().infoDictionary().value(QStringLiteral("CFBundleShortVersionString"));
    return version.typeId() == QMetaType::QString ? version.toString() : QStringLiteral("unknown");
}

void trackAppOpened() {
    AnalyticsClient::shared().capture(UsageEvent::appOpened,
                                      {{QStringLiteral("app_version"), appVersionString()}});
}

void trackUserMessageSent(const QString& transcript) {
    AnalyticsClient::shared().capture(UsageEvent::userMessageSent,
                                      {{QStringLiteral("transcript"), transcript},
                                       {QStringLiteral("character_count"), graphemeCount(transcript)}});
}

void trackAIResponseReceived(const QString& response) {
    AnalyticsClient::shared().capture(UsageEvent::aiResponseReceived,
                                      {{QStringLiteral("response"), response},
                                       {QStringLiteral("character_count"), graphemeCount(response)}});
}

void trackElementPointed(const std::optional<QString>& elementLabel) {
    AnalyticsClient::shared().capture(
        UsageEvent::elementPointed,
        {{QStringLiteral("element_label"), elementLabel.value_or(QStringLiteral("unknown"))}});
}

} // namespace mirelo
