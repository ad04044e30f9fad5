#pragma once

// What the tests that run the program in a process of its own (program-on-fakes) share: the
// process with its "driver: " lines collected, and the fakes of a user signed in beforehand,
// whom the program finds remembered in its keyring.

#include "Clients/RestIdentityClient.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Support/Bundle.h"
#include "Support/HttpClient.h"
#include "TestSupport/ScopedUserDefaults.h"
#include "fakes/FakeBackend.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeResponse.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <algorithm>
#include <memory>
#include <optional>

namespace mirelo::test {

// Whether the test desktop, its sound server and its keyring are there (scripts/test starts them).
inline bool hasTestDesktopSoundAndKeyring() {
    return !qEnvironmentVariableIsEmpty("MIRELO_TEST_DESKTOP") &&
           !qEnvironmentVariableIsEmpty("MIRELO_TEST_SOUND") &&
           qEnvironmentVariableIntValue("MIRELO_TEST_KEYRING") == 1;
}

// The program under test, with its "driver: " lines collected.
class ProgramOnFakes {
public:
    ~ProgramOnFakes() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    void start(const QStringList& arguments) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(MIRELO_PROGRAM_ON_FAKES), arguments);
    }
    QProcess& process() { return m_process; }

    // The first driver line starting with `prefix` (waiting up to `timeoutMs`), or nothing.
    // The test's own event loop runs meanwhile, so its fakes answer the program.
    std::optional<QString> waitForLine(const QString& prefix, int timeoutMs) {
        std::optional<QString> found;
        // What was found says whether the wait ended in time.
        static_cast<void>(QTest::qWaitFor(
            [&] {
                while (!found && m_process.canReadLine()) {
                    const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                    m_output.append(line);
                    if (line.startsWith(QStringLiteral("driver: ") + prefix)) {
                        found = line.mid(8);
                    }
                }
                return found.has_value() || m_process.state() == QProcess::NotRunning;
            },
            timeoutMs));
        return found;
    }

    // Serves the test's fakes meanwhile: the program's last requests are answered.
    bool waitForExit(int timeoutMs) {
        const bool ended =
            QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
        while (m_process.canReadLine()) {
            m_output.append(QString::fromUtf8(m_process.readLine()).trimmed());
        }
        return ended;
    }

    bool saw(const QString& line) const { return m_output.contains(line); }
    // The last driver line read so far that starts with `prefix`, without "driver: ".
    std::optional<QString> lastLine(const QString& prefix) const {
        for (auto line = m_output.crbegin(); line != m_output.crend(); ++line) {
            if (line->startsWith(QStringLiteral("driver: ") + prefix)) {
                return line->mid(8);
            }
        }
        return std::nullopt;
    }
    // The last lines of its output, for a failure's message.
    QString tail() const { return m_output.mid(std::max<qsizetype>(0, m_output.size() - 25)).join(u'\n'); }

private:
    QProcess m_process;
    QStringList m_output;
};

// The outside services of a test whose user, Ada, signs in by e-mail: the backend answering
// a signed-in start and questions, the identity service holding her account, and resources
// that point the program at them.
class SignedInFakes {
public:
    static inline const QString kEmail = QStringLiteral("ada@example.com");
    static inline const QString kPassword = QStringLiteral("correct horse");

    // Sets everything up, with `name` in the key, the client and the memory session's id;
    // false when a file could not be written or a fake could not listen.
    bool start(const QString& name) {
        if (!m_folder.isValid()) {
            return false;
        }
        m_resources =
            writeResources(name + QStringLiteral("-api-key"), name + QStringLiteral("-client.apps"));
        if (m_resources.isEmpty() || !m_backend.listen()) {
            return false;
        }
        m_identity = std::make_unique<fakes::FakeIdentityService>(m_backend);
        m_identity->addAccount(kEmail, kPassword, QStringLiteral("Ada"));
        routeSignedInStart(name + QStringLiteral("-session"));
        return true;
    }

    fakes::FakeBackend& backend() { return m_backend; }

    // A fresh keyring entry (named by the bundle identifier returned), holding Ada's sign-in
    // when `signedIn`, with `folder`'s settings; an empty string when that failed.
    QString rememberedUser(const QTemporaryDir& folder, bool signedIn, int timeoutMs) {
        const QString identifier =
            QStringLiteral("com.orveldovan.mirelo.test.") + QUuid::createUuid().toString(QUuid::Id128);
        if (!signedIn) {
            return identifier;
        }
        ScopedUserDefaults defaults(folder.filePath(QStringLiteral("defaults.conf")));
        const auto endpoints = *RestIdentityClient::emulatorEndpoints(m_identity->emulatorHost());
        const Bundle bundle(m_resources, identifier);
        KeychainSecretStore keyring(identifier);
        HttpClient network;
        RestIdentityClient client(network, keyring, endpoints, bundle);
        const auto configured = client.configure();
        if (!QTest::qWaitFor([&] { return configured.isFinished(); }, timeoutMs)) {
            return QString();
        }
        const auto signIn = client.signInWithEmail(kEmail, kPassword);
        if (!QTest::qWaitFor([&] { return signIn.isFinished(); }, timeoutMs) ||
            !client.currentUser().has_value()) {
            return QString();
        }
        // The sign-in is kept in the keyring after it ends: remembered once a new client finds it.
        const bool remembered = QTest::qWaitFor(
            [&] {
                KeychainSecretStore store(identifier);
                RestIdentityClient later(network, store, endpoints, bundle);
                const auto restored = later.configure();
                return QTest::qWaitFor([&] { return restored.isFinished(); }, timeoutMs) &&
                       later.currentUser().has_value();
            },
            timeoutMs);
        return remembered ? identifier : QString();
    }

    // The program's arguments that point it at these fakes, with its settings in `folder` and
    // its keyring entry named `bundleIdentifier`.
    QStringList programArguments(const QTemporaryDir& folder, const QString& bundleIdentifier) const {
        return {QStringLiteral("--folder"),
                folder.path(),
                QStringLiteral("--resources"),
                m_resources,
                QStringLiteral("--bundle-identifier"),
                bundleIdentifier,
                QStringLiteral("--backend"),
                m_backend.baseURL(),
                QStringLiteral("--identity-host"),
                m_identity->emulatorHost(),
                QStringLiteral("--analytics-host"),
                m_backend.baseURL()};
    }

private:
    // The program's resources in the fakes' folder: the installed Info.plist and ff.mp3, and
    // an identity-service configuration with `apiKey` and `clientId`; the folder's path, or an
    // empty string when it could not be made.
    QString writeResources(const QString& apiKey, const QString& clientId) {
        const QString resources = m_folder.filePath(QStringLiteral("Resources"));
        if (!QDir().mkpath(resources)) {
            return QString();
        }
        for (const auto& name : {QStringLiteral("Info.plist"), QStringLiteral("ff.mp3")}) {
            if (!QFile::copy(QStringLiteral(MIRELO_RESOURCES) + u'/' + name, resources + u'/' + name)) {
                return QString();
            }
        }
        QFile plist(resources + QStringLiteral("/GoogleService-Info.plist"));
        if (!plist.open(QIODevice::WriteOnly)) {
            return QString();
        }
        plist.write(
            QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                           "<key>API_KEY</key><string>%1</string>\n"
                           "<key>CLIENT_ID</key><string>%2</string>\n</dict>\n</plist>\n")
                .arg(apiKey, clientId)
                .toUtf8());
        return resources;
    }

    // The backend's answers for a signed-in user's start and questions: the validation
    // (database user "db-ada"), no assistant profiles, the memory session `sessionId` with an
    // empty context, and the usage events' ingestion.
    void routeSignedInStart(const QString& sessionId) {
        using fakes::FakeResponse;
        m_backend.route("POST", QStringLiteral("/auth/validate"),
                        FakeResponse::json(200, {{"user", QJsonObject{{"id", "db-ada"}}}}));
        m_backend.route("GET", QStringLiteral("/assistant-profiles"),
                        FakeResponse::json(200, {{"profiles", QJsonArray{}}}));
        m_backend.route("POST", QStringLiteral("/sessions"),
                        FakeResponse::json(200, {{"session", QJsonObject{{"id", sessionId}}}}));
        m_backend.route("POST", QStringLiteral("/sessions/*/context"),
                        FakeResponse::json(200, {{"context", QJsonObject{{"goal", "a question"},
                                                                         {"recentSteps", QJsonArray{}}}}}));
        m_backend.route("POST", QStringLiteral("/batch/"), FakeResponse::json(200, {}));
    }

    QTemporaryDir m_folder;
    QString m_resources;
    fakes::FakeBackend m_backend;
    std::unique_ptr<fakes::FakeIdentityService> m_identity;
};

} // namespace mirelo::test
