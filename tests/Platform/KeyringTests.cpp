// The refresh token in a real desktop keyring (gnome-keyring inside the test's D-Bus
// session), and the same program with no keyring at all (the suite runs a second time with
// a session bus that does not exist, MIRELO_EXPECT_NO_KEYRING=1; some of its cases run again
// in a child on a session bus of its own that has no open keyring).

#include "Clients/RestIdentityClient.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Support/HttpClient.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/ScopedUserDefaults.h"
#include "fakes/CompanionFixture.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeSecretStore.h"
#include "fakes/GoogleServiceInfoBundle.h"
#include "fakes/SecretLogScan.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDirIterator>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace mirelo;
using namespace mirelo::testing;
using mirelo::fakes::FakeBackend;
using mirelo::fakes::FakeIdentityService;
using mirelo::fakes::FakeResponse;

namespace {

bool expectsNoKeyring() {
    return qEnvironmentVariableIntValue("MIRELO_EXPECT_NO_KEYRING") == 1;
}

// Every file under the folders where a program keeps its settings and data.
QStringList filesHolding(const QString& secret) {
    QStringList found;
    const QStringList roots{QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation),
                            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)};
    for (const auto& root : roots) {
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const auto path = it.next();
            // The keyring's own file holds it encrypted, which is where it belongs.
            if (path.contains(QLatin1String("/keyrings/"))) {
                continue;
            }
            QFile file(path);
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(secret.toUtf8())) {
                found << path;
            }
        }
    }
    QFile settings(UserDefaults::standard().filePath());
    if (settings.open(QIODevice::ReadOnly) && settings.readAll().contains(secret.toUtf8())) {
        found << settings.fileName();
    }
    return found;
}

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kSecretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString kSecretService = QStringLiteral("org.freedesktop.Secret.Service");
const QDBusObjectPath kLoginCollection(QStringLiteral("/org/freedesktop/secrets/collection/login"));

// The error of a D-Bus reply, or nothing when it succeeded.
std::optional<QString> failureOf(const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage) {
        return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
    }
    return std::nullopt;
}

// Locks the session's login keyring through the Secret Service, as a screen lock does.
std::optional<QString> lockLoginKeyring() {
    auto call =
        QDBusMessage::createMethodCall(kSecrets, kSecretsPath, kSecretService, QStringLiteral("Lock"));
    call << QVariant::fromValue(QList<QDBusObjectPath>{kLoginCollection});
    return failureOf(QDBusConnection::sessionBus().call(call));
}

// Opens it again with its password, without the desktop's prompt (gnome-keyring's own
// interface for that, over a plain session).
std::optional<QString> unlockLoginKeyring() {
    QFile passwordFile(qEnvironmentVariable("MIRELO_TEST_KEYRING_PASSWORD_FILE"));
    if (!passwordFile.open(QIODevice::ReadOnly)) {
        return QStringLiteral("the keyring's password file cannot be read");
    }
    auto bus = QDBusConnection::sessionBus();
    auto open =
        QDBusMessage::createMethodCall(kSecrets, kSecretsPath, kSecretService, QStringLiteral("OpenSession"));
    open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
    const auto opened = bus.call(open);
    if (const auto failure = failureOf(opened)) {
        return failure;
    }
    QDBusArgument secret;
    secret.beginStructure();
    secret << opened.arguments().value(1).value<QDBusObjectPath>() << QByteArray() << passwordFile.readAll()
           << QStringLiteral("text/plain");
    secret.endStructure();
    auto unlock = QDBusMessage::createMethodCall(
        kSecrets, kSecretsPath, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
        QStringLiteral("UnlockWithMasterPassword"));
    unlock << QVariant::fromValue(kLoginCollection) << QVariant::fromValue(secret);
    return failureOf(bus.call(unlock));
}

const QString kForgottenLine =
    QStringLiteral("⚠️ Identity service: the remembered sign-in is not in the keyring; signed out");
const QString kUnreadLinePrefix = QStringLiteral("⚠️ Identity service: the keyring could not be read (");

// Runs this suite's `testFunction` in a child on a session bus of its own, which `busConfig`
// describes (the system's session bus when empty), with a fresh home and no display: a
// keyring the bus starts there finds nothing unlocked and shows no prompt. The child's
// output when it failed, else nothing.
std::optional<QString> failureInChildBus(const QString& testFunction, const QString& busConfig) {
    QTemporaryDir folder;
    QDir(folder.path()).mkpath(QStringLiteral("home"));
    QDir(folder.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(folder.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QStringList arguments;
    if (!busConfig.isEmpty()) {
        QFile config(folder.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly)) {
            return QStringLiteral("cannot write the bus configuration");
        }
        config.write(busConfig.arg(folder.path()).toUtf8());
        arguments << QStringLiteral("--config-file=") + config.fileName();
    }
    arguments << QStringLiteral("--") << QCoreApplication::applicationFilePath() << testFunction;
    auto environment = QProcessEnvironment::systemEnvironment();
    for (const auto& name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "MIRELO_TEST_KEYRING",
                             "MIRELO_TEST_KEYRING_PASSWORD_FILE", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        environment.remove(QString::fromLatin1(name));
    }
    environment.insert(QStringLiteral("HOME"), folder.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("MIRELO_EXPECT_NO_KEYRING"), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("dbus-run-session"), arguments);
    // A bound for a child stuck for good, far above what it takes.
    if (!child.waitForFinished(90000)) {
        child.kill();
        child.waitForFinished();
        return QStringLiteral("the child did not finish:\n") + QString::fromUtf8(child.readAll());
    }
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        return QString::fromUtf8(child.readAll());
    }
    return std::nullopt;
}

// A session bus on which no Secret Service is running and none can be started.
const QString kBusWithoutServices =
    QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                   "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                   "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");

// The desktop's keyring prompt ("Unlock Login Keyring") on the test display, when one shows.
bool keyringPromptIsShown() {
    QProcess search;
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                             QStringLiteral("--class"), QStringLiteral("gcr-prompter")});
    return search.waitForFinished() && search.exitCode() == 0 && !search.readAll().trimmed().isEmpty();
}

// Plays the user at the desktop's keyring prompt: whenever one shows on the test display,
// types the text in `typedFromFile` when given, then presses `key`, until destroyed.
class PromptUser {
public:
    explicit PromptUser(const QString& key, const QString& typedFromFile = {}) {
        const auto typing = typedFromFile.isEmpty()
                                ? QString()
                                : QStringLiteral("xdotool type --delay 5 \"$(cat \"$1\")\"; ");
        m_process.start(
            QStringLiteral("bash"),
            {QStringLiteral("-c"),
             QStringLiteral("while :; do w=$(xdotool search --onlyvisible --class gcr-prompter | head -1); "
                            "if [ -n \"$w\" ]; then xdotool windowfocus --sync \"$w\"; %1xdotool key %2; fi; "
                            "sleep 0.2; done")
                 .arg(typing, key),
             QStringLiteral("prompt-user"), typedFromFile});
        m_process.waitForStarted();
    }
    ~PromptUser() {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
};

// Locks the session's login keyring for the life of the object, and opens it again after.
struct LockedKeyring {
    LockedKeyring() { failure = lockLoginKeyring(); }
    ~LockedKeyring() {
        if (const auto unlocked = unlockLoginKeyring()) {
            qWarning("the login keyring stays locked: %s", qPrintable(*unlocked));
        }
    }
    std::optional<QString> failure;
};

} // namespace

class KeyringTests : public QObject {
    Q_OBJECT
    HttpClient m_network;

private:
    std::unique_ptr<FakeBackend> m_backend;
    std::unique_ptr<FakeIdentityService> m_service;
    std::unique_ptr<SecretLogScan> m_logScan;
    std::unique_ptr<GoogleServiceInfoBundle> m_serviceInfo;
    QString m_service_name;

    std::unique_ptr<RestIdentityClient> makeIdentity(SecretStore& keyring) {
        return std::make_unique<RestIdentityClient>(
            m_network, keyring, *RestIdentityClient::emulatorEndpoints(m_service->emulatorHost()),
            m_serviceInfo->bundle());
    }

    std::unique_ptr<CompanionManager> makeManager(CompanionFixture& fixture, IdentityClient& identity) {
        auto dependencies = fixture.dependencies(m_backend->baseURL());
        dependencies.identityClient = &identity;
        return std::make_unique<CompanionManager>(std::move(dependencies));
    }

    // Signs Ada in on a client of its own, so that the keyring holds her sign-in.
    void keepAdasSignIn() {
        m_service->addAccount(QStringLiteral("ada@example.com"), QStringLiteral("correct horse"));
        KeychainSecretStore keyring(m_service_name);
        auto identity = makeIdentity(keyring);
        const auto configured = identity->configure();
        QTRY_VERIFY(configured.isFinished());
        const auto signIn =
            identity->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("correct horse"));
        QTRY_VERIFY(signIn.isFinished());
        QVERIFY(!signIn.error());
        QTRY_VERIFY(UserDefaults::standard().string(RestIdentityClient::kUserIdKey));
    }

private slots:
    void initTestCase() {
        if (!expectsNoKeyring() && qEnvironmentVariableIntValue("MIRELO_TEST_KEYRING") != 1) {
            QSKIP("needs the test session's keyring (scripts/test)");
        }
    }

    void init() {
        m_logScan = std::make_unique<SecretLogScan>();
        m_backend = std::make_unique<FakeBackend>();
        QVERIFY(m_backend->listen());
        m_service = std::make_unique<FakeIdentityService>(*m_backend);
        m_backend->route("POST", QStringLiteral("/auth/validate"),
                         FakeResponse::json(200, {{"user", QJsonObject{{"id", "db-1"}}}}));
        m_backend->route("GET", QStringLiteral("/assistant-profiles"),
                         FakeResponse::json(200, {{"profiles", QJsonArray{}}}));
        m_serviceInfo = std::make_unique<GoogleServiceInfoBundle>(
            QMap<QString, QString>{{QStringLiteral("API_KEY"), QStringLiteral("fake-api-key")}});
        // Each run has entries of its own, so parallel runs share the keyring safely.
        m_service_name =
            QStringLiteral("com.orveldovan.mirelo.tests.") + QUuid::createUuid().toString(QUuid::Id128);
    }

    void cleanup() {
        m_logScan->addSecrets(m_service->secretsSeen() + QStringList{QStringLiteral("fake-api-key")});
        const auto leaks = m_logScan->linesWithSecrets();
        m_logScan.reset();
        QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
        m_serviceInfo.reset();
        m_service.reset();
        m_backend.reset();
    }

    void theKeyringKeepsReplacesAndForgetsASecret() {
        if (expectsNoKeyring()) {
            QSKIP("no keyring in this run");
        }
        KeychainSecretStore store(m_service_name);
        auto run = [](Task<void> task) {
            QTRY_VERIFY(task.isFinished());
            QVERIFY2(!task.error(), qPrintable(describeError(task.error())));
        };
        std::optional<QString> read = QStringLiteral("unset");
        auto readInto = [](SecretStore& store, std::optional<QString>* out) -> Task<void> {
            const auto name = QStringLiteral("name");
            *out = co_await store.read(name);
        };
        run(readInto(store, &read));
        QCOMPARE(read, std::nullopt);
        run(store.write(QStringLiteral("name"), QStringLiteral("first")));
        run(store.write(QStringLiteral("name"), QStringLiteral("second")));
        run(readInto(store, &read));
        QCOMPARE(read, QStringLiteral("second"));
        run(store.remove(QStringLiteral("name")));
        run(store.remove(QStringLiteral("name")));
        run(readInto(store, &read));
        QCOMPARE(read, std::nullopt);
    }

    // With a keyring the remembered user comes back signed in and is validated once; without
    // one the run starts signed out with one line, and the token is in no file either way.
    void aRestartComesBackAsTheKeyringAllows() {
        m_service->addAccount(QStringLiteral("ada@example.com"), QStringLiteral("correct horse"),
                              QStringLiteral("Ada"));
        CompanionFixture fixture;
        LogCapture log;
        {
            KeychainSecretStore keyring(m_service_name);
            RestIdentityClient identity(m_network, keyring,
                                        *RestIdentityClient::emulatorEndpoints(m_service->emulatorHost()),
                                        m_serviceInfo->bundle());
            const auto configured = identity.configure();
            QTRY_VERIFY(configured.isFinished());
            auto manager = makeManager(fixture, identity);
            manager->start();
            const auto task =
                manager->signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("correct horse"));
            QTRY_VERIFY(task.isFinished());
            // The sign-in reaches the core once the identity client has kept it, after the task.
            QTRY_VERIFY(manager->isFirebaseSignedIn());
            QCOMPARE(manager->firebaseAuthenticationErrorMessage(), std::nullopt);
            QTRY_COMPARE(m_backend->requests("POST", QStringLiteral("/auth/validate")).size(), 1);
            if (expectsNoKeyring()) {
                QTRY_VERIFY(!log.linesStartingWith(QStringLiteral("⚠️ Identity service: could not keep"))
                                 .isEmpty());
            } else {
                QTRY_VERIFY(UserDefaults::standard().string(RestIdentityClient::kUserIdKey));
            }
            manager->stop();
        }
        m_backend->clearRequests();

        KeychainSecretStore keyring(m_service_name);
        RestIdentityClient identity(m_network, keyring,
                                    *RestIdentityClient::emulatorEndpoints(m_service->emulatorHost()),
                                    m_serviceInfo->bundle());
        const auto configured = identity.configure();
        QTRY_VERIFY(configured.isFinished());
        auto manager = makeManager(fixture, identity);
        manager->start();
        const auto identityLines = log.linesStartingWith(QStringLiteral("⚠️ Identity service: "));
        if (expectsNoKeyring()) {
            // The sign-in said once that it could not be kept; the restart is signed out.
            QVERIFY(!manager->isFirebaseSignedIn());
            QCOMPARE(identityLines.size(), 1);
            QVERIFY(identityLines.first().contains(QLatin1String("could not keep the sign-in")));
            // Nothing posted meanwhile signs anyone in, and nobody signed in is never validated.
            QCoreApplication::sendPostedEvents();
            QVERIFY(!manager->isFirebaseSignedIn());
            QVERIFY(m_backend->requests("POST", QStringLiteral("/auth/validate")).isEmpty());
        } else {
            QVERIFY2(identityLines.isEmpty(), qPrintable(identityLines.join('\n')));
            QVERIFY(manager->isFirebaseSignedIn());
            QCOMPARE(manager->firebaseSignedInUserDisplayLabel(), QStringLiteral("Ada"));
            QTRY_COMPARE(m_backend->requests("POST", QStringLiteral("/auth/validate")).size(), 1);
            const auto bearer =
                m_backend->requests("POST", QStringLiteral("/auth/validate")).first().header("authorization");
            QVERIFY(m_service->isCurrentIdToken(QString::fromUtf8(bearer.mid(7))));
            manager->signOut();
            QTRY_VERIFY(!UserDefaults::standard().string(RestIdentityClient::kUserIdKey));
        }
        for (const auto& secret : m_service->secretsSeen()) {
            const auto files = filesHolding(secret);
            QVERIFY2(files.isEmpty(),
                     qPrintable(QStringLiteral("a token or password is in ") + files.join(", ")));
        }
        manager->stop();
    }

    // A start whose keyring cannot answer (none running yet, none on the bus, no bus) is
    // signed out with a line saying why and keeps the user for the next start; only an open
    // keyring that lacks the entry forgets the user.
    void aRememberedUserIsForgottenOnlyWhenAnOpenKeyringLacksTheEntry_data() {
        QTest::addColumn<QString>("where");
        if (expectsNoKeyring()) {
            QTest::newRow("this run's bus") << "here";
            return;
        }
        QTest::newRow("an open keyring without the entry") << "here";
        QTest::newRow("a session bus that starts a keyring with nothing unlocked") << "bus";
        QTest::newRow("a session bus without a Secret Service") << "bare bus";
    }
    void aRememberedUserIsForgottenOnlyWhenAnOpenKeyringLacksTheEntry() {
        QFETCH(QString, where);
        if (where != QLatin1String("here")) {
            const auto failure =
                failureInChildBus(QString::fromLatin1(QTest::currentTestFunction()),
                                  where == QLatin1String("bus") ? QString() : kBusWithoutServices);
            QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
            return;
        }
        QTemporaryDir folder;
        ScopedUserDefaults scoped(folder.filePath(QStringLiteral("defaults.conf")));
        auto& defaults = scoped.defaults();
        defaults.set(RestIdentityClient::kUserIdKey, QStringLiteral("uid-ada"));
        defaults.set(RestIdentityClient::kUserEmailKey, QStringLiteral("ada@example.com"));
        LogCapture log;
        KeychainSecretStore keyring(m_service_name);
        RestIdentityClient identity(m_network, keyring,
                                    *RestIdentityClient::emulatorEndpoints(m_service->emulatorHost()),
                                    m_serviceInfo->bundle());
        const auto configured = identity.configure();
        QTRY_VERIFY_WITH_TIMEOUT(configured.isFinished(), 30000);
        QVERIFY(!identity.currentUser());
        const auto lines = log.linesStartingWith(QStringLiteral("⚠️ Identity service: "));
        QCOMPARE(lines.size(), 1);
        if (expectsNoKeyring()) {
            QVERIFY2(lines.first().startsWith(kUnreadLinePrefix), qPrintable(lines.first()));
            QCOMPARE(defaults.string(RestIdentityClient::kUserIdKey), QStringLiteral("uid-ada"));
            QCOMPARE(defaults.string(RestIdentityClient::kUserEmailKey), QStringLiteral("ada@example.com"));
        } else {
            QCOMPARE(lines.first(), kForgottenLine);
            QCOMPARE(defaults.string(RestIdentityClient::kUserIdKey), std::nullopt);
            QCOMPARE(defaults.string(RestIdentityClient::kUserEmailKey), std::nullopt);
        }
    }

    // The keyring locked while the program was away. The user either types its password at
    // the unlock prompt, taking longer than the start waits, or dismisses the prompt and the
    // keyring is unlocked later (as the desktop's login does): either way the start goes on
    // signed out with one line, keeps the user and validates nobody, and the running program
    // signs the user in once the keyring opens, without a restart.
    void aLockedKeyringSignsTheUserInWhenItOpens_data() {
        QTest::addColumn<bool>("answered");
        QTest::newRow("the password typed after the start gave up waiting") << true;
        QTest::newRow("the prompt dismissed, the keyring unlocked later") << false;
    }
    void aLockedKeyringSignsTheUserInWhenItOpens() {
        if (expectsNoKeyring() || qEnvironmentVariableIsEmpty("MIRELO_TEST_DESKTOP")) {
            QSKIP("needs the test session's keyring and desktop");
        }
        QFETCH(bool, answered);
        CompanionFixture fixture;
        keepAdasSignIn();
        std::optional<LockedKeyring> locked(std::in_place);
        QVERIFY2(!locked->failure, qPrintable(locked->failure.value_or(QString())));

        LogCapture log;
        KeychainSecretStore keyring(m_service_name);
        auto identity = makeIdentity(keyring);
        auto configured = identity->configure();
        if (answered) {
            // The prompt waits for the user past the start's wait.
            QTRY_VERIFY_WITH_TIMEOUT(keyringPromptIsShown(), 30000);
            fixture.advance(15);
            QVERIFY(configured.isFinished());
        } else {
            PromptUser dismissing(QStringLiteral("Escape"));
            QTRY_VERIFY_WITH_TIMEOUT(configured.isFinished(), 30000);
        }
        auto manager = makeManager(fixture, *identity);
        manager->start();
        QCoreApplication::sendPostedEvents();
        QVERIFY(!manager->isFirebaseSignedIn());
        // Nobody signed in: no account, so nothing of one is validated.
        QVERIFY(manager->accountSession() == nullptr);
        const auto lines = log.linesStartingWith(QStringLiteral("⚠️ Identity service: ")) +
                           log.linesStartingWith(QStringLiteral("🔑 Identity service: "));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(answered
                                              ? QStringLiteral("🔑 Identity service: the keyring has not "
                                                               "answered yet")
                                              : kUnreadLinePrefix + QStringLiteral("The keyring is locked.")),
                 qPrintable(lines.first()));
        QVERIFY(UserDefaults::standard().string(RestIdentityClient::kUserIdKey));

        if (answered) {
            PromptUser typing(QStringLiteral("Return"),
                              qEnvironmentVariable("MIRELO_TEST_KEYRING_PASSWORD_FILE"));
            QTRY_VERIFY_WITH_TIMEOUT(manager->isFirebaseSignedIn(), 30000);
        } else {
            locked.reset();
            QTRY_VERIFY_WITH_TIMEOUT(manager->isFirebaseSignedIn(), 30000);
        }
        QCOMPARE(manager->firebaseSignedInUserDisplayLabel(), QStringLiteral("ada@example.com"));
        QTRY_COMPARE(m_backend->requests("POST", QStringLiteral("/auth/validate")).size(), 1);
        const auto bearer =
            m_backend->requests("POST", QStringLiteral("/auth/validate")).first().header("authorization");
        QVERIFY(m_service->isCurrentIdToken(QString::fromUtf8(bearer.mid(7))));
        for (const auto& secret : m_service->secretsSeen()) {
            const auto files = filesHolding(secret);
            QVERIFY2(files.isEmpty(),
                     qPrintable(QStringLiteral("a token or password is in ") + files.join(", ")));
        }
        manager->stop();
    }

    // A keyring that starts after the program (late at login) signs the remembered user in
    // then, without a restart. Runs in a child on a bus of its own, where it starts and stops
    // a keyring of its own.
    void aKeyringStartedLateSignsTheRememberedUserInThen() {
        if (!expectsNoKeyring()) {
            const auto failure =
                failureInChildBus(QString::fromLatin1(QTest::currentTestFunction()), kBusWithoutServices);
            QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
            return;
        }
        if (!QDBusConnection::sessionBus().isConnected()) {
            QSKIP("no session bus in this run");
        }
        // First: its defaults are the ones the sign-in is remembered in.
        CompanionFixture fixture;
        const auto password = QUuid::createUuid().toByteArray();
        QProcess keyringDaemon;
        const auto startKeyring = [&] {
            keyringDaemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            keyringDaemon.start(QStringLiteral("gnome-keyring-daemon"),
                                {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                                 QStringLiteral("--components=secrets")});
            keyringDaemon.write(password);
            keyringDaemon.closeWriteChannel();
        };
        const auto keyringIsOnTheBus = [] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(kSecrets).value();
        };
        struct StopAtTheEnd {
            QProcess& process;
            ~StopAtTheEnd() {
                process.terminate();
                process.waitForFinished();
            }
        } stopAtTheEnd{keyringDaemon};
        // Ada's sign-in is put in the keyring by another program (secret-tool, with the
        // entry's attributes as QtKeychain keeps them): this process must meet the keyring
        // only as it comes, late.
        {
            m_service->addAccount(QStringLiteral("ada@example.com"), QStringLiteral("correct horse"));
            FakeSecretStore kept;
            auto signingIn = makeIdentity(kept);
            QVERIFY(signingIn->configure().isFinished()); // nothing remembered: at once
            const auto signIn = signingIn->signInWithEmail(QStringLiteral("ada@example.com"),
                                                           QStringLiteral("correct horse"));
            QTRY_VERIFY(signIn.isFinished());
            QVERIFY(!signIn.error());
            QTRY_VERIFY(UserDefaults::standard().string(RestIdentityClient::kUserIdKey));
            startKeyring();
            QTRY_VERIFY_WITH_TIMEOUT(keyringIsOnTheBus(), 30000);
            QProcess store;
            store.start(QStringLiteral("secret-tool"),
                        {QStringLiteral("store"), QStringLiteral("--label=Mirelo"), QStringLiteral("user"),
                         RestIdentityClient::kRefreshTokenSecretName, QStringLiteral("server"),
                         m_service_name, QStringLiteral("type"), QStringLiteral("plaintext")});
            store.write(kept.secrets.value(RestIdentityClient::kRefreshTokenSecretName).toUtf8());
            store.closeWriteChannel();
            QVERIFY(store.waitForFinished());
            QCOMPARE(store.exitCode(), 0);
        }
        keyringDaemon.terminate();
        QVERIFY(keyringDaemon.waitForFinished());
        QTRY_VERIFY_WITH_TIMEOUT(!keyringIsOnTheBus(), 30000);

        LogCapture log;
        KeychainSecretStore keyring(m_service_name);
        auto identity = makeIdentity(keyring);
        const auto configured = identity->configure();
        QTRY_VERIFY_WITH_TIMEOUT(configured.isFinished(), 30000);
        auto manager = makeManager(fixture, *identity);
        manager->start();
        QVERIFY(!manager->isFirebaseSignedIn());
        const auto lines = log.linesStartingWith(QStringLiteral("⚠️ Identity service: "));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(kUnreadLinePrefix), qPrintable(lines.first()));

        startKeyring();
        QTRY_VERIFY_WITH_TIMEOUT(manager->isFirebaseSignedIn(), 30000);
        QCOMPARE(identity->currentUser()->email, QStringLiteral("ada@example.com"));
        QTRY_COMPARE(m_backend->requests("POST", QStringLiteral("/auth/validate")).size(), 1);
        manager->stop();
    }
};

QTEST_GUILESS_MAIN(KeyringTests)
#include "KeyringTests.moc"
