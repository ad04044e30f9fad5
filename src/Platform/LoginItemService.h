#pragma once

// Registering the program to start at login. Threading: main thread.

#include "Support/PlatformError.h"

#include <optional>

namespace mirelo {

enum class LoginItemStatus {
    notRegistered,
    enabled,
    // The user switched the program's start at login off. That is their choice: it is not
    // a missing registration.
    disabledByUser,
};

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    // `enabled` exactly when the program is registered to start at login; `disabledByUser`
    // when the user has switched its registration off.
    virtual LoginItemStatus status() const = 0;
    // Registers the program; the error when that fails.
    virtual std::optional<PlatformError> registerLoginItem() = 0;
};

} // namespace mirelo
