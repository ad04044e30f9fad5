#pragma once

// CompanionManager: the hub. Created once by the application delegate and alive for the
// whole run; the panel sees only what CompanionPanelState offers, the overlay only what
// CompanionOverlayState offers. It owns the dictation manager, the shortcut monitor,
// the overlay window manager and, created on first use, the typed-question panel, the chat client and the
// speech client; the backend proxy client is the application's.
// Lives on the main thread, its destruction included. Every task it starts, the ones it hands
// back to a caller and the ones nobody waits for included, ends with it.
//
// A facade over parts with state of their own, each with its own tests; the operations and
// the published state named for them below forward to them:
//   CompanionAccount     the signed-in user: sign-in, sign-out, validation, profiles
//   AccountSession       the signed-in account's own state (the account's)
//   MemorySessions       the memory sessions on the backend proxy
//   CompanionOnboarding  the Start button, the music and the typed prompt
//   CompanionTurn        one question's turn: capture, chat, reply, pointing
// What it keeps itself: the settings, the permissions, the overlay's visibility and the
// shortcut with the voice front, split by concern:
//   CompanionManager.cpp              state, settings, start() and stop()
//   CompanionManager+Permissions.cpp  permission polling
//   CompanionManager+Shortcut.cpp     the shortcut and the voice front, and the locked session

#include "Clients/CompanionScreenCapture.h"
#include "Companion/AccountSession.h"
#include "Companion/CompanionAccount.h"
#include "Companion/CompanionDefaults.h"
#include "Companion/CompanionOnboarding.h"
#include "Companion/CompanionPanelState.h"
#include "Companion/CompanionTurn.h"
#include "Companion/CompanionTypes.h"
#include "Companion/DictationControl.h"
#include "Companion/MemorySessions.h"
#include "Companion/OverlayControl.h"
#include "Companion/ShortcutMonitorControl.h"
#include "Companion/TextInputPanelControl.h"
#include "Platform/GoogleSignInClient.h"
#include "Platform/IdentityClient.h"
#include "Support/Clock.h"
#include "Support/Task.h"
#include "Support/TaskScope.h"

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <functional>
#include <memory>
#include <optional>

class QWindow;

namespace mirelo {

class AnalyticsClient;
class AudioOutput;
class AudioPlayer;
class BackendProxy;
class Bundle;
class ClaudeAPI;
class NotificationCenter;
class PermissionChecks;
class ScreenCaptureService;
class SessionLockMonitor;
class SpeechSynthesizer;
class TextToSpeechClient;

// What the app supplies: the owned objects are made through factories so that tests build
// the same manager with fakes.
struct CompanionManagerDependencies {
    std::function<std::unique_ptr<DictationControl>()> makeDictationManager;
    std::function<std::unique_ptr<ShortcutMonitorControl>()> makeShortcutMonitor;
    std::function<std::unique_ptr<OverlayControl>()> makeOverlayWindowManager;
    // Given the handler that submitted text must reach.
    std::function<std::unique_ptr<TextInputPanelControl>(std::function<void(const QString&)> onSubmitText)>
        makeTextInputPanelManager;
    std::function<std::unique_ptr<TextToSpeechClient>(const QString& proxyURL)> makeTextToSpeechClient;
    // The chat client for the proxy's chat path, made on first use with the chosen model.
    std::function<std::unique_ptr<ClaudeAPI>(const QString& apiURL, const QString& model)> makeClaudeAPI;
    // Every display, the one under the pointer first; may fail.
    std::function<Task<QList<CompanionScreenCapture>>()> captureAllScreens;
    // A question begins (the shortcut is pressed); its capture follows once it has been
    // spoken or typed, and may get ready meanwhile. Optional.
    std::function<void()> prepareScreenCapture;
    // The backend proxy's own paths: login validation, assistant profiles, memory sessions.
    BackendProxy* backendProxy = nullptr;
    IdentityClient* identityClient = nullptr;
    GoogleSignInClient* googleSignInClient = nullptr;
    PermissionChecks* permissionChecks = nullptr;
    // While the session is locked nothing acts or shows. Optional: without one it never is.
    SessionLockMonitor* sessionLockMonitor = nullptr;
    // The screen-content request's test capture.
    ScreenCaptureService* screenCaptureService = nullptr;
    // The system voice that apologises for a failed turn.
    SpeechSynthesizer* speechSynthesizer = nullptr;
    // Plays the onboarding music; without one onboarding goes on silently.
    AudioOutput* audioOutput = nullptr;
    // The backend proxy's base URL, without a trailing slash.
    QString backendBaseURL;
    // Where usage events go, the program's resources, and the in-process notifications (the
    // panel's dismissal). Required; the application's, alive as long as the manager.
    AnalyticsClient* analytics = nullptr;
    const Bundle* bundle = nullptr;
    NotificationCenter* notificationCenter = nullptr;
};

class CompanionManager final : public CompanionPanelState {
    Q_OBJECT
    Q_PROPERTY(bool isBrisolCursorEnabled READ isBrisolCursorEnabled NOTIFY isBrisolCursorEnabledChanged)

public:
    explicit CompanionManager(CompanionManagerDependencies dependencies, QObject* parent = nullptr);
    ~CompanionManager() override;

    // Lifecycle.
    void start();
    void stop();

    // Published state.
    CompanionVoiceState voiceState() const override { return m_turn->voiceState(); }
    double currentAudioPowerLevel() const override { return m_currentAudioPowerLevel; }
    bool isStarted() const override { return m_isStarted; }
    bool hasAccessibilityPermission() const override { return m_hasAccessibilityPermission; }
    bool hasScreenRecordingPermission() const override { return m_hasScreenRecordingPermission; }
    bool hasMicrophonePermission() const override { return m_hasMicrophonePermission; }
    bool hasScreenContentPermission() const override { return m_hasScreenContentPermission; }
    std::optional<QPointF> detectedElementScreenLocation() const override {
        return m_turn->detectedElementScreenLocation();
    }
    std::optional<QRectF> detectedElementDisplayFrame() const override {
        return m_turn->detectedElementDisplayFrame();
    }
    std::optional<QString> detectedElementBubbleText() const override {
        return m_turn->detectedElementBubbleText();
    }
    QString onboardingPromptText() const override { return m_onboarding->onboardingPromptText(); }
    double onboardingPromptOpacity() const override { return m_onboarding->onboardingPromptOpacity(); }
    bool showOnboardingPrompt() const override { return m_onboarding->showOnboardingPrompt(); }
    QString textModeDisplayText() const override { return m_turn->textModeDisplayText(); }
    bool isOverlayVisible() const override { return m_isOverlayVisible; }
    qint64 newSessionAnimationTrigger() const override { return m_newSessionAnimationTrigger; }
    qint64 cancelPointingTrigger() const override { return m_cancelPointingTrigger; }
    QString selectedModel() const override { return m_selectedModel; }
    QList<AssistantProfile> availableAssistantProfiles() const override {
        return m_account->availableAssistantProfiles();
    }
    std::optional<QString> selectedAssistantProfileId() const override {
        return m_selectedAssistantProfileId;
    }
    PromptInputMode promptInputMode() const override { return m_promptInputMode; }
    bool isBrisolCursorEnabled() const { return m_isBrisolCursorEnabled; }
    bool isFirebaseSignedIn() const override { return m_account->isFirebaseSignedIn(); }
    std::optional<QString> firebaseSignedInUserDisplayLabel() const override {
        return m_account->firebaseSignedInUserDisplayLabel();
    }
    std::optional<QString> firebaseAuthenticationErrorMessage() const override {
        return m_account->firebaseAuthenticationErrorMessage();
    }
    bool isFirebaseAuthenticationInProgress() const override {
        return m_account->isFirebaseAuthenticationInProgress();
    }
    bool isRequestingScreenContent() const override { return m_isRequestingScreenContent; }

    // Derived values.
    bool allPermissionsGranted() const override;
    std::optional<AssistantProfile> selectedAssistantProfile() const override;

    // Settings the panel changes.
    void setSelectedModel(const QString& model) override;
    void setPromptInputMode(PromptInputMode mode) override;
    void setSelectedAssistantProfileId(const std::optional<QString>& id) override;
    void setIsRequestingScreenContent(bool requesting) override;
    static PromptInputMode storedPromptInputMode();

    // Lazy members.
    ClaudeAPI& claudeAPI();
    TextToSpeechClient& elevenLabsTTSClient();
    TextInputPanelControl& textInputPanelManager();

    // The parts.
    CompanionAccount& account() const { return *m_account; }
    CompanionOnboarding& onboarding() const { return *m_onboarding; }
    CompanionTurn& turn() const { return *m_turn; }

    // Plain state other parts read. The account's state is its session's: none while no
    // account has signed in since the last sign-out.
    const AccountSession* accountSession() const { return m_account->accountSession(); }
    const Task<void>& currentResponseTask() const { return m_turn->currentResponseTask(); }

    // Permissions.
    void refreshAllPermissions();
    void startAccessibilityCheckTimer();
    // A 320 x 240 test capture of the first display; its success grants screen content.
    // Never fails; clears isRequestingScreenContent when it ends, whatever the outcome.
    Task<void> requestScreenContentPermission() override;
    void applyScreenContentPermissionResult(bool didCapture);

    // The account's operations and the assistant profiles: CompanionAccount's, which says
    // what each does. The sign-in form writes one message of its own (a Google sign-in
    // without a window).
    void configureFirebaseAuthStateListener();
    Task<void> signInWithEmail(QString emailAddress, QString password) override;
    Task<void> createAccountWithEmail(QString emailAddress, QString password) override;
    Task<void> signInWithGoogleUsingPresentingWindow(QWindow* presentingWindow) override;
    void cancelGoogleSignIn() override;
    void cancelEmailSignIn() override;
    void signOut() override;
    void setFirebaseAuthenticationErrorMessage(const std::optional<QString>& message) override;
    static QString userFacingMessageForAuthenticationError(const PlatformError& error);
    static QString userFacingMessageForAuthenticationError(const std::exception_ptr& error);
    Task<void> fetchAssistantProfiles() override;

    // The shortcut and the voice front.
    void handleShortcutTransition(ShortcutTransition transition);
    void startNewMemorySession();
    void handleEscapeKey();
    void updateVoiceState(bool isRecording, bool isFinalizing, bool isPreparing);
    void clearDetectedElementLocation() override;
    void handleTypedQuestion(const QString& text);
    void handleDictatedTranscript(const QString& transcript);
    void scheduleTransientHideIfNeeded();
    // Onboarding: the panel's Start button, and the prompt the welcome hands over to.
    static inline const QString& kOnboardingPromptText = CompanionOnboarding::kOnboardingPromptText;
    void startOnboarding() override;
    void startOnboardingPrompt() override;
    void hideOnboardingPrompt();
    // The onboarding music while it plays.
    const AudioPlayer* onboardingMusicPlayer() const { return m_onboarding->onboardingMusicPlayer(); }

    // The turn. A cancelled turn ends quietly.
    void sendTranscriptToClaudeWithScreenshot(const QString& transcript);

signals:
    void isBrisolCursorEnabledChanged();

private:
    // Setters of published state: each returns early on an equal value and emits once.
    void setCurrentAudioPowerLevel(double level);
    void incrementCancelPointingTrigger();
    void incrementNewSessionAnimationTrigger();
    void setHasAccessibilityPermission(bool granted);
    void setHasScreenRecordingPermission(bool granted);
    void setHasMicrophonePermission(bool granted);
    void setHasScreenContentPermission(bool granted);
    void setIsOverlayVisible(bool visible);
    void setIsStarted(bool started);

    // The parts' published state is the manager's.
    void forwardPartSignals();
    // The shortcut and the voice front.
    Task<void> startKeyboardShortcutDictation();
    // Ends what a press began (the recording or the question field) without sending anything.
    void undoShortcutPress();
    // A locked session: what is under way ends unsent and the overlay goes until it is unlocked.
    bool isSessionLocked();
    void handleSessionLockedChanged(bool locked);
    Task<void> hideOverlayWhenIdle();
    void showOverlayForQuestionIfHidden();
    void stopReplySpeech();

    void bindVoiceStateToDictationManager();
    void bindAudioPowerLevelToDictationManager();
    void bindGlobalShortcutMonitor();
    void showOverlayOnAllScreens();
    bool hasCompletedOnboarding() const;
    void updateOverlayForAuthenticationState(const std::optional<IdentityUser>& user);
    void endSignedOutAccountWork();
    Task<void> runScreenContentPermissionRequest();
    MemorySessions& memorySessions();

    CompanionManagerDependencies m_dependencies;

    double m_currentAudioPowerLevel = 0;
    bool m_hasAccessibilityPermission = false;
    bool m_hasScreenRecordingPermission = false;
    bool m_hasMicrophonePermission = false;
    bool m_hasScreenContentPermission = false;
    std::unique_ptr<DictationControl> m_dovanDictationManager;
    std::unique_ptr<ShortcutMonitorControl> m_globalPushToTalkShortcutMonitor;
    std::unique_ptr<OverlayControl> m_overlayWindowManager;
    std::unique_ptr<TextInputPanelControl> m_textInputPanelManager;
    std::unique_ptr<ClaudeAPI> m_claudeAPI;
    std::unique_ptr<TextToSpeechClient> m_elevenLabsTTSClient;
    QMetaObject::Connection m_shortcutTransitionCancellable;
    QMetaObject::Connection m_newSessionShortcutCancellable;
    QMetaObject::Connection m_escapeKeyCancellable;
    QList<QMetaObject::Connection> m_voiceStateCancellable;
    QMetaObject::Connection m_audioPowerCancellable;
    TimerHandle m_accessibilityCheckTimer;
    bool m_isOverlayVisible = false;
    qint64 m_newSessionAnimationTrigger = 0;
    qint64 m_cancelPointingTrigger = 0;
    QString m_selectedModel;
    std::optional<QString> m_selectedAssistantProfileId;
    PromptInputMode m_promptInputMode = PromptInputMode::speaking;
    bool m_isBrisolCursorEnabled = true;
    bool m_isRequestingScreenContent = false;
    bool m_isStarted = false;
    // A press was acted on and has not been released or cancelled yet.
    bool m_isShortcutPressActive = false;
    // The parts, each made before the ones that use it and destroyed after them.
    std::unique_ptr<CompanionAccount> m_account;
    // Made on first use.
    std::unique_ptr<MemorySessions> m_memorySessions;
    std::unique_ptr<CompanionOnboarding> m_onboarding;
    std::unique_ptr<CompanionTurn> m_turn;
    // Only the latest of each counts. A release cancels the pending start, which is how it
    // reaches the dictation manager.
    TaskSlot m_pendingKeyboardShortcutStart;
    TaskSlot m_transientHide;
    // Every other task started here; last, so that it goes first.
    TaskScope m_tasks;
};

} // namespace mirelo
