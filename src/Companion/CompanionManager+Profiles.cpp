// CompanionManager: the assistant profiles the panel offers.

#include "Companion/BackendBodies.h"
#include "Companion/CompanionManager.h"
#include "Support/BackendRequest.h"
#include "Support/Log.h"

#include <QNetworkAccessManager>
#include <QPointer>

namespace mirelo {

Task<void> CompanionManager::fetchAssistantProfiles() {
    const auto url = backendURL(m_dependencies.backendBaseURL, QStringLiteral("/assistant-profiles"));
    if (!url) {
        co_return;
    }
    QNetworkRequest request(*url);
    if (m_cachedFirebaseIDToken) {
        request.setRawHeader("Authorization", "Bearer " + m_cachedFirebaseIDToken->toUtf8());
    }
    QPointer<CompanionManager> self(this);
    const auto errorPrefix = QStringLiteral("⚠️ Assistant profiles fetch error: ");
    BackendResponse response;
    try {
        QByteArray verb("GET");
        response = co_await sendBackendRequest(network(), request, std::move(verb));
    } catch (const CancellationError&) {
        co_return;
    } catch (...) {
        logLine(errorPrefix + describeError(std::current_exception()));
        co_return;
    }
    if (!self || !response.isHTTP || response.status != 200) {
        co_return;
    }
    QList<AssistantProfile> profiles;
    try {
        profiles = decodeAssistantProfiles(response.body);
    } catch (const PlatformError& error) {
        logLine(errorPrefix + error.localizedDescription());
        co_return;
    }
    setAvailableAssistantProfiles(profiles);
    logLine(QStringLiteral("✅ Loaded %1 assistant profile(s)").arg(profiles.size()));
}

} // namespace mirelo
