// CompanionManager: the assistant profiles the panel offers.

#include "Clients/BackendProxy.h"
#include "Companion/CompanionManager.h"
#include "Support/Log.h"

#include <QPointer>

namespace mirelo {

Task<void> CompanionManager::fetchAssistantProfiles() {
    return ownTask(loadAssistantProfiles());
}

Task<void> CompanionManager::loadAssistantProfiles() {
    // Guards the tail: if the manager is destroyed while the fetch is pending, the result is
    // dropped rather than stored.
    QPointer<CompanionManager> self(this);
    auto* account = m_accountSession.get();
    // With no account session the request carries no token.
    auto fetching = m_dependencies.backendProxy->fetchAssistantProfiles(
        account != nullptr ? account->cachedFirebaseIDToken() : std::nullopt);
    if (account != nullptr) {
        // Fetched with the account's token: it ends with the account.
        fetching = account->bind(std::move(fetching));
    }
    std::optional<QList<AssistantProfile>> profiles;
    // Cancellation ends quietly; any other failure is logged. Either way the profiles already held
    // stay as they are.
    try {
        profiles = co_await fetching;
    } catch (const CancellationError&) {
        co_return;
    } catch (...) {
        logLine(QStringLiteral("⚠️ Assistant profiles fetch error: ") +
                describeError(std::current_exception()));
        co_return;
    }
    // A fetch that returns no list also keeps the old profiles.
    if (!self || !profiles) {
        co_return;
    }
    setAvailableAssistantProfiles(*profiles);
    logLine(QStringLiteral("✅ Loaded %1 assistant profile(s)").arg(profiles->size()));
}

} // namespace mirelo
