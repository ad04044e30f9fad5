#pragma once

// GoogleSignInClient for a desktop program: the system browser opens Google's authorization
// page (PKCE with S256 and a random state), a LoopbackRedirectListener takes the redirect
// that carries this flow's state, and the code is exchanged at the token endpoint for the ID
// and access tokens.
// A flow closed by signOut() (while in the browser or while its code is exchanged) or by a
// second sign-in, or refused consent, ends with the identity service's cancelled error
// (17058); one left in the browser for kFlowTimeoutSeconds ends with timedOut.
// Threading: main thread. Destroying the client ends an open flow; its waiter ends with
// the cancelled error, or with CancellationError when the sign-in was exchanging its code.

#include "Clients/CredentialRequest.h"
#include "Platform/GoogleSignInClient.h"
#include "Support/TaskScope.h"

#include <QObject>
#include <QUrlQuery>
#include <functional>
#include <memory>

namespace mirelo {

class HttpClient;

class LoopbackGoogleSignInClient final : public QObject, public GoogleSignInClient {
    Q_OBJECT
public:
    static constexpr double kFlowTimeoutSeconds = 300;
    static constexpr double kTokenRequestTimeoutSeconds = 60;

    // Build settings; tests point them at loopback fakes.
    struct Endpoints {
        QString authorizationURL;
        QString tokenURL;
        // The desktop client's secret: not confidential, but never logged.
        QString clientSecret;
    };
    // Opens `url` in the user's browser; false when none could be started.
    using OpenBrowser = std::function<bool(const QUrl& url)>;

    LoopbackGoogleSignInClient(HttpClient& network, Endpoints endpoints, OpenBrowser openBrowser,
                               QObject* parent = nullptr);
    ~LoopbackGoogleSignInClient() override;

    void setConfiguration(const QString& clientID) override;
    void signOut() override;
    Task<std::optional<GoogleSignInResult>> signIn(QWindow* presentingWindow) override;
    bool handleURL(const QUrl& url) override;

    // The redirect address of the open flow (empty when none is open).
    QUrl redirectURI() const;

private:
    struct Flow;
    Task<std::optional<GoogleSignInResult>> signInThroughBrowser();
    // The steps of a sign-in, in order.
    std::shared_ptr<Flow> openFlow();
    QUrl authorizationURL(const Flow& flow) const;
    static QString codeFromRedirect(const QUrlQuery& answer);
    Task<CredentialResponse> exchangeCode(const QString& code, const Flow& flow);
    static GoogleSignInResult resultFromTokens(const CredentialResponse& response);
    void endOpenFlow();

    HttpClient& m_network;
    Endpoints m_endpoints;
    OpenBrowser m_openBrowser;
    QString m_clientID;
    std::shared_ptr<Flow> m_flow;
    TaskScope m_tasks;
};

} // namespace mirelo
