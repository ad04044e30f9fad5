#pragma once

// What the tests that run the program in a process of its own (program-on-fakes) share: the
// process with its "driver: " lines collected, and a user signed in beforehand, whom the
// program finds remembered in its keyring.

#include "Clients/RestIdentityClient.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Support/HttpClient.h"
#include "TestSupport/ScopedUserDefaults.h"
#include "fakes/FakeBackend.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeResponse.h"
#include "fakes/GoogleServiceInfoBundle.h"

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
#include <optional>

namespace mirelo::test {

// Whether the test desktop, its sound server and its keyring are there (scripts/test starts them).
inline bool hasTestDesktopSoundAndKeyring() {
    return !qEnvironmentVariableIsEmpty("MIRELO_TEST_DESKTOP") && !qEnvironmentVariableIsEmpty("MIRELO_TEST_SOUND") &&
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

// A fresh keyring entry (named by the bundle identifier returned), holding the sign-in of
// `email` when `signedIn`, with `folder`'s settings; an empty string when that failed.
inline QString rememberedUser(const QTemporaryDir& folder, bool signedIn, fakes::FakeIdentityService& identity,
                              const testing::GoogleServiceInfoBundle& serviceInfo, const QString& email,
                              const QString& password, int timeoutMs) {
    const QString identifier =
        QStringLiteral("com.orveldovan.mirelo.test.") + QUuid::createUuid().toString(QUuid::Id128);
    if (!signedIn) {
        return identifier;
    }
    ScopedUserDefaults defaults(folder.filePath(QStringLiteral("defaults.conf")));
    const auto endpoints = *RestIdentityClient::emulatorEndpoints(identity.emulatorHost());
    KeychainSecretStore keyring(identifier);
    HttpClient network;
    RestIdentityClient client(network, keyring, endpoints, serviceInfo.bundle());
    const auto configured = client.configure();
    if (!QTest::qWaitFor([&] { return configured.isFinished(); }, timeoutMs)) {
        return QString();
    }
    const auto signIn = client.signInWithEmail(email, password);
    if (!QTest::qWaitFor([&] { return signIn.isFinished(); }, timeoutMs) || !client.currentUser().has_value()) {
        return QString();
    }
    // The sign-in is kept in the keyring after it ends: remembered once a new client finds it.
    const bool remembered = QTest::qWaitFor(
        [&] {
            KeychainSecretStore store(identifier);
            RestIdentityClient later(network, store, endpoints, serviceInfo.bundle());
            const auto restored = later.configure();
            return QTest::qWaitFor([&] { return restored.isFinished(); }, timeoutMs) &&
                   later.currentUser().has_value();
        },
        timeoutMs);
    return remembered ? identifier : QString();
}

// A resources folder for the program in `folder`: the installed Info.plist and ff.mp3, and an
// identity-service configuration with `apiKey` and `clientId` for the fake; its path, or an
// empty string when it could not be made.
inline QString programResources(const QTemporaryDir& folder, const QString& apiKey, const QString& clientId) {
    const QString resources = folder.filePath(QStringLiteral("Resources"));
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
    plist.write(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                               "<key>API_KEY</key><string>%1</string>\n"
                               "<key>CLIENT_ID</key><string>%2</string>\n</dict>\n</plist>\n")
                    .arg(apiKey, clientId)
                    .toUtf8());
    return resources;
}

// The backend's answers for a signed-in user's start and questions: the validation (database
// user "db-ada"), no assistant profiles, the memory session `sessionId` with an empty context,
// and the usage events' ingestion.
inline void routeSignedInBackend(fakes::FakeBackend& backend, const QString& sessionId) {
    using fakes::FakeResponse;
    backend.route("POST", QStringLiteral("/auth/validate"),
                  FakeResponse::json(200, {{"user", QJsonObject{{"id", "db-ada"}}}}));
    backend.route("GET", QStringLiteral("/assistant-profiles"), FakeResponse::json(200, {{"profiles", QJsonArray{}}}));
    backend.route("POST", QStringLiteral("/sessions"),
                  FakeResponse::json(200, {{"session", QJsonObject{{"id", sessionId}}}}));
    backend.route("POST", QStringLiteral("/sessions/*/context"),
                  FakeResponse::json(200, {{"context", QJsonObject{{"goal", "a question"}, {"recentSteps", QJsonArray{}}}}}));
    backend.route("POST", QStringLiteral("/batch/"), FakeResponse::json(200, {}));
}

} // namespace mirelo::test
