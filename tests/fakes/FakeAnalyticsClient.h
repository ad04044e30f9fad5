/*
 * Records each captured usage event in order, for code that reaches analytics through the shared
 * client rather than an injected one. Construction installs it as the shared client and
 * destruction clears the shared slot, so copying is deleted to keep one instance behind each
 * registration.
 */
#pragma once

// Records every usage event; installed as the shared client while it lives. Main thread.

#include "Platform/AnalyticsClient.h"

#include <QList>
#include <QStringList>

namespace mirelo::fakes {

class FakeAnalyticsClient final : public AnalyticsClient {
public:
    struct Event {
        QString name;
        AnalyticsProperties properties;
    };

    FakeAnalyticsClient() { AnalyticsClient::setShared(this); }
    // Clears the shared slot even if another client was installed after this one.
    ~FakeAnalyticsClient() override { AnalyticsClient::setShared(nullptr); }
    FakeAnalyticsClient(const FakeAnalyticsClient&) = delete;
    FakeAnalyticsClient& operator=(const FakeAnalyticsClient&) = delete;

    // Configuration is ignored; only captured events are kept.
    void setup(const AnalyticsConfiguration&) override {}
    void capture(const QString& event, const AnalyticsProperties& properties) override {
        events.append({event, properties});
    }

    QStringList names() const {
        QStringList result;
        for (const auto& event : events) {
            result.append(event.name);
        }
        return result;
    }
    QList<Event> named(const QString& name) const {
        QList<Event> result;
        for (const auto& event : events) {
            if (event.name == name) {
                result.append(event);
            }
        }
        return result;
    }

    QList<Event> events;
};

} // namespace mirelo::fakes
