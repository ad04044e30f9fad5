#pragma once

// SecretStore in memory: answers at once (a read after `readDelaySeconds` of the current
// clock, when set), or fails every operation while `unavailable` (a keyring that is missing
// or locked).

#include "Platform/SecretStore.h"
#include "Support/Clock.h"

#include <QMap>

namespace mirelo::testing {

class FakeSecretStore final : public SecretStore {
public:
    Task<std::optional<QString>> read(QString name) override {
        check();
        if (readDelaySeconds > 0) {
            co_await sleepFor(readDelaySeconds);
        }
        if (!secrets.contains(name)) {
            co_return std::nullopt;
        }
        co_return secrets.value(name);
    }
    Task<void> write(QString name, QString secret) override {
        check();
        secrets.insert(name, secret);
        co_return;
    }
    Task<void> remove(QString name) override {
        check();
        secrets.remove(name);
        co_return;
    }

    QMap<QString, QString> secrets;
    bool unavailable = false;
    double readDelaySeconds = 0;

private:
    void check() const {
        if (unavailable) {
            throw PlatformError(QStringLiteral("MireloKeyring"), 5,
                                QStringLiteral("No keyring is available."));
        }
    }
};

} // namespace mirelo::testing
