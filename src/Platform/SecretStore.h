#pragma once

// The desktop keyring: a few secrets kept under names of our own. It is the only place a
// secret of the program is ever stored, and a failure never makes the caller store it
// elsewhere. A read tells two answers apart: "nothing is stored under that name", which
// only an open keyring can say, and "the keyring could not be asked" (none running, no
// session bus, locked, or another failure), which fails with a PlatformError.
// An operation may wait for the user (the keyring's unlock or creation prompt): it waits for
// as long as the user takes.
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

    // The secret stored under `name`; nothing when the open keyring has none. Fails when the
    // keyring cannot say (missing, locked, unreadable): the secret may still be there.
    virtual Task<std::optional<QString>> read(QString name) = 0;
    virtual Task<void> write(QString name, QString secret) = 0;
    // Succeeds when nothing is stored under `name` (any more).
    virtual Task<void> remove(QString name) = 0;
    // Finishes once the keyring is open: at once when it is, else when it has been unlocked
    // or has come (a keyring started late at login), so that what it could not answer may be
    // asked again. Waits as long as it takes; never fails.
    virtual Task<void> waitUntilOpen() = 0;
};

} // namespace mirelo
