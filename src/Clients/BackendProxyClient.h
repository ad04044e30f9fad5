#pragma once

// The backend proxy's own paths over HTTP: URLs, JSON bodies and what each status means (see
// BackendProxy). Requests use the default cache policy and the 60 s bound of
// sendBackendRequest(); the memory paths carry no authorization.
// Main thread. The network outlives the client; a call in flight when the client is
// destroyed touches nothing of it afterwards.

#include "Clients/BackendProxy.h"


namespace mirelo {

class HttpClient;

class BackendProxyClient final : public BackendProxy {
public:
    // `baseURL` is the proxy's, without a trailing slash.
    BackendProxyClient(HttpClient& network, QString baseURL);

    Task<QString> validateFirebaseIDToken(QString idToken) override;
    Task<std::optional<QList<AssistantProfile>>>
    fetchAssistantProfiles(std::optional<QString> idToken) override;
    Task<QString> createMemorySession(QString databaseUserId, QString goal) override;
    Task<MemoryContextData> fetchMemoryContext(QString sessionId, QString userInput) override;
    Task<void> storeMemoryStep(QString sessionId, QString userInstruction, QString speech,
                               std::optional<MemoryStepPoint> point) override;

private:
    HttpClient& m_network;
    QString m_baseURL;
};

} // namespace mirelo
