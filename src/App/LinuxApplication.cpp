/*
 * Builds the program's Linux services, wires them into the application delegate and runs the Qt
 * event loop. Settings come from build-time constants, the environment and stored defaults. Parts
 * holds one instance of each service and hands out pointers to them, and factory lambdas that
 * capture it, for the manager's dependencies and the delegate's platform. run() starts the launch
 * on the loop's first turn, stops the delegate at aboutToQuit, and once the loop ends gives queued
 * analytics up to kLastAnalyticsSeconds. Destruction drops the delegate before the parts it points
 * into, then drains posted events while the parts still exist.
 */
#include "App/LinuxApplication.h"

#include "BuildSettings.h"
#include "Clients/BackendProxyClient.h"
#include "Clients/BatchingAnalyticsClient.h"
#include "Clients/ClaudeAPI.h"
#include "Clients/CompanionScreenCapturer.h"
#include "Clients/ElevenLabsTTSClient.h"
#include "Overlay/OverlayWindowManager.h"
#include "Overlay/TextInputPanelManager.h"
#include "Platform/Linux/DesktopPermissionRequests.h"
#include "Platform/Linux/DesktopWorkspace.h"
#include "Platform/Linux/EspeakSpeechSynthesizer.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Platform/Linux/PocketSphinxSpeechRecognition.h"
#include "Platform/Linux/PulseAudioInput.h"
#include "Platform/Linux/PulseAudioOutput.h"
#include "Platform/Linux/DesktopMicrophoneAuthorization.h"
#include "Platform/Linux/QtStatusItem.h"
#include "Platform/Linux/X11CompositingMonitor.h"
#include "Platform/Linux/X11GlobalInputMonitor.h"
#include "Platform/Linux/X11KeyboardFocus.h"
#include "Platform/Linux/X11PermissionChecks.h"
#include "Platform/Linux/X11PointerTracker.h"
#include "Platform/Linux/X11ScreenCaptureService.h"
#include "Platform/Linux/X11ScreenLayout.h"
#include "Platform/Linux/X11SessionLockMonitor.h"
#include "Platform/Linux/X11SpriteWindows.h"
#include "Platform/Linux/X11WindowBackground.h"
#include "Platform/Linux/X11WindowInputShape.h"
#include "Platform/Linux/X11WindowTaskbarExclusion.h"
#include "Platform/Linux/X11WindowStacking.h"
#include "Platform/Linux/XdgAutostartLoginItemService.h"
#include "Support/Bundle.h"
#include "Support/HttpClient.h"
#include "Support/NotificationCenter.h"
#include "Support/UserDefaults.h"
#include "Voice/AppleSpeechTranscriptionProvider.h"
#include "Voice/AssemblyAIStreamingTranscriptionProvider.h"
#include "Voice/DovanDictationManager.h"
#include "Voice/GlobalPushToTalkShortcutMonitor.h"
#include "Voice/OpenAIAudioTranscriptionProvider.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <QUuid>

namespace mirelo {

namespace {

// How long the events still queued at quit may hold the program's end.
constexpr double kLastAnalyticsSeconds = 2;

// Reuses the stored id. When it is missing or empty, it stores a fresh random UUID in its
// 36-character form without braces, so every later launch reports the same id.
QString storedAnalyticsDistinctId() {
    auto& defaults = UserDefaults::standard();
    const auto key = QStringLiteral("analyticsDistinctId");
    auto id = defaults.string(key);
    if (!id || id->isEmpty()) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        defaults.set(key, *id);
    }
    return *id;
}

} // namespace

// The backend, speech, sign-in and analytics addresses are fixed when the program is built. Only
// the identity endpoints, paths and the distinct id are found at run time.
LinuxApplicationSettings LinuxApplicationSettings::fromBuildSettings() {
    LinuxApplicationSettings settings;
    settings.backendBaseURL = QStringLiteral(MIRELO_BACKEND_BASE_URL);
    settings.streamingSpeechHost = QStringLiteral(MIRELO_STREAMING_SPEECH_HOST);
    settings.uploadTranscriptionHost = QStringLiteral(MIRELO_UPLOAD_TRANSCRIPTION_HOST);
    settings.identity = RestIdentityClient::endpointsFromEnvironment();
    settings.google = {QStringLiteral(MIRELO_GOOGLE_AUTHORIZATION_URL),
                       QStringLiteral(MIRELO_GOOGLE_TOKEN_URL), QStringLiteral(MIRELO_GOOGLE_CLIENT_SECRET)};
    settings.analytics = {QStringLiteral(MIRELO_ANALYTICS_PROJECT_KEY),
                          QStringLiteral(MIRELO_ANALYTICS_HOST)};
    // On a first run this writes to the user defaults as a side effect of building the settings.
    settings.analyticsDistinctId = storedAnalyticsDistinctId();
    settings.resourcesPath = Bundle::mainResourcesPath();
    settings.bundleIdentifier = QStringLiteral(MIRELO_BUNDLE_IDENTIFIER);
    settings.autostartFolder = XdgAutostartLoginItemService::defaultAutostartFolder();
    settings.executablePath = QCoreApplication::applicationFilePath();
    // The sign-in client opens the browser through this function, so tests can pass a different
    // one.
    settings.openBrowser = [](const QUrl& url) {
        return QDesktopServices::openUrl(url);
    };
    return settings;
}

// Declared in the order they must be made; they go in the reverse one.
struct LinuxApplication::Parts {
    // Members are built in the declaration order below, not the order written here. Each part
    // handed to another (network, keyring, bundle, captureService, screenLayout, audioOutput) is
    // declared above the part that takes it. The permissions lambda only reads
    // microphoneAuthorization when it is called.
    explicit Parts(const LinuxApplicationSettings& settings)
        : bundle(settings.resourcesPath, settings.bundleIdentifier)
        , keyring(settings.bundleIdentifier)
        , identity(network, keyring, settings.identity, bundle)
        , google(network, settings.google, settings.openBrowser)
        , analytics(network, settings.analyticsDistinctId)
        , loginItems(settings.autostartFolder, settings.bundleIdentifier, settings.executablePath)
        , permissions([this] { return microphoneAuthorization.microphoneStatus(); })
        , captureService(settings.bundleIdentifier)
        , capturer(captureService, screenLayout, settings.bundleIdentifier)
        , systemVoice(audioOutput)
        , backendProxy(network, settings.backendBaseURL) {}

    // The one HTTP client of the process: every part that sends a request is handed it.
    HttpClient network;
    Bundle bundle;
    NotificationCenter notifications;
    KeychainSecretStore keyring;
    RestIdentityClient identity;
    LoopbackGoogleSignInClient google;
    BatchingAnalyticsClient analytics;
    XdgAutostartLoginItemService loginItems;
    PulseAudioInput microphone;
    DesktopMicrophoneAuthorization microphoneAuthorization;
    X11PermissionChecks permissions;
    X11SessionLockMonitor sessionLock;
    X11ScreenCaptureService captureService;
    X11ScreenLayout screenLayout;
    // Made by the first part that follows the pointer, after the icon is up: it opens a
    // display connection of its own.
    std::unique_ptr<X11PointerTracker> madePointerTracker;
    X11WindowStacking windowStacking;
    X11WindowBackground windowBackground;
    X11SpriteWindows spriteWindows;
    X11CompositingMonitor compositingMonitor;
    X11WindowInputShape windowInputShape;
    X11WindowTaskbarExclusion windowTaskbarExclusion;
    X11KeyboardFocus keyboardFocus;
    CompanionScreenCapturer capturer;
    PulseAudioOutput audioOutput;
    PocketSphinxSpeechRecognition speechRecognition;
    EspeakSpeechSynthesizer systemVoice;
    QtStatusItem statusItem;
    DesktopWorkspace workspace;
    DesktopPermissionRequests permissionRequests;
    BackendProxyClient backendProxy;

    // The overlay and text-input factories both call this, so they share one tracker and its one
    // connection.
    X11PointerTracker& pointerTracker() {
        if (!madePointerTracker) {
            madePointerTracker = std::make_unique<X11PointerTracker>();
        }
        return *madePointerTracker;
    }

    CompanionManagerDependencies dependencies(const LinuxApplicationSettings& settings);
    AppPlatform platform(const LinuxApplicationSettings& settings);
};

// Every lambda captures this, so the manager that holds them must be gone before Parts is; the
// LinuxApplication destructor sees to that.
CompanionManagerDependencies LinuxApplication::Parts::dependencies(const LinuxApplicationSettings& settings) {
    CompanionManagerDependencies dependencies;
    // The URLs are captured by value, so settings need not outlive the call. Each call makes a new
    // manager with fresh provider factories, and a provider is only built when its factory runs.
    dependencies.makeDictationManager = [this, backend = settings.backendBaseURL,
                                         streamingHost = settings.streamingSpeechHost,
                                         uploadHost = settings.uploadTranscriptionHost] {
        TranscriptionProviderFactories factories;
        factories.bundle = &bundle;
        factories.streaming = [this, backend, streamingHost] {
            return std::make_unique<AssemblyAIStreamingTranscriptionProvider>(
                network, backend,
                AssemblyAIStreamingTranscriptionProvider::webSocketBaseAddress(streamingHost));
        };
        factories.upload = [this, uploadHost] {
            return std::make_unique<OpenAIAudioTranscriptionProvider>(network, bundle, uploadHost);
        };
        factories.onDevice = [this] {
            return std::make_unique<AppleSpeechTranscriptionProvider>(speechRecognition.factory());
        };
        return std::make_unique<DovanDictationManager>(factories, microphone, microphoneAuthorization);
    };
    // Each monitor made here, for the text panel and for clicks outside the panel owns its own
    // global input monitor; none is shared.
    dependencies.makeShortcutMonitor = [] {
        return std::make_unique<GlobalPushToTalkShortcutMonitor>(std::make_unique<X11GlobalInputMonitor>());
    };
    dependencies.makeOverlayWindowManager = [this] {
        return std::make_unique<OverlayWindowManager>(screenLayout, pointerTracker(), compositingMonitor,
                                                      windowStacking, windowBackground, spriteWindows);
    };
    dependencies.makeTextInputPanelManager = [this](std::function<void(const QString&)> onSubmitText) {
        return std::make_unique<TextInputPanelManager>(
            std::move(onSubmitText), screenLayout, pointerTracker(),
            std::make_unique<X11GlobalInputMonitor>(), keyboardFocus);
    };
    // The proxy address comes at call time from the manager, not from the settings.
    dependencies.makeTextToSpeechClient = [this](const QString& proxyURL) {
        return std::make_unique<ElevenLabsTTSClient>(network, proxyURL, audioOutput);
    };
    dependencies.makeClaudeAPI = [this](const QString& apiURL, const QString& model) {
        return std::make_unique<ClaudeAPI>(network, apiURL, model);
    };
    dependencies.captureAllScreens = [this] {
        return capturer.captureAllScreensAsJPEG();
    };
    dependencies.prepareScreenCapture = [this] {
        captureService.prepareForCapture();
    };
    // Plain pointers into Parts. They stay valid as long as Parts lives, which is longer than the
    // delegate and its manager.
    dependencies.backendProxy = &backendProxy;
    dependencies.identityClient = &identity;
    dependencies.googleSignInClient = &google;
    dependencies.permissionChecks = &permissions;
    dependencies.sessionLockMonitor = &sessionLock;
    dependencies.screenCaptureService = &captureService;
    dependencies.speechSynthesizer = &systemVoice;
    dependencies.audioOutput = &audioOutput;
    dependencies.backendBaseURL = settings.backendBaseURL;
    dependencies.analytics = &analytics;
    dependencies.bundle = &bundle;
    dependencies.notificationCenter = &notifications;
    return dependencies;
}

AppPlatform LinuxApplication::Parts::platform(const LinuxApplicationSettings& settings) {
    AppPlatform platform;
    platform.identityClient = &identity;
    platform.analyticsClient = &analytics;
    platform.analyticsConfiguration = settings.analytics;
    platform.googleSignInClient = &google;
    platform.loginItemService = &loginItems;
    platform.bundle = &bundle;
    platform.menuBarPanel.statusItem = &statusItem;
    platform.menuBarPanel.screenLayout = &screenLayout;
    platform.menuBarPanel.makeClickOutsideMonitor = [] {
        return std::make_unique<X11GlobalInputMonitor>();
    };
    // Asked each time it is called, so it follows focus changes after launch.
    platform.menuBarPanel.isApplicationActive = [] {
        return QGuiApplication::applicationState() == Qt::ApplicationActive;
    };
    platform.menuBarPanel.compositingMonitor = &compositingMonitor;
    platform.menuBarPanel.windowInputShape = &windowInputShape;
    platform.menuBarPanel.windowTaskbarExclusion = &windowTaskbarExclusion;
    platform.menuBarPanel.panelServices = {&permissions, &permissionRequests,     &microphoneAuthorization,
                                           &workspace,   settings.executablePath, &notifications};
    return platform;
}

// Parts is fully built before the delegate is made in the body, so every pointer the delegate
// receives already points to a constructed part.
LinuxApplication::LinuxApplication(LinuxApplicationSettings settings)
    : m_parts(std::make_unique<Parts>(settings)) {
    m_delegate =
        std::make_unique<CompanionAppDelegate>(m_parts->dependencies(settings), m_parts->platform(settings));
}

LinuxApplication::~LinuxApplication() {
    // The delegate and the manager it owns use the parts, so they go first.
    m_delegate.reset();
    // What they had under way (a question, say) was cancelled with them. A cancelled wait ends
    // on the event loop's next turn, which a program that is quitting does not run again: it
    // gets that turn here, while the parts it may still touch are all here.
    QCoreApplication::sendPostedEvents();
}

BatchingAnalyticsClient& LinuxApplication::analytics() {
    return m_parts->analytics;
}

int LinuxApplication::run(const QList<QUrl>& urls) {
    auto& delegate = *m_delegate;
    // The delegate is the context object, so the connection ends by itself if the delegate is
    // destroyed.
    const auto termination =
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &delegate,
                         [&delegate] { delegate.applicationWillTerminate(); });
    // A zero-delay timer runs the launch on the first turn of the loop that exec() starts, once
    // the application object is ready.
    QTimer::singleShot(0, &delegate, [this, urls] {
        m_delegate->applicationDidFinishLaunching();
        warmUpScreenCapture();
        // The icon is up: the sound server is asked now, so that whether there is a
        // microphone is known by the first press.
        m_parts->microphone.startWatching();
        // URLs given at start are offered only after the launch steps, once the sign-in client's
        // surroundings are configured.
        if (!urls.isEmpty()) {
            m_delegate->openURLs(urls);
        }
    });

    const int status = QCoreApplication::exec();
    // By the time exec() returns, termination has been handled. The connection is dropped before
    // the extra loop in sendLastAnalytics runs.
    QObject::disconnect(termination);
    // Runs after the loop, so the events logged during termination are among those sent.
    sendLastAnalytics();
    return status;
}

void LinuxApplication::sendLastAnalytics() {
    // The flush is bounded by kLastAnalyticsSeconds (2). Its result reports whether the batches
    // are already done.
    const auto flush = m_parts->analytics.flushBeforeQuit(kLastAnalyticsSeconds);
    // Nothing waiting to send: no loop is run and the program ends at once.
    if (flush.isFinished()) {
        return;
    }
    // The program's loop, run again for the batches' answers; another request to end (a
    // second SIGTERM, say) ends it earlier.
    QEventLoop loop;
    // The loop may already have ended and been destroyed by the time the flush finishes. The
    // guarded pointer is then null, and nothing is quit.
    flush.onFinished([loop = QPointer(&loop)] {
        if (loop) {
            loop->quit();
        }
    });
    loop.exec();
}

// Runs after the launch steps, once the icon is up, so preparing capture does not hold back the
// first thing the user sees.
void LinuxApplication::warmUpScreenCapture() {
    // Where capture cannot see the screen (a Wayland session), nothing is captured at all.
    if (m_parts->permissions.hasScreenCaptureAccess()) {
        m_parts->captureService.warmUp();
    }
}

} // namespace mirelo
