/*
 * Fakes the identity client with public fields a test sets directly: currentUser() returns `user`,
 * and idToken() counts each call and yields `token`, or a PlatformError when it is empty.
 * Listeners are stored under ascending handles, and only signIn() and signOut() call them.
 */
#pragma once

// The identity service's client with a settable user and ID token. A missing token makes
// idToken() fail. Listeners are kept and called by signIn()/signOut(). Main thread.

#include "Platform/IdentityClient.h"
#include "Support/PlatformError.h"

#include <QMap>

namespace mirelo::fakes {

class FakeIdentityClient final : public IdentityClient {
public:
    void configure() override {}
    std::optional<IdentityUser> currentUser() const override { return user; }
    ListenerHandle addAuthStateListener(AuthStateListener listener) override {
        // Handles start at 1 and are never reused, so removing one listener never affects another.
        m_listeners.insert(++m_lastHandle, std::move(listener));
        return m_lastHandle;
    }
    void removeAuthStateListener(ListenerHandle handle) override { m_listeners.remove(handle); }
    Task<QString> idToken() override {
        // Counted before the check, so failed requests are counted too.
        ++idTokenRequests;
        if (!token) {
            throw PlatformError(QStringLiteral("MireloFirebaseAuth"), 17020,
                                QStringLiteral("Network error (such as timeout, interrupted connection or "
                                               "unreachable host) has occurred."));
        }
        co_return *token;
    }

    void signIn(const IdentityUser& signedIn) {
        user = signedIn;
        notify();
    }
    void signOut() {
        user.reset();
        notify();
    }

    std::optional<IdentityUser> user;
    std::optional<QString> token = QStringLiteral("fake-id-token");
    int idTokenRequests = 0;

private:
    void notify() {
        // Iterates over a copy, so a listener may add or remove listeners while being notified.
        const auto listeners = m_listeners;
        for (const auto& listener : listeners) {
            listener(user);
        }
    }

    QMap<ListenerHandle, AuthStateListener> m_listeners;
    ListenerHandle m_lastHandle = 0;
};

} // namespace mirelo::fakes
