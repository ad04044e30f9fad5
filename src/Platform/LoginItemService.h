#pragma once

// Registering the program to start at login. Threading: main thread.

#include "Support/PlatformError.h"

#include <optional>

namespace mirelo {

enum class LoginItemStatus { notRegistered, enabled };

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    // `enabled` exactly when the program is registered to start at login.
    virtual LoginItemStatus status() const = 0;
    // Registers the program; the error when that fails.
    virtual std::optional<PlatformError> registerLoginItem() = 0;
};

} // namespace mirelo
