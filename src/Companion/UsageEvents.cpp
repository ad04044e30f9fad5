/*
 * Builds the property maps for usage events whose values are computed, and hands each map to the
 * analytics client's capture. Free text goes through boundedText before it is sent, while the
 * character counts are grapheme counts of the full, unbounded input.
 */
#include "Companion/UsageEvents.h"

#include "Support/BoundedText.h"
#include "Support/Bundle.h"

namespace mirelo {

// Only a string value is used; a missing key or a value of another type gives "unknown".
QString appVersionString(const Bundle& bundle) {
    const auto version = bundle.infoDictionary().value(QStringLiteral("CFBundleShortVersionString"));
    return version.typeId() == QMetaType::QString ? version.toString() : QStringLiteral("unknown");
}

void trackAppOpened(AnalyticsClient& analytics, const Bundle& bundle) {
    analytics.capture(UsageEvent::appOpened, {{QStringLiteral("app_version"), appVersionString(bundle)}});
}

void trackUserMessageSent(AnalyticsClient& analytics, const QString& transcript) {
    analytics.capture(UsageEvent::userMessageSent,
                      {{QStringLiteral("transcript"), boundedText(transcript)},
                       {QStringLiteral("character_count"), graphemeCount(transcript)}});
}

void trackAIResponseReceived(AnalyticsClient& analytics, const QString& response) {
    analytics.capture(UsageEvent::aiResponseReceived,
                      {{QStringLiteral("response"), boundedText(response)},
                       {QStringLiteral("character_count"), graphemeCount(response)}});
}

// An absent label is sent as "unknown", and that text also goes through boundedText.
void trackElementPointed(AnalyticsClient& analytics, const std::optional<QString>& elementLabel) {
    analytics.capture(UsageEvent::elementPointed,
                      {{QStringLiteral("element_label"), boundedText(elementLabel.value_or(QStringLiteral("unknown")))}});
}

} // namespace mirelo
