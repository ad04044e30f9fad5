#include "Platform/Linux/KeychainSecretStore.h"

#include "Support/Clock.h"

#include <QPointer>
#include <qt6keychain/keychain.h>

namespace mirelo {

namespace {

const QString kErrorDomain = QStringLiteral("MireloKeyring");

// Runs `job` to its end, or fails when the keyring does not answer in time. The job deletes
// itself once finished (QtKeychain holds it shared while it runs, so nobody else may).
Task<void> runJob(QKeychain::Job* rawJob) {
    QPointer<QKeychain::Job> job(rawJob);
    auto timer = std::make_shared<TimerHandle>();
    auto timedOut = std::make_shared<bool>(false);
    // Built before the co_await: a lambda written inside one is destroyed twice by GCC 12.
    auto finished = awaitCallback<void>(
        [job, timer, timedOut](Resolver<void> resolver) {
            QObject::connect(job, &QKeychain::Job::finished, job,
                             [resolver](QKeychain::Job*) { resolver.resolve(); });
            QObject::connect(job, &QObject::destroyed, [resolver] { resolver.resolve(); });
            *timer =
                Clock::current().schedule(KeychainSecretStore::kKeyringTimeoutSeconds, [resolver, timedOut] {
                    *timedOut = true;
                    resolver.resolve();
                });
            job->start();
        },
        [timer] { timer->cancel(); });
    co_await finished;
    timer->cancel();
    if (*timedOut || !job) {
        throw PlatformError(kErrorDomain, -1,
                            *timedOut ? QStringLiteral("The keyring did not answer in time.")
                                      : QStringLiteral("The keyring request was abandoned."));
    }
}

PlatformError jobError(const QKeychain::Job& job) {
    return PlatformError(kErrorDomain, static_cast<int>(job.error()), job.errorString());
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service)
    : m_service(std::move(service)) {}

KeychainSecretStore::~KeychainSecretStore() = default;

Task<std::optional<QString>> KeychainSecretStore::read(QString name) {
    QPointer<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(m_service));
    job->setKey(name);
    co_await runJob(job);
    if (job->error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        throw jobError(*job);
    }
    co_return job->textData();
}

Task<void> KeychainSecretStore::write(QString name, QString secret) {
    QPointer<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(m_service));
    job->setKey(name);
    job->setTextData(secret);
    co_await runJob(job);
    if (job->error() != QKeychain::NoError) {
        throw jobError(*job);
    }
}

Task<void> KeychainSecretStore::remove(QString name) {
    QPointer<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(m_service));
    job->setKey(name);
    co_await runJob(job);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        throw jobError(*job);
    }
}

} // namespace mirelo
