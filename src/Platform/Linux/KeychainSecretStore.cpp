#include "Platform/Linux/KeychainSecretStore.h"

#include "Support/Clock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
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

// Why an empty read cannot be believed: the keyring could not be asked, or it is not open.
constexpr int kKeyringUnreachable = -2;
constexpr int kKeyringNotOpen = -3;

const QString kSecretServiceName = QStringLiteral("org.freedesktop.secrets");

// The Secret Service's answer to `call`, or its error message. Never starts a service that
// is not running: these questions only judge the read's answer. (The read itself, through
// QtKeychain, may start the desktop's keyring as any program's first read does; the keyring
// then asks the user to unlock it, and until it is open a missing entry is not believed.)
Task<QDBusMessage> askSecretService(QDBusMessage call) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        throw PlatformError(kErrorDomain, kKeyringUnreachable,
                            QStringLiteral("There is no session bus: ") + bus.lastError().message());
    }
    call.setAutoStartService(false);
    auto watcher = std::make_shared<QPointer<QDBusPendingCallWatcher>>();
    auto timer = std::make_shared<TimerHandle>();
    auto stop = [watcher, timer] {
        timer->cancel();
        if (*watcher) {
            (*watcher)->deleteLater();
        }
    };
    auto answered = awaitCallback<QDBusMessage>(
        [bus, call, watcher, timer](Resolver<QDBusMessage> resolver) mutable {
            *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
            QObject::connect(*watcher, &QDBusPendingCallWatcher::finished, *watcher,
                             [resolver](QDBusPendingCallWatcher* done) {
                                 resolver.resolve(done->reply());
                                 done->deleteLater();
                             });
            *timer =
                Clock::current().schedule(KeychainSecretStore::kKeyringTimeoutSeconds, [resolver, watcher] {
                    if (*watcher) {
                        (*watcher)->deleteLater();
                    }
                    resolver.fail(PlatformError(kErrorDomain, -1,
                                                QStringLiteral("The keyring did not answer in time.")));
                });
        },
        stop);
    auto reply = co_await answered;
    stop();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        throw PlatformError(kErrorDomain, kKeyringUnreachable,
                            QStringLiteral("No Secret Service answered: ") +
                                (reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage()));
    }
    co_return reply;
}

// Succeeds when the keyring's default collection, where the entries are kept, exists and is
// unlocked: then, and only then, "no entry" is the keyring's own answer.
Task<void> requireOpenKeyring() {
    auto readAlias = QDBusMessage::createMethodCall(
        kSecretServiceName, QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("ReadAlias"));
    readAlias << QStringLiteral("default");
    const auto alias = co_await askSecretService(readAlias);
    const auto collection = alias.arguments().constFirst().value<QDBusObjectPath>().path();
    if (collection.isEmpty() || collection == QLatin1String("/")) {
        throw PlatformError(kErrorDomain, kKeyringNotOpen,
                            QStringLiteral("The keyring has no default collection."));
    }
    auto getLocked = QDBusMessage::createMethodCall(kSecretServiceName, collection,
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
    getLocked << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const auto locked = co_await askSecretService(getLocked);
    const auto value = locked.arguments().constFirst().value<QDBusVariant>().variant();
    if (value.typeId() != QMetaType::Bool || value.toBool()) {
        throw PlatformError(kErrorDomain, kKeyringNotOpen, QStringLiteral("The keyring is locked."));
    }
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
        co_await requireOpenKeyring();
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
