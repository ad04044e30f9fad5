#pragma once

// SecretStore in memory: answers at once (a read after `readDelaySeconds` of the current
// clock, when set), or fails every operation while `unavailable` (a keyring that is missing
// or locked) until open() is called.

#include "Platform/SecretStore.h"
#include "Support/Clock.h"

#include <QList>
#include <QMap>
#include <utility>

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

    Task<void> waitUntilOpen() override {
        if (unavailable) {
            auto start = [this](Resolver<void> resolver) {
                m_waitingForOpen.append(resolver);
            };
            auto opened = awaitCallback<void>(std::move(start));
            co_await opened;
        }
    }
    // The keyring opens (is unlocked, or comes): whoever waits for that goes on.
    void open() {
        unavailable = false;
        const auto waiting = std::exchange(m_waitingForOpen, {});
        for (const auto& resolver : waiting) {
            resolver.resolve();
        }
    }

    QMap<QString, QString> secrets;
    bool unavailable = false;
    double readDelaySeconds = 0;

private:
    QList<Resolver<void>> m_waitingForOpen;

    void check() const {
        if (unavailable) {
            throw PlatformError(QStringLiteral("MireloKeyring"), 5,
                                QStringLiteral("No keyring is available."));
        }
    }
};

} // namespace mirelo::testing
