#include "Platform/Linux/KeychainSecretStore.h"

#include "Support/Clock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QPointer>
#include <qt6keychain/keychain.h>
#include <utility>

namespace mirelo {

namespace {

const QString kErrorDomain = QStringLiteral("MireloKeyring");

// Runs `job` to its end, for as long as that takes: it may wait for the user at the
// keyring's prompt. The job deletes itself once finished (QtKeychain holds it shared while it
// runs, so nobody else may).
Task<void> runJob(QKeychain::Job* rawJob) {
    QPointer<QKeychain::Job> job(rawJob);
    auto start = [job](Resolver<void> resolver) {
        QObject::connect(job, &QKeychain::Job::finished, job,
                         [resolver](QKeychain::Job*) { resolver.resolve(); });
        QObject::connect(job, &QObject::destroyed, [resolver] { resolver.resolve(); });
        job->start();
    };
    auto finished = awaitCallback<void>(std::move(start));
    co_await finished;
    if (!job) {
        throw PlatformError(kErrorDomain, -1, QStringLiteral("The keyring request was abandoned."));
    }
}

PlatformError jobError(const QKeychain::Job& job) {
    return PlatformError(kErrorDomain, static_cast<int>(job.error()), job.errorString());
}

// Why an empty read cannot be believed: the keyring could not be asked, or it is not open.
constexpr int kKeyringUnreachable = -2;
constexpr int kKeyringNotOpen = -3;

const QString kSecretServiceName = QStringLiteral("org.freedesktop.secrets");
const QString kSecretServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kSecretServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");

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
    auto readAlias = QDBusMessage::createMethodCall(kSecretServiceName, kSecretServicePath,
                                                    kSecretServiceInterface, QStringLiteral("ReadAlias"));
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

// Counts what may open the keyring: a Secret Service coming on the session bus, and a change
// of its collections (an unlock, a new one). Lives for one wait.
class KeyringChanges final : public QObject {
    Q_OBJECT
public:
    KeyringChanges() {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            return; // nothing can come: the wait lasts as long as its waiter
        }
        m_watcher =
            new QDBusServiceWatcher(kSecretServiceName, bus, QDBusServiceWatcher::WatchForRegistration, this);
        connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, &KeyringChanges::noteChange);
        for (const auto* signal : {"CollectionChanged", "CollectionCreated"}) {
            bus.connect(kSecretServiceName, kSecretServicePath, kSecretServiceInterface,
                        QString::fromLatin1(signal), this, SLOT(noteCollectionChange(QDBusObjectPath)));
        }
    }

    int count() const { return m_count; }
    // Resumes once more than `seen` changes have been counted.
    auto after(int seen) {
        auto start = [this, seen](Resolver<void> resolver) {
            if (m_count > seen) {
                resolver.resolve();
                return;
            }
            m_waiting = resolver;
        };
        auto cancel = [this] {
            m_waiting.reset();
        };
        return awaitCallback<void>(std::move(start), std::move(cancel));
    }

private slots:
    void noteCollectionChange(const QDBusObjectPath&) { noteChange(); }
    void noteChange() {
        ++m_count;
        if (auto waiting = std::exchange(m_waiting, std::nullopt)) {
            waiting->resolve();
        }
    }

private:
    QDBusServiceWatcher* m_watcher = nullptr;
    int m_count = 0;
    std::optional<Resolver<void>> m_waiting;
};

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

Task<void> KeychainSecretStore::waitUntilOpen() {
    // Listening before asking, so that a change between the answer and the wait is not missed.
    KeyringChanges changes;
    for (;;) {
        const int seen = changes.count();
        try {
            co_await requireOpenKeyring();
            co_return;
        } catch (...) {
            if (isCancellation(std::current_exception())) {
                throw;
            }
        }
        auto changed = changes.after(seen);
        co_await changed;
    }
}

} // namespace mirelo

#include "KeychainSecretStore.moc"
