#pragma once

// The hosted identity service's client as the core uses it: configuration, the signed-in
// user and the auth-state listener. Threading: main thread; listeners are called on it.

#include "Support/Task.h"

#include <QString>
#include <functional>
#include <optional>

namespace mirelo {

struct IdentityUser {
    QString uid;
    std::optional<QString> displayName;
    std::optional<QString> email;
};

class IdentityClient {
public:
    using AuthStateListener = std::function<void(const std::optional<IdentityUser>&)>;
    using ListenerHandle = int;

    virtual ~IdentityClient() = default;

    // Reads the service configuration among the program's resources. Called once, first.
    virtual void configure() = 0;
    virtual std::optional<IdentityUser> currentUser() const = 0;
    // `listener` runs on every change of the signed-in user (and not after removal).
    virtual ListenerHandle addAuthStateListener(AuthStateListener listener) = 0;
    virtual void removeAuthStateListener(ListenerHandle handle) = 0;
    // A fresh ID token of the signed-in user; may fail.
    virtual Task<QString> idToken() = 0;
};

} // namespace mirelo
