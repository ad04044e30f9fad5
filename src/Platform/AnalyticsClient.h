#pragma once

// The product-analytics client: configured once with the project key and the ingestion
// host, then fire-and-forget event capture. capture() returns at once and never fails
// from the caller's point of view. The application makes one and hands it to whoever
// captures events. Threading: main thread.

#include <QMap>
#include <QString>
#include <QVariant>

namespace mirelo {

// Property values are strings or integers (QString or qint64 in the QVariant).
using AnalyticsProperties = QMap<QString, QVariant>;

struct AnalyticsConfiguration {
    QString projectKey;
    QString host;
};

class AnalyticsClient {
public:
    virtual ~AnalyticsClient() = default;

    virtual void setup(const AnalyticsConfiguration& configuration) = 0;
    virtual void capture(const QString& event, const AnalyticsProperties& properties = {}) = 0;
};

} // namespace mirelo
