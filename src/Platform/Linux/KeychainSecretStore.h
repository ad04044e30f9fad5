#pragma once

// SecretStore in the desktop keyring through QtKeychain (Secret Service over D-Bus, e.g.
// gnome-keyring). QtKeychain reads a locked keyring, or one the bus has just started with
// nothing unlocked, as "entry not found"; so a read that finds nothing is believed only when
// the Secret Service itself then says that its default collection is there and unlocked, and
// fails otherwise. A job is not bounded here: it may wait for the keyring's unlock or
// creation prompt, which waits for the user, and the Secret Service's own calls are bounded
// by D-Bus. The questions about the collection never prompt and are bounded by
// kKeyringTimeoutSeconds on the clock seam. waitUntilOpen() follows the Secret Service on the
// session bus: its coming, and its collections' changes (an unlock among them).
// Threading: main thread. A job outlives the store if it must; it finishes on its own and
// its waiter then goes on without touching the store.

#include "Platform/SecretStore.h"

namespace mirelo {

class KeychainSecretStore final : public SecretStore {
public:
    static constexpr double kKeyringTimeoutSeconds = 10;

    // `service` groups the program's entries in the keyring (the bundle identifier).
    explicit KeychainSecretStore(QString service);
    ~KeychainSecretStore() override;

    Task<std::optional<QString>> read(QString name) override;
    Task<void> write(QString name, QString secret) override;
    Task<void> remove(QString name) override;
    Task<void> waitUntilOpen() override;

private:
    QString m_service;
};

} // namespace mirelo
