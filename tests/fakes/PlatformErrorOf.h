#pragma once

// The PlatformError an exception_ptr holds, if it holds one.

#include "Support/PlatformError.h"

#include <exception>
#include <optional>

namespace mirelo::testing {

inline std::optional<PlatformError> platformErrorOf(const std::exception_ptr& error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const PlatformError& platformError) {
        return platformError;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace mirelo::testing
