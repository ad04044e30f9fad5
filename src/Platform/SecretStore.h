#pragma once

// The desktop keyring: a few secrets kept under names of our own. It is the only place a
// secret of the program is ever stored. A keyring that is missing, locked or unreadable
// fails the operation with a PlatformError; the caller treats that as "nothing stored"
// and never falls back to storing the secret elsewhere.
// Threading: main thread; an operation waited on by a cancelled task ends with
// CancellationError and its result is dropped.

#include "Support/PlatformError.h"
#include "Support/Task.h"

#include <QString>
#include <optional>

namespace mirelo {

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The secret stored under `name`; nothing when there is none. Fails when the keyring
    // cannot be read.
    virtual Task<std::optional<QString>> read(QString name) = 0;
    virtual Task<void> write(QString name, QString secret) = 0;
    // Succeeds when nothing is stored under `name` (any more).
    virtual Task<void> remove(QString name) = 0;
};

} // namespace mirelo
