#pragma once

// CompanionManager: the hub. Created once by the application delegate and alive for the
// whole run; the panel observes its published properties and calls its operations, the
// overlay sees only what CompanionOverlayState offers. It owns the dictation manager, the shortcut monitor,
// the overlay window manager and, created on first use, the typed-question panel, the chat client and the
// speech client; the backend proxy client is the application's.
// Lives on the main thread, its destruction included. Every task it starts, the ones it hands
// back to a caller and the ones nobody waits for included, ends with it: its destruction
// cancels them.
//
// Its parts with state of their own: the signed-in account's session (AccountSession) and the
// memory sessions (MemorySessions); the operations named for them below forward to them.
//
// The implementation is split by concern:
//   CompanionManager.cpp              state, settings, start() and stop()
//   CompanionManager+Permissions.cpp  permission polling
//   CompanionManager+Account.cpp      the signed-in user
//   CompanionManager+Profiles.cpp     assistant profiles
//   CompanionManager+Shortcut.cpp     the shortcut and the voice front
//   CompanionManager+Turn.cpp         one question's turn
//   CompanionManager+Onboarding.cpp   onboarding: the music and the typed prompt

#include "Clients/CompanionScreenCapture.h"
#include "Clients/MemoryContextData.h"
#include "Companion/AccountSession.h"
#include "Companion/CompanionOverlayState.h"
#include "Companion/CompanionTypes.h"
#include "Companion/DictationControl.h"
#include "Companion/MemorySessions.h"
#include "Companion/OverlayControl.h"
#include "Companion/PointingTag.h"
#include "Companion/ShortcutMonitorControl.h"
#include "Companion/TextInputPanelControl.h"
#include "Platform/GoogleSignInClient.h"
#include "Platform/IdentityClient.h"
#include "Support/Clock.h"
#include "Support/Task.h"

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <functional>
#include <memory>
#include <optional>

class QWindow;

namespace mirelo {

class AudioOutput;
class AudioPlayer;
class BackendProxy;
class ClaudeAPI;
class PermissionChecks;
class ScreenCaptureService;
class SpeechSynthesizer;
class TextToSpeechClient;

// User-defaults keys of the core.
namespace DefaultsKey {
inline const QString selectedClaudeModel = QStringLiteral("selectedClaudeModel");
inline const QString selectedAssistantProfileId = QStringLiteral("selectedAssistantProfileId");
inline const QString promptInputMode = QStringLiteral("promptInputMode");
inline const QString isBrisolCursorEnabled = QStringLiteral("isBrisolCursorEnabled");
inline const QString hasCompletedOnboarding = QStringLiteral("hasCompletedOnboarding");
inline const QString hasScreenContentPermission = QStringLiteral("hasScreenContentPermission");
inline const QString hasPreviouslyConfirmedScreenRecordingPermission =
    QStringLiteral("com.orveldovan.hasPreviouslyConfirmedScreenRecordingPermission");
} // namespace DefaultsKey

inline const QString kDefaultClaudeModel = QStringLiteral("claude-sonnet-4-6");
inline const QString kDismissPanelNotification = QStringLiteral("brisolDismissPanel");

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
    // The backend proxy's own paths: login validation, assistant profiles, memory sessions.
    BackendProxy* backendProxy = nullptr;
    IdentityClient* identityClient = nullptr;
    GoogleSignInClient* googleSignInClient = nullptr;
    PermissionChecks* permissionChecks = nullptr;
    // The screen-content request's test capture.
    ScreenCaptureService* screenCaptureService = nullptr;
    // The system voice that apologises for a failed turn.
    SpeechSynthesizer* speechSynthesizer = nullptr;
    // Plays the onboarding music; without one onboarding goes on silently.
    AudioOutput* audioOutput = nullptr;
    // The backend proxy's base URL, without a trailing slash.
    QString backendBaseURL;
};

class CompanionManager final : public CompanionOverlayState {
    Q_OBJECT
    Q_PROPERTY(bool hasAccessibilityPermission READ hasAccessibilityPermission NOTIFY
                   hasAccessibilityPermissionChanged)
    Q_PROPERTY(bool hasScreenRecordingPermission READ hasScreenRecordingPermission NOTIFY
                   hasScreenRecordingPermissionChanged)
    Q_PROPERTY(
        bool hasMicrophonePermission READ hasMicrophonePermission NOTIFY hasMicrophonePermissionChanged)
    Q_PROPERTY(bool hasScreenContentPermission READ hasScreenContentPermission NOTIFY
                   hasScreenContentPermissionChanged)
    Q_PROPERTY(bool isOverlayVisible READ isOverlayVisible NOTIFY isOverlayVisibleChanged)
    Q_PROPERTY(QString selectedModel READ selectedModel WRITE setSelectedModel NOTIFY selectedModelChanged)
    Q_PROPERTY(std::optional<QString> selectedAssistantProfileId READ selectedAssistantProfileId WRITE
                   setSelectedAssistantProfileId NOTIFY selectedAssistantProfileIdChanged)
    Q_PROPERTY(mirelo::PromptInputMode promptInputMode READ promptInputMode WRITE setPromptInputMode NOTIFY
                   promptInputModeChanged)
    Q_PROPERTY(bool isBrisolCursorEnabled READ isBrisolCursorEnabled NOTIFY isBrisolCursorEnabledChanged)
    Q_PROPERTY(bool isFirebaseSignedIn READ isFirebaseSignedIn NOTIFY isFirebaseSignedInChanged)
    Q_PROPERTY(std::optional<QString> firebaseSignedInUserDisplayLabel READ firebaseSignedInUserDisplayLabel
                   NOTIFY firebaseSignedInUserDisplayLabelChanged)
    Q_PROPERTY(std::optional<QString> firebaseAuthenticationErrorMessage READ
                   firebaseAuthenticationErrorMessage NOTIFY firebaseAuthenticationErrorMessageChanged)
    Q_PROPERTY(bool isFirebaseAuthenticationInProgress READ isFirebaseAuthenticationInProgress NOTIFY
                   isFirebaseAuthenticationInProgressChanged)
    Q_PROPERTY(bool isRequestingScreenContent READ isRequestingScreenContent WRITE
                   setIsRequestingScreenContent NOTIFY isRequestingScreenContentChanged)

public:
    explicit CompanionManager(CompanionManagerDependencies dependencies, QObject* parent = nullptr);
    ~CompanionManager() override;

    // Lifecycle.
    void start();
    void stop();

    // Published state.
    CompanionVoiceState voiceState() const override { return m_voiceState; }
    double currentAudioPowerLevel() const override { return m_currentAudioPowerLevel; }
    bool hasAccessibilityPermission() const { return m_hasAccessibilityPermission; }
    bool hasScreenRecordingPermission() const { return m_hasScreenRecordingPermission; }
    bool hasMicrophonePermission() const { return m_hasMicrophonePermission; }
    bool hasScreenContentPermission() const { return m_hasScreenContentPermission; }
    std::optional<QPointF> detectedElementScreenLocation() const override {
        return m_detectedElementScreenLocation;
    }
    std::optional<QRectF> detectedElementDisplayFrame() const override {
        return m_detectedElementDisplayFrame;
    }
    std::optional<QString> detectedElementBubbleText() const override { return m_detectedElementBubbleText; }
    QString onboardingPromptText() const override { return m_onboardingPromptText; }
    double onboardingPromptOpacity() const override { return m_onboardingPromptOpacity; }
    bool showOnboardingPrompt() const override { return m_showOnboardingPrompt; }
    QString textModeDisplayText() const override { return m_textModeDisplayText; }
    bool isOverlayVisible() const { return m_isOverlayVisible; }
    qint64 newSessionAnimationTrigger() const override { return m_newSessionAnimationTrigger; }
    qint64 cancelPointingTrigger() const override { return m_cancelPointingTrigger; }
    QString selectedModel() const { return m_selectedModel; }
    QList<AssistantProfile> availableAssistantProfiles() const { return m_availableAssistantProfiles; }
    std::optional<QString> selectedAssistantProfileId() const { return m_selectedAssistantProfileId; }
    PromptInputMode promptInputMode() const override { return m_promptInputMode; }
    bool isBrisolCursorEnabled() const { return m_isBrisolCursorEnabled; }
    bool isFirebaseSignedIn() const { return m_isFirebaseSignedIn; }
    std::optional<QString> firebaseSignedInUserDisplayLabel() const {
        return m_firebaseSignedInUserDisplayLabel;
    }
    std::optional<QString> firebaseAuthenticationErrorMessage() const {
        return m_firebaseAuthenticationErrorMessage;
    }
    bool isFirebaseAuthenticationInProgress() const { return m_isFirebaseAuthenticationInProgress; }
    bool isRequestingScreenContent() const { return m_isRequestingScreenContent; }

    // Derived values.
    bool allPermissionsGranted() const;
    std::optional<AssistantProfile> selectedAssistantProfile() const;

    // Settings the panel changes.
    void setSelectedModel(const QString& model);
    void setPromptInputMode(PromptInputMode mode);
    // The panel stores the id itself.
    void setSelectedAssistantProfileId(const std::optional<QString>& id);
    // The panel raises it before requestScreenContentPermission(), which clears it.
    void setIsRequestingScreenContent(bool requesting);
    static PromptInputMode storedPromptInputMode();

    // Owned objects and lazy members.
    DictationControl& dovanDictationManager() const { return *m_dovanDictationManager; }
    ShortcutMonitorControl& globalPushToTalkShortcutMonitor() const {
        return *m_globalPushToTalkShortcutMonitor;
    }
    OverlayControl& overlayWindowManager() const { return *m_overlayWindowManager; }
    ClaudeAPI& claudeAPI();
    TextToSpeechClient& elevenLabsTTSClient();
    TextInputPanelControl& textInputPanelManager();

    // Plain state other parts read. The account's state is its session's: none while no
    // account has signed in since the last sign-out.
    const AccountSession* accountSession() const { return m_accountSession.get(); }
    QList<ConversationExchange> conversationHistory() const;
    std::optional<QString> currentMemorySessionId() const;
    const Task<void>& currentResponseTask() const { return m_currentResponseTask; }

    // Permissions.
    void refreshAllPermissions();
    void startAccessibilityCheckTimer();
    // A 320 x 240 test capture of the first display; its success grants screen content.
    // Never fails; clears isRequestingScreenContent when it ends, whatever the outcome.
    Task<void> requestScreenContentPermission();
    void applyScreenContentPermissionResult(bool didCapture);

    // Account. The three sign-ins never fail: a failure lands in
    // firebaseAuthenticationErrorMessage. Cancelling the returned task abandons the attempt.
    void configureFirebaseAuthStateListener();
    Task<void> signInWithEmail(QString emailAddress, QString password);
    Task<void> createAccountWithEmail(QString emailAddress, QString password);
    // The browser flow needs no window here; `presentingWindow` may be null.
    Task<void> signInWithGoogleUsingPresentingWindow(QWindow* presentingWindow);
    // Ends a Google sign-in still in the browser or exchanging its code, as closing Google's
    // page does: the attempt ends with the cancelled message. Nothing when none is open.
    void cancelGoogleSignIn();
    void signOut();
    // The sign-in form writes one message of its own (a Google sign-in without a window).
    void setFirebaseAuthenticationErrorMessage(const std::optional<QString>& message);
    // The one short message the sign-in form shows for `error`.
    static QString userFacingMessageForAuthenticationError(const PlatformError& error);
    static QString userFacingMessageForAuthenticationError(const std::exception_ptr& error);

    // Assistant profiles. Never fails.
    Task<void> fetchAssistantProfiles();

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
    static const QString kOnboardingPromptText;
    void startOnboarding();
    void startOnboardingPrompt() override;
    void hideOnboardingPrompt();
    void playOnboardingMusic();
    void stopOnboardingMusic();
    void fadeOutOnboardingMusic();
    // The onboarding music while it plays.
    const AudioPlayer* onboardingMusicPlayer() const { return m_onboardingMusicPlayer.get(); }

    // The turn, and what it asks of the account and the memory sessions. A cancelled turn
    // ends quietly; the operations below end with CancellationError when their task is
    // cancelled, and otherwise fail only where they say so.
    void sendTranscriptToClaudeWithScreenshot(const QString& transcript);
    // Never fails: none when signed out or on error.
    Task<std::optional<QString>> fetchFreshFirebaseIDToken();
    Task<QString> createMemorySessionIfNeeded(QString goal);
    Task<MemoryContextData> requestMemoryContext(QString sessionId, QString userInput);
    // Never fails: none without a session or on error.
    Task<std::optional<MemoryContextData>> fetchMemoryContextIfAvailable(std::optional<QString> sessionId,
                                                                         QString userInput);
    Task<void> persistMemoryStep(QString sessionId, QString userInstruction, QString speech,
                                 PointingParseResult pointingResult);

signals:
    void hasAccessibilityPermissionChanged();
    void hasScreenRecordingPermissionChanged();
    void hasMicrophonePermissionChanged();
    void hasScreenContentPermissionChanged();
    void isOverlayVisibleChanged();
    void selectedModelChanged();
    void availableAssistantProfilesChanged();
    void selectedAssistantProfileIdChanged();
    void isBrisolCursorEnabledChanged();
    void isFirebaseSignedInChanged();
    void firebaseSignedInUserDisplayLabelChanged();
    void firebaseAuthenticationErrorMessageChanged();
    void isFirebaseAuthenticationInProgressChanged();
    void isRequestingScreenContentChanged();

private:
    // Setters of published state: each returns early on an equal value and emits once.
    void setVoiceState(CompanionVoiceState state);
    void setCurrentAudioPowerLevel(double level);
    void setDetectedElementScreenLocation(const std::optional<QPointF>& location);
    void setDetectedElementDisplayFrame(const std::optional<QRectF>& frame);
    void setDetectedElementBubbleText(const std::optional<QString>& text);
    void setOnboardingPromptText(const QString& text);
    void setOnboardingPromptOpacity(double opacity);
    void setShowOnboardingPrompt(bool show);
    void setTextModeDisplayText(const QString& text);
    void incrementCancelPointingTrigger();
    void incrementNewSessionAnimationTrigger();
    void setHasAccessibilityPermission(bool granted);
    void setHasScreenRecordingPermission(bool granted);
    void setHasMicrophonePermission(bool granted);
    void setHasScreenContentPermission(bool granted);
    void setIsOverlayVisible(bool visible);
    void setAvailableAssistantProfiles(const QList<AssistantProfile>& profiles);
    void setIsFirebaseSignedIn(bool signedIn);
    void setFirebaseSignedInUserDisplayLabel(const std::optional<QString>& label);
    void setIsFirebaseAuthenticationInProgress(bool inProgress);

    // Ends the wait on a later turn of the event loop, the way a newly started task only
    // begins once the current work is done.
    static detail::CallbackAwaiter<void> nextTurnOfEventLoop();
    // The shortcut and the voice front.
    Task<void> startKeyboardShortcutDictation();
    Task<void> hideOverlayWhenIdle();
    void showOverlayForQuestionIfHidden();
    void stopReplySpeech();

    void bindVoiceStateToDictationManager();
    void bindAudioPowerLevelToDictationManager();
    void bindGlobalShortcutMonitor();
    void showOverlayOnAllScreens();
    bool hasCompletedOnboarding() const;
    void handleFirebaseAuthStateChange(const std::optional<IdentityUser>& user);
    void updateOverlayForAuthenticationState(const std::optional<IdentityUser>& user);
    void syncFirebaseUserWithBackendIfNeeded(const IdentityUser& user);
    // The session of `user`'s account: the current one when it is that account's, else a
    // new one in its place.
    AccountSession& accountSessionFor(const IdentityUser& user);
    Task<void> signInOrCreateAccountWithEmail(QString emailAddress, QString password, bool createAccount);
    Task<void> signInWithGoogle(QWindow* presentingWindow);
    Task<void> loadAssistantProfiles();
    Task<void> runScreenContentPermissionRequest();
    Task<void> awaitGoogleSignInAndCredential(QWindow* presentingWindow);
    // Runs one sign-in attempt with the progress flag set and its failure turned into the message.
    Task<void> runFirebaseAuthenticationAttempt(std::function<Task<void>()> attempt);
    void configureGoogleSignInClientID();
    static std::optional<QString> readGoogleServiceInfoValue(const QString& key);
    // Never fails. Runs bound to `session`, whose results it delivers.
    Task<void> syncFirebaseLoginWithBackend(AccountSession& session, IdentityUser user);
    // The user's ID token and the database user id the proxy validated it for.
    struct ValidatedLogin {
        QString databaseUserId;
        QString idToken;
    };
    Task<ValidatedLogin> validateFirebaseLogin(IdentityUser user);
    // The user's current ID token; fails ("MireloFirebaseAuth" -2) when there is none or
    // the user is no longer the signed-in one.
    Task<QString> awaitFirebaseIDToken(IdentityUser user);
    Task<QString> validateFirebaseIDTokenWithWorker(QString token);
    // A request that carried `token` failed with `error`: when the backend refused the
    // token itself (401), the identity client is told, so the next request gets a new one.
    static void noteRefusedFirebaseIDToken(IdentityClient* identity, const std::exception_ptr& error,
                                           const std::optional<QString>& token);
    // The turn's steps.
    Task<void> runTurn(QString transcript);
    void handleResponseFailure(const std::exception_ptr& error, bool isTextMode,
                               const CancellationToken& turn);
    void handleSpeechFailure(const std::exception_ptr& error, const CancellationToken& turn);
    void reportTurnFailure(const QString& event, const QString& logPrefix, const std::exception_ptr& error);
    void finishTurn(const CancellationToken& turn);
    MemorySessions& memorySessions();
    // Keeps `task` until it ends, to cancel it if the manager goes first.
    Task<void> ownTask(Task<void> task);

    CompanionManagerDependencies m_dependencies;

    CompanionVoiceState m_voiceState = CompanionVoiceState::idle;
    double m_currentAudioPowerLevel = 0;
    bool m_hasAccessibilityPermission = false;
    bool m_hasScreenRecordingPermission = false;
    bool m_hasMicrophonePermission = false;
    bool m_hasScreenContentPermission = false;
    std::optional<QPointF> m_detectedElementScreenLocation;
    std::optional<QRectF> m_detectedElementDisplayFrame;
    std::optional<QString> m_detectedElementBubbleText;
    QString m_onboardingPromptText;
    double m_onboardingPromptOpacity = 0;
    bool m_showOnboardingPrompt = false;
    std::unique_ptr<DictationControl> m_dovanDictationManager;
    std::unique_ptr<ShortcutMonitorControl> m_globalPushToTalkShortcutMonitor;
    std::unique_ptr<OverlayControl> m_overlayWindowManager;
    QString m_textModeDisplayText;
    std::unique_ptr<TextInputPanelControl> m_textInputPanelManager;
    std::unique_ptr<ClaudeAPI> m_claudeAPI;
    std::unique_ptr<TextToSpeechClient> m_elevenLabsTTSClient;
    std::unique_ptr<AccountSession> m_accountSession;
    std::unique_ptr<MemorySessions> m_memorySessions;
    Task<void> m_currentResponseTask;
    QMetaObject::Connection m_shortcutTransitionCancellable;
    QMetaObject::Connection m_newSessionShortcutCancellable;
    QMetaObject::Connection m_escapeKeyCancellable;
    QList<QMetaObject::Connection> m_voiceStateCancellable;
    QMetaObject::Connection m_audioPowerCancellable;
    std::optional<int> m_firebaseAuthStateDidChangeListenerHandle;
    TimerHandle m_accessibilityCheckTimer;
    Task<void> m_pendingKeyboardShortcutStartTask;
    Task<void> m_transientHideTask;
    TimerHandle m_onboardingPromptTypingTimer;
    std::unique_ptr<AudioPlayer> m_onboardingMusicPlayer;
    // The pending 90 s timer, then the running fade.
    TimerHandle m_onboardingMusicFadeTimer;
    bool m_isOverlayVisible = false;
    qint64 m_newSessionAnimationTrigger = 0;
    qint64 m_cancelPointingTrigger = 0;
    QString m_selectedModel;
    QList<AssistantProfile> m_availableAssistantProfiles;
    std::optional<QString> m_selectedAssistantProfileId;
    PromptInputMode m_promptInputMode = PromptInputMode::speaking;
    bool m_isBrisolCursorEnabled = true;
    bool m_isFirebaseSignedIn = false;
    std::optional<QString> m_firebaseSignedInUserDisplayLabel;
    std::optional<QString> m_firebaseAuthenticationErrorMessage;
    bool m_isFirebaseAuthenticationInProgress = false;
    bool m_isRequestingScreenContent = false;
    // The tasks started here that no field above holds, until they end.
    std::vector<Task<void>> m_ownedTasks;
};

} // namespace mirelo
