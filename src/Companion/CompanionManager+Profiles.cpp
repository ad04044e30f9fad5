// CompanionManager: the assistant profiles the panel offers.

#include "Clients/BackendProxy.h"
#include "Companion/CompanionManager.h"
#include "Support/Log.h"

#include <QPointer>

namespace mirelo {

Task<void> CompanionManager::fetchAssistantProfiles() {
    QPointer<CompanionManager> self(this);
    std::optional<QList<AssistantProfile>> profiles;
    try {
        auto fetching = m_dependencies.backendProxy->fetchAssistantProfiles(m_cachedFirebaseIDToken);
        profiles = co_await fetching;
    } catch (const CancellationError&) {
        co_return;
    } catch (...) {
        logLine(QStringLiteral("⚠️ Assistant profiles fetch error: ") +
                describeError(std::current_exception()));
        co_return;
    }
    if (!self || !profiles) {
        co_return;
    }
    setAvailableAssistantProfiles(*profiles);
    logLine(QStringLiteral("✅ Loaded %1 assistant profile(s)").arg(profiles->size()));
}

} // namespace mirelo
