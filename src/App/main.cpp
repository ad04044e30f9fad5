// Mirelo: a tray companion with no window of its own.

#include "App/CompanionAccountOperations.h"
#include "App/CompanionAppDelegate.h"
#include "App/SingleInstance.h"
#include "BuildSettings.h"
#include "Clients/CompanionScreenCapturer.h"
#include "Clients/ElevenLabsTTSClient.h"
#include "Overlay/OverlayWindowManager.h"
#include "Overlay/TextInputPanelManager.h"
#include "Platform/Linux/BatchingAnalyticsClient.h"
#include "Platform/Linux/DesktopPermissionRequests.h"
#include "Platform/Linux/DesktopWorkspace.h"
#include "Platform/Linux/EspeakSpeechSynthesizer.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Platform/Linux/LoopbackGoogleSignInClient.h"
#include "Platform/Linux/PocketSphinxSpeechRecognition.h"
#include "Platform/Linux/ProcFdLowDelayConnections.h"
#include "Platform/Linux/PulseAudioInput.h"
#include "Platform/Linux/PulseAudioOutput.h"
#include "Platform/Linux/PulseMicrophoneAuthorization.h"
#include "Platform/Linux/QtStatusItem.h"
#include "Platform/Linux/RestIdentityClient.h"
#include "Platform/Linux/X11CompositingCheck.h"
#include "Platform/Linux/X11DisplayCheck.h"
#include "Platform/Linux/X11GlobalInputMonitor.h"
#include "Platform/Linux/X11KeyboardFocus.h"
#include "Platform/Linux/X11PermissionChecks.h"
#include "Platform/Linux/X11PointerTracker.h"
#include "Platform/Linux/X11ScreenCaptureService.h"
#include "Platform/Linux/X11ScreenLayout.h"
#include "Platform/Linux/X11WindowStacking.h"
#include "Platform/Linux/XdgAutostartLoginItemService.h"
#include "Support/Bundle.h"
#include "Support/UserDefaults.h"
#include "Voice/AppleSpeechTranscriptionProvider.h"
#include "Voice/AssemblyAIStreamingTranscriptionProvider.h"
#include "Voice/DovanDictationManager.h"
#include "Voice/GlobalPushToTalkShortcutMonitor.h"
#include "Voice/OpenAIAudioTranscriptionProvider.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QSocketNotifier>
#include <QTimer>
#include <QUuid>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void forwardSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(g_signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the run through the event loop, so termination runs as usual.
void quitOnTerminationSignals(QCoreApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        [[maybe_unused]] auto read = ::read(g_signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    std::signal(SIGINT, forwardSignal);
    std::signal(SIGTERM, forwardSignal);
}

QString analyticsDistinctId() {
    auto& defaults = mirelo::UserDefaults::standard();
    const auto key = QStringLiteral("analyticsDistinctId");
    auto id = defaults.string(key);
    if (!id || id->isEmpty()) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        defaults.set(key, *id);
    }
    return *id;
}

QList<QUrl> urlsFromArguments(const QStringList& arguments) {
    QList<QUrl> urls;
    for (const auto& argument : arguments.mid(1)) {
        urls.append(QUrl::fromUserInput(argument, QDir::currentPath()));
    }
    return urls;
}

} // namespace

int main(int argc, char** argv) {
    using namespace mirelo;

    qputenv("QT_QPA_PLATFORM", "xcb");
    // Qt would end the program with an abort of its own when the display cannot be opened,
    // as happens to a start at login before X is ready.
    if (const auto problem = x11DisplayProblem()) {
        std::fprintf(stderr, "%s\n", qPrintable(*problem));
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Mirelo"));

    const auto urls = urlsFromArguments(QCoreApplication::arguments());
    SingleInstance instance(SingleInstance::socketPathFor(QStringLiteral(MIRELO_BUNDLE_IDENTIFIER),
                                                          qEnvironmentVariable("DISPLAY")));
    switch (instance.claimOrForward(urls)) {
    case SingleInstance::Outcome::claimed:
        break;
    case SingleInstance::Outcome::handedOver:
        std::printf("%s\n", urls.isEmpty() ? "Mirelo is already running."
                                           : "Mirelo is already running; the URLs were handed over to it.");
        return 0;
    case SingleInstance::Outcome::notAnswered:
        std::fprintf(stderr, "Mirelo is already running but did not answer; nothing was handed over.\n");
        return 1;
    }
    quitOnTerminationSignals(app);

    KeychainSecretStore keyring(Bundle::main().bundleIdentifier());
    RestIdentityClient identity(keyring, RestIdentityClient::endpointsFromEnvironment());
    LoopbackGoogleSignInClient google({QStringLiteral(MIRELO_GOOGLE_AUTHORIZATION_URL),
                                       QStringLiteral(MIRELO_GOOGLE_TOKEN_URL),
                                       QStringLiteral(MIRELO_GOOGLE_CLIENT_SECRET)},
                                      [](const QUrl& url) { return QDesktopServices::openUrl(url); });
    BatchingAnalyticsClient analytics(analyticsDistinctId());
    AnalyticsClient::setShared(&analytics);
    XdgAutostartLoginItemService loginItems(XdgAutostartLoginItemService::defaultAutostartFolder(),
                                            Bundle::main().bundleIdentifier(),
                                            QCoreApplication::applicationFilePath());
    PulseAudioInput microphone;
    PulseMicrophoneAuthorization microphoneAuthorization;
    X11PermissionChecks permissions(
        [&microphoneAuthorization] { return microphoneAuthorization.microphoneStatus(); });

    X11ScreenCaptureService captureService(Bundle::main().bundleIdentifier());
    X11ScreenLayout screenLayout;
    X11PointerTracker pointerTracker;
    X11CompositingCheck compositingCheck;
    X11WindowStacking windowStacking;
    X11KeyboardFocus keyboardFocus;
    CompanionScreenCapturer capturer(captureService, screenLayout, Bundle::main().bundleIdentifier());
    PulseAudioOutput audioOutput;
    PocketSphinxSpeechRecognition speechRecognition;
    EspeakSpeechSynthesizer systemVoice(audioOutput);
    ProcFdLowDelayConnections lowDelayConnections;

    CompanionManagerDependencies dependencies;
    dependencies.makeDictationManager = [&] {
        TranscriptionProviderFactories factories;
        factories.streaming = [] {
            return std::make_unique<AssemblyAIStreamingTranscriptionProvider>(
                QStringLiteral(MIRELO_BACKEND_BASE_URL),
                AssemblyAIStreamingTranscriptionProvider::webSocketBaseAddress(
                    QStringLiteral(MIRELO_STREAMING_SPEECH_HOST)));
        };
        factories.upload = [] {
            return std::make_unique<OpenAIAudioTranscriptionProvider>(
                QStringLiteral(MIRELO_UPLOAD_TRANSCRIPTION_HOST));
        };
        factories.onDevice = [&speechRecognition] {
            return std::make_unique<AppleSpeechTranscriptionProvider>(speechRecognition.factory());
        };
        return std::make_unique<DovanDictationManager>(factories, microphone, microphoneAuthorization);
    };
    dependencies.makeShortcutMonitor = [] {
        return std::make_unique<GlobalPushToTalkShortcutMonitor>(std::make_unique<X11GlobalInputMonitor>());
    };
    dependencies.makeOverlayWindowManager = [&] {
        return std::make_unique<OverlayWindowManager>(screenLayout, pointerTracker, compositingCheck,
                                                      windowStacking);
    };
    dependencies.makeTextInputPanelManager = [&](std::function<void(const QString&)> onSubmitText) {
        return std::make_unique<TextInputPanelManager>(std::move(onSubmitText), screenLayout, pointerTracker,
                                                       std::make_unique<X11GlobalInputMonitor>(),
                                                       keyboardFocus);
    };
    dependencies.makeTextToSpeechClient = [&audioOutput](const QString& proxyURL) {
        return std::make_unique<ElevenLabsTTSClient>(proxyURL, audioOutput);
    };
    dependencies.captureAllScreens = [&capturer] {
        return capturer.captureAllScreensAsJPEG();
    };
    dependencies.identityClient = &identity;
    dependencies.googleSignInClient = &google;
    dependencies.permissionChecks = &permissions;
    dependencies.screenCaptureService = &captureService;
    dependencies.speechSynthesizer = &systemVoice;
    dependencies.audioOutput = &audioOutput;
    dependencies.lowDelayConnections = &lowDelayConnections;
    dependencies.backendBaseURL = QStringLiteral(MIRELO_BACKEND_BASE_URL);

    AppPlatform platform;
    platform.identityClient = &identity;
    platform.analyticsClient = &analytics;
    platform.analyticsConfiguration = {QStringLiteral(MIRELO_ANALYTICS_PROJECT_KEY),
                                       QStringLiteral(MIRELO_ANALYTICS_HOST)};
    platform.googleSignInClient = &google;
    platform.loginItemService = &loginItems;

    QtStatusItem statusItem;
    DesktopWorkspace workspace;
    DesktopPermissionRequests permissionRequests;
    CompanionAccountOperations accountOperations;
    platform.menuBarPanel.statusItem = &statusItem;
    platform.menuBarPanel.screenLayout = &screenLayout;
    platform.menuBarPanel.makeClickOutsideMonitor = [] {
        return std::make_unique<X11GlobalInputMonitor>();
    };
    platform.menuBarPanel.isApplicationActive = [] {
        return QGuiApplication::applicationState() == Qt::ApplicationActive;
    };
    platform.menuBarPanel.panelServices = {&accountOperations,  &permissions,
                                           &permissionRequests, &microphoneAuthorization,
                                           &workspace,          QCoreApplication::applicationFilePath()};

    CompanionAppDelegate delegate(std::move(dependencies), platform);
    accountOperations.setCompanionManager(delegate.companionManager());
    QObject::connect(&instance, &SingleInstance::urlsReceived, &delegate, &CompanionAppDelegate::openURLs);
    QObject::connect(&instance, &SingleInstance::launchedAgain, &delegate,
                     &CompanionAppDelegate::applicationLaunchedAgain);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&] {
        delegate.applicationWillTerminate();
        analytics.flushBeforeQuit(2000);
    });
    QTimer::singleShot(0, &delegate, [&] {
        delegate.applicationDidFinishLaunching();
        if (!urls.isEmpty()) {
            delegate.openURLs(urls);
        }
    });

    const int status = QApplication::exec();
    AnalyticsClient::setShared(nullptr);
    return status;
}
