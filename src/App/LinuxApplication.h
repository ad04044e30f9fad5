#pragma once

// The whole program on the Linux desktop: every platform object, the core's dependencies
// built from them and the application delegate that runs the launch. main() makes one from
// the build settings; a test makes one whose outside services are loopback fakes, so that
// it runs the parts exactly as the program wires them.
// Main thread; needs a QApplication. Owns everything it makes, the delegate included.

#include "App/CompanionAccountOperations.h"
#include "App/CompanionAppDelegate.h"
#include "Clients/LoopbackGoogleSignInClient.h"
#include "Clients/RestIdentityClient.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

namespace mirelo {

class BatchingAnalyticsClient;

// Where the program finds its outside services and keeps what it keeps.
struct LinuxApplicationSettings {
    QString backendBaseURL;
    QString streamingSpeechHost;
    QString uploadTranscriptionHost;
    RestIdentityClient::Endpoints identity;
    LoopbackGoogleSignInClient::Endpoints google;
    AnalyticsConfiguration analytics;
    QString analyticsDistinctId;
    // The program's resources (Info.plist, GoogleService-Info.plist, the onboarding music).
    QString resourcesPath;
    // Names the program's entries in the keyring and marks its windows for the capture.
    QString bundleIdentifier;
    QString autostartFolder;
    QString executablePath;
    std::function<bool(const QUrl&)> openBrowser;

    // The build settings, the identity emulator when FIREBASE_AUTH_EMULATOR_HOST names
    // one, and the user's own folders.
    static LinuxApplicationSettings fromBuildSettings();
};

class LinuxApplication {
public:
    explicit LinuxApplication(LinuxApplicationSettings settings);
    ~LinuxApplication();
    LinuxApplication(const LinuxApplication&) = delete;
    LinuxApplication& operator=(const LinuxApplication&) = delete;

    CompanionAppDelegate& delegate() { return *m_delegate; }
    CompanionManager& companionManager() { return m_delegate->companionManager(); }
    BatchingAnalyticsClient& analytics();
    // Runs the program until it is ended: the launch (with `urls` to open) on the event loop's
    // first turn, the loop, then the termination: the delegate's, then the events still
    // queued go out (the loop runs on until they are sent, a batch fails or two seconds
    // pass). Returns the loop's status. The loop is ended with QCoreApplication::exit(), which
    // nothing can refuse; QCoreApplication::quit() would first close every window, and the
    // companion's window inside an overlay window refuses that.
    int run(const QList<QUrl>& urls);
    // Sets the screen capture up off the main thread, so that the first question's capture
    // is as quick as later ones.
    void warmUpScreenCapture();

private:
    void sendLastAnalytics();

    struct Parts;
    std::unique_ptr<Parts> m_parts;
    std::unique_ptr<CompanionAppDelegate> m_delegate;
};

} // namespace mirelo
