/*
 * Gives callers one AnalyticsClient through shared(). That is the client installed with
 * setShared() while one is set, otherwise a built-in client whose setup and capture do nothing, so
 * capture works before anything is installed.
 */
#include "Platform/AnalyticsClient.h"

namespace mirelo {

namespace {

class DroppingAnalyticsClient final : public AnalyticsClient {
public:
    void setup(const AnalyticsConfiguration&) override {}
    void capture(const QString&, const AnalyticsProperties&) override {}
};

AnalyticsClient* g_installedClient = nullptr;

} // namespace

AnalyticsClient& AnalyticsClient::shared() {
    static DroppingAnalyticsClient dropping;
    return g_installedClient != nullptr ? *g_installedClient : dropping;
}

void AnalyticsClient::setShared(AnalyticsClient* client) {
    g_installedClient = client;
}

} // namespace mirelo
