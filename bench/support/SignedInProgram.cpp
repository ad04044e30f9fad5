/*
 * Prepares a signed-in environment for starting the program as a child process. It runs a fake
 * backend on its own thread, hosting a fake identity service with one account and two routes. It
 * also sets up a temporary folder holding copied resources and a generated service-info plist, and
 * a unique bundle identifier. signIn() signs in through the real identity client, then confirms
 * that the keyring kept the refresh token by restoring the user in a second client. command() then
 * builds the arguments that point the program at the same folder, resources, backend URL and
 * identity host.
 */
#include "SignedInProgram.h"

#include "Clients/RestIdentityClient.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Support/Bundle.h"
#include "Support/HttpClient.h"
#include "Support/UserDefaults.h"
#include "fakes/FakeIdentityService.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QUuid>
#include <cstdio>
#include <functional>

namespace mirelo::bench {

namespace {

// Polls done, processing events in slices of up to 20 ms so that network replies get delivered.
// The time limit is checked only between calls to done, so a slow done can run past it.
bool waitFor(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace

// m_resources can read m_folder because m_folder is declared earlier and so is already
// constructed. The random UUID gives each instance its own bundle identifier, which also names the
// keyring store opened with it.
SignedInProgram::SignedInProgram(const QString& resources)
    : m_resources(m_folder.filePath(QStringLiteral("Resources")))
    , m_bundleIdentifier(QStringLiteral("com.orveldovan.mirelo.bench.") +
                         QUuid::createUuid().toString(QUuid::Id128)) {
    m_backend.run([this](fakes::FakeBackend& fake) {
        // Created on the backend thread, where the fake it routes on lives; the destructor deletes
        // it there too.
        m_identityService = new fakes::FakeIdentityService(fake);
        m_identityService->addAccount(QStringLiteral("ada@example.com"), QStringLiteral("bench-password"),
                                      QStringLiteral("Ada"));
        m_identityHost = m_identityService->emulatorHost();
        fake.route("POST", QStringLiteral("/auth/validate"),
                   fakes::FakeResponse::json(200, {{"user", QJsonObject{{"id", "db-ada"}}}}));
        fake.route("GET", QStringLiteral("/assistant-profiles"),
                   fakes::FakeResponse::json(200, {{"profiles", QJsonArray{}}}));
    });

    // The program's resources, with the identity service's configuration.
    QDir().mkpath(m_resources);
    for (const auto& name : {QStringLiteral("Info.plist"), QStringLiteral("ff.mp3")}) {
        QFile::copy(resources + u'/' + name, m_resources + u'/' + name);
    }
    QFile plist(m_resources + QStringLiteral("/GoogleService-Info.plist"));
    if (plist.open(QIODevice::WriteOnly)) {
        plist.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                    "<key>API_KEY</key><string>bench-api-key</string>\n"
                    "<key>CLIENT_ID</key><string>bench-client.apps</string>\n</dict>\n</plist>\n");
    }
}

SignedInProgram::~SignedInProgram() {
    // m_backend is declared first, so it is destroyed after this body runs and can still delete
    // the identity service on its own thread.
    m_backend.run([this](fakes::FakeBackend&) { delete m_identityService; });
}

bool SignedInProgram::signIn() {
    const Bundle bundle(m_resources, m_bundleIdentifier);
    UserDefaults defaults(m_folder.filePath(QStringLiteral("defaults.conf")));
    // These defaults are the standard ones only while signIn runs; they are reset to null before
    // returning, while the local object still exists.
    UserDefaults::setStandard(&defaults);
    KeychainSecretStore keyring(m_bundleIdentifier);
    HttpClient network;
    const auto endpoints = *RestIdentityClient::emulatorEndpoints(m_identityHost);
    RestIdentityClient identity(network, keyring, endpoints, bundle);
    const auto configured = identity.configure();
    const auto signIn =
        identity.signInWithEmail(QStringLiteral("ada@example.com"), QStringLiteral("bench-password"));
    // Counts as signed in only if both futures finish within 10 s and the client then reports a
    // current user; otherwise the keyring check is skipped.
    const bool signedIn = waitFor([&] { return configured.isFinished() && signIn.isFinished(); }, 10000) &&
                          identity.currentUser();
    // The refresh token reaches the keyring after the sign-in ends: a new client finds the user.
    const auto restoredFromTheKeyring = [&] {
        KeychainSecretStore store(m_bundleIdentifier);
        RestIdentityClient later(network, store, endpoints, bundle);
        const auto restored = later.configure();
        return waitFor([&] { return restored.isFinished(); }, 10000) && later.currentUser().has_value();
    };
    const bool remembered = signedIn && waitFor(restoredFromTheKeyring, 10000);
    UserDefaults::setStandard(nullptr);
    if (!remembered) {
        std::fprintf(stderr, "could not sign in with the keyring (is it running and unlocked?)\n");
    }
    return remembered;
}

// Each option is followed by its value, except "--onboarded", which stands alone at the end.
QStringList SignedInProgram::command(const QString& program) const {
    return {program,
            QStringLiteral("--folder"),
            m_folder.path(),
            QStringLiteral("--resources"),
            m_resources,
            QStringLiteral("--bundle-identifier"),
            m_bundleIdentifier,
            QStringLiteral("--backend"),
            m_backend.baseURL(),
            QStringLiteral("--identity-host"),
            m_identityHost,
            QStringLiteral("--onboarded")};
}

} // namespace mirelo::bench
