/*
 * Turns a captured exception back into something readable. Rethrowing it inside try lets the catch
 * clauses pick a PlatformError's description or fields, any other std::exception's what(), or a
 * fixed text; a null pointer gives an empty result.
 */
#include "Support/PlatformError.h"

namespace mirelo {

QString describeError(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& platformError) {
        return platformError.localizedDescription();
    } catch (const std::exception& other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

std::optional<PlatformError> platformErrorOf(const std::exception_ptr& error) {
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

} // namespace mirelo
