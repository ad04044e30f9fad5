#pragma once

// For whole-process benchmarks of the program signed in: the tests' fake identity service and
// backend proxy serving from a thread of the benchmark, a resources folder with the identity
// service's configuration, and a user signed in once, so that the settings remember the user
// and the keyring (which must be running and unlocked) holds the refresh token. The program
// is then the tests' program-on-fakes, started with command(): it finds the user signed in and,
// onboarded, shows the overlay on every monitor.
// Main thread, with a QCoreApplication; the user stays signed in for the object's life.

#include "BackendOnThread.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace mirelo::fakes {
class FakeIdentityService;
}

namespace mirelo::bench {

class SignedInProgram {
public:
    // `resources`: the build's resources folder (Info.plist and the onboarding music).
    explicit SignedInProgram(const QString& resources);
    ~SignedInProgram();
    SignedInProgram(const SignedInProgram&) = delete;
    SignedInProgram& operator=(const SignedInProgram&) = delete;

    // Signs the user in and waits until the keyring holds the refresh token; false (with the
    // reason on stderr) when it cannot.
    bool signIn();
    // How to start `program` (a program-on-fakes) as that user, onboarded: it says
    // "driver: ready" once the overlay is shown.
    QStringList command(const QString& program) const;

private:
    BackendOnThread m_backend;
    fakes::FakeIdentityService* m_identityService = nullptr;
    QString m_identityHost;
    QTemporaryDir m_folder;
    QString m_resources;
    QString m_bundleIdentifier;
};

} // namespace mirelo::bench
