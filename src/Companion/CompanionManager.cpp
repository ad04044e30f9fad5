/*
 * Builds the manager from its dependencies and keeps the state it holds itself: settings read from
 * and written back to user defaults, the four permission flags, overlay visibility and the
 * counters the views watch. The constructor makes the dictation manager, shortcut monitor and
 * overlay manager through factories, then wires the account, onboarding and turn parts with
 * callbacks into the manager and re-emits their change signals as its own. The text panel and the
 * chat, speech and memory-session clients are made on first use. start() installs the auth
 * listener, refreshes permissions, binds the dictation and shortcut signals, and shows the overlay
 * when onboarding, permissions, the cursor setting and sign-in all allow. stop() silences speech
 * first, then tears those bindings down.
 */
#include "Companion/CompanionManager.h"

#include "Clients/ClaudeAPI.h"
#include "Clients/TextToSpeechClient.h"
#include "Companion/PublishedSetter.h"
#include "Platform/AudioPlayer.h"
#include "Platform/SessionLockMonitor.h"
#include "Support/Log.h"
#include "Support/UserDefaults.h"

#include <QPointer>

namespace mirelo {

namespace {
// Spells a boolean for the start log line.
QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

CompanionManager::CompanionManager(CompanionManagerDependencies dependencies, QObject* parent)
    : CompanionPanelState(parent)
    , m_dependencies(std::move(dependencies)) {
    // Made eagerly, unlike the text panel, chat and speech clients, which wait for first use.
    m_dovanDictationManager = m_dependencies.makeDictationManager();
    m_globalPushToTalkShortcutMonitor = m_dependencies.makeShortcutMonitor();
    m_overlayWindowManager = m_dependencies.makeOverlayWindowManager();
    // Without a lock monitor no lock signal ever arrives and isSessionLocked stays false.
    if (m_dependencies.sessionLockMonitor != nullptr) {
        connect(m_dependencies.sessionLockMonitor, &SessionLockMonitor::sessionLockedChanged, this,
                &CompanionManager::handleSessionLockedChanged);
    }

    // Each auth change reaches the overlay through this callback: a user may show it, no user
    // hides it.
    auto updateOverlay = [this](const std::optional<IdentityUser>& user) {
        updateOverlayForAuthenticationState(user);
    };
    CompanionAccount::Dependencies account;
    account.identityClient = m_dependencies.identityClient;
    account.googleSignInClient = m_dependencies.googleSignInClient;
    account.backendProxy = m_dependencies.backendProxy;
    account.bundle = m_dependencies.bundle;
    account.onAuthStateChange = std::move(updateOverlay);
    // Made before the turn, which keeps a raw pointer to it (turn.account below).
    m_account = std::make_unique<CompanionAccount>(std::move(account));
    // When the account's session ends, pending dictation and the turn are withdrawn, so nothing
    // begun for that account is sent.
    connect(m_account.get(), &CompanionAccount::accountSessionEnded, this,
            &CompanionManager::endSignedOutAccountWork);
    CompanionOnboarding::Dependencies onboarding;
    onboarding.audioOutput = m_dependencies.audioOutput;
    onboarding.bundle = m_dependencies.bundle;
    onboarding.analytics = m_dependencies.analytics;
    onboarding.notificationCenter = m_dependencies.notificationCenter;
    // These lambdas capture the manager unguarded; they go to parts held as members, which the
    // manager destroys with itself.
    onboarding.isSignedIn = [this] {
        return isFirebaseSignedIn();
    };
    onboarding.showOverlay = [this] {
        showOverlayOnAllScreens();
        setIsOverlayVisible(true);
    };
    m_onboarding = std::make_unique<CompanionOnboarding>(std::move(onboarding));
    CompanionTurn::Dependencies turn;
    turn.account = m_account.get();
    // Getters are passed rather than objects, so the first use inside the turn is what creates
    // memory sessions, the chat client or the speech client.
    turn.memorySessions = [this]() -> MemorySessions& {
        return memorySessions();
    };
    turn.claudeAPI = [this]() -> ClaudeAPI& {
        return claudeAPI();
    };
    turn.elevenLabsTTSClient = [this]() -> TextToSpeechClient& {
        return elevenLabsTTSClient();
    };
    turn.captureAllScreens = m_dependencies.captureAllScreens;
    // Read at call time, so a mode change after construction reaches the turn.
    turn.promptInputMode = [this] {
        return m_promptInputMode;
    };
    turn.selectedAssistantProfile = [this] {
        return selectedAssistantProfile();
    };
    turn.speechSynthesizer = m_dependencies.speechSynthesizer;
    turn.analytics = m_dependencies.analytics;
    // Each finished turn may start the delayed overlay hide.
    turn.onTurnFinished = [this] {
        scheduleTransientHideIfNeeded();
    };
    m_turn = std::make_unique<CompanionTurn>(std::move(turn));
    // Needs all three parts to exist, so it comes only after the turn is made.
    forwardPartSignals();

    auto& defaults = UserDefaults::standard();
    // An unset model falls back to kDefaultClaudeModel; an unset profile id stays empty, meaning
    // no profile is selected.
    m_selectedModel = defaults.string(DefaultsKey::selectedClaudeModel).value_or(kDefaultClaudeModel);
    m_selectedAssistantProfileId = defaults.string(DefaultsKey::selectedAssistantProfileId);
    m_promptInputMode = storedPromptInputMode();
    // An absent key means enabled: isValid() tells a missing setting from a stored false, which
    // boolean() alone would not.
    m_isBrisolCursorEnabled = defaults.object(DefaultsKey::isBrisolCursorEnabled).isValid()
                                  ? defaults.boolean(DefaultsKey::isBrisolCursorEnabled)
                                  : true;
}

CompanionManager::~CompanionManager() = default;

// Only the exact string "text" selects text mode; anything else, including no stored value, gives
// speaking.
PromptInputMode CompanionManager::storedPromptInputMode() {
    const auto stored = UserDefaults::standard().string(DefaultsKey::promptInputMode);
    return stored == QStringLiteral("text") ? PromptInputMode::text : PromptInputMode::speaking;
}

// The panel binds to the manager, so each part's change notification is re-emitted under the
// manager's signal of the same name; state read through the getters would otherwise change without
// notice.
void CompanionManager::forwardPartSignals() {
    auto* account = m_account.get();
    connect(account, &CompanionAccount::isFirebaseSignedInChanged, this,
            &CompanionManager::isFirebaseSignedInChanged);
    connect(account, &CompanionAccount::firebaseSignedInUserDisplayLabelChanged, this,
            &CompanionManager::firebaseSignedInUserDisplayLabelChanged);
    connect(account, &CompanionAccount::firebaseAuthenticationErrorMessageChanged, this,
            &CompanionManager::firebaseAuthenticationErrorMessageChanged);
    connect(account, &CompanionAccount::isFirebaseAuthenticationInProgressChanged, this,
            &CompanionManager::isFirebaseAuthenticationInProgressChanged);
    connect(account, &CompanionAccount::availableAssistantProfilesChanged, this,
            &CompanionManager::availableAssistantProfilesChanged);
    auto* onboarding = m_onboarding.get();
    connect(onboarding, &CompanionOnboarding::onboardingPromptTextChanged, this,
            &CompanionManager::onboardingPromptTextChanged);
    connect(onboarding, &CompanionOnboarding::onboardingPromptOpacityChanged, this,
            &CompanionManager::onboardingPromptOpacityChanged);
    connect(onboarding, &CompanionOnboarding::showOnboardingPromptChanged, this,
            &CompanionManager::showOnboardingPromptChanged);
    auto* turn = m_turn.get();
    connect(turn, &CompanionTurn::voiceStateChanged, this, &CompanionManager::voiceStateChanged);
    connect(turn, &CompanionTurn::detectedElementScreenLocationChanged, this,
            &CompanionManager::detectedElementScreenLocationChanged);
    connect(turn, &CompanionTurn::detectedElementDisplayFrameChanged, this,
            &CompanionManager::detectedElementDisplayFrameChanged);
    connect(turn, &CompanionTurn::detectedElementBubbleTextChanged, this,
            &CompanionManager::detectedElementBubbleTextChanged);
    connect(turn, &CompanionTurn::textModeDisplayTextChanged, this,
            &CompanionManager::textModeDisplayTextChanged);
}

bool CompanionManager::allPermissionsGranted() const {
    // All four must hold; one missing grant, such as the microphone, keeps the overlay from
    // showing at start, on sign-in or after an unlock.
    return m_hasAccessibilityPermission && m_hasScreenRecordingPermission && m_hasMicrophonePermission &&
           m_hasScreenContentPermission;
}

// Matches the stored id against the account's current list. An id with no match, for example one
// dropped by a later fetch, yields nullopt just as no selection does.
std::optional<AssistantProfile> CompanionManager::selectedAssistantProfile() const {
    if (!m_selectedAssistantProfileId) {
        return std::nullopt;
    }
    for (const auto& profile : m_account->availableAssistantProfiles()) {
        if (profile.id == *m_selectedAssistantProfileId) {
            return profile;
        }
    }
    return std::nullopt;
}

bool CompanionManager::hasCompletedOnboarding() const {
    // Read from defaults on each call; nothing is cached here.
    return UserDefaults::standard().boolean(DefaultsKey::hasCompletedOnboarding);
}

// Emits only on a real change, but always persists the model and pushes it to the chat client,
// creating that client if it does not exist yet.
void CompanionManager::setSelectedModel(const QString& model) {
    if (m_selectedModel != model) {
        m_selectedModel = model;
        emit selectedModelChanged();
    }
    UserDefaults::standard().set(DefaultsKey::selectedClaudeModel, model);
    claudeAPI().setModel(model);
}

// Persists even an unchanged mode and always clears the text-mode reply text, so switching modes
// never leaves an old answer shown.
void CompanionManager::setPromptInputMode(PromptInputMode mode) {
    if (m_promptInputMode != mode) {
        m_promptInputMode = mode;
        emit promptInputModeChanged();
    }
    UserDefaults::standard().set(DefaultsKey::promptInputMode, rawValue(mode));
    m_turn->setTextModeDisplayText(QString());
}

// An equal id returns before emitting; this setter writes nothing to user defaults.
void CompanionManager::setSelectedAssistantProfileId(const std::optional<QString>& id) {
    if (m_selectedAssistantProfileId == id) {
        return;
    }
    m_selectedAssistantProfileId = id;
    emit selectedAssistantProfileIdChanged();
}

ClaudeAPI& CompanionManager::claudeAPI() {
    // Built once from backendBaseURL plus "/chat" and the model selected at that moment; a base
    // with a trailing slash would yield a double slash. Later model changes arrive through
    // setModel in setSelectedModel.
    if (!m_claudeAPI) {
        m_claudeAPI = m_dependencies.makeClaudeAPI(m_dependencies.backendBaseURL + QStringLiteral("/chat"),
                                                   m_selectedModel);
    }
    return *m_claudeAPI;
}

TextToSpeechClient& CompanionManager::elevenLabsTTSClient() {
    // Same lazy pattern with the "/tts" path.
    if (!m_elevenLabsTTSClient) {
        m_elevenLabsTTSClient =
            m_dependencies.makeTextToSpeechClient(m_dependencies.backendBaseURL + QStringLiteral("/tts"));
    }
    return *m_elevenLabsTTSClient;
}

MemorySessions& CompanionManager::memorySessions() {
    // Dereferences backendProxy, so it must be set before the first memory-session use.
    if (!m_memorySessions) {
        m_memorySessions = std::make_unique<MemorySessions>(*m_dependencies.backendProxy);
    }
    return *m_memorySessions;
}

// The account's operations.

void CompanionManager::configureFirebaseAuthStateListener() {
    // The operations below forward to the account unchanged, returning its tasks as they are.
    m_account->configureFirebaseAuthStateListener();
}

Task<void> CompanionManager::signInWithEmail(QString emailAddress, QString password) {
    return m_account->signInWithEmail(std::move(emailAddress), std::move(password));
}

Task<void> CompanionManager::createAccountWithEmail(QString emailAddress, QString password) {
    return m_account->createAccountWithEmail(std::move(emailAddress), std::move(password));
}

Task<void> CompanionManager::signInWithGoogleUsingPresentingWindow(QWindow* presentingWindow) {
    return m_account->signInWithGoogleUsingPresentingWindow(presentingWindow);
}

void CompanionManager::cancelGoogleSignIn() {
    m_account->cancelGoogleSignIn();
}

void CompanionManager::cancelEmailSignIn() {
    m_account->cancelEmailSignIn();
}

void CompanionManager::signOut() {
    m_account->signOut();
}

void CompanionManager::setFirebaseAuthenticationErrorMessage(const std::optional<QString>& message) {
    m_account->setFirebaseAuthenticationErrorMessage(message);
}

QString CompanionManager::userFacingMessageForAuthenticationError(const PlatformError& error) {
    return CompanionAccount::userFacingMessageForAuthenticationError(error);
}

QString CompanionManager::userFacingMessageForAuthenticationError(const std::exception_ptr& error) {
    return CompanionAccount::userFacingMessageForAuthenticationError(error);
}

// The profile list lives in the account, which emits availableAssistantProfilesChanged when it
// changes.
Task<void> CompanionManager::fetchAssistantProfiles() {
    return m_account->fetchAssistantProfiles();
}

void CompanionManager::updateOverlayForAuthenticationState(const std::optional<IdentityUser>& user) {
    // Before onboarding completes, auth changes leave the overlay alone.
    if (!hasCompletedOnboarding()) {
        return;
    }
    if (user) {
        // A signed-in user shows the overlay only with every permission granted and the cursor
        // enabled.
        if (!allPermissionsGranted() || !m_isBrisolCursorEnabled) {
            return;
        }
        m_overlayWindowManager->setHasShownOverlayBefore(true);
        showOverlayOnAllScreens();
        setIsOverlayVisible(true);
    } else {
        // Ending the pending transient hide first keeps it from running after the overlay is
        // already down.
        m_transientHide.end();
        m_overlayWindowManager->hideOverlay();
        setIsOverlayVisible(false);
    }
}

// The account's turn has ended with its session; what it left playing or shown goes too, and
// a question still being dictated for it is never asked.
void CompanionManager::endSignedOutAccountWork() {
    // Cancels a shortcut start that has not begun yet, then the current dictation, so no
    // transcript reaches a turn for the account that left.
    m_pendingKeyboardShortcutStart.cancel();
    m_dovanDictationManager->cancelCurrentDictation(false);
    m_turn->withdraw();
    // The counter bump tells the views to drop any pointing they still show.
    incrementCancelPointingTrigger();
}

// Onboarding's operations.

void CompanionManager::startOnboarding() {
    m_onboarding->startOnboarding();
}

void CompanionManager::startOnboardingPrompt() {
    m_onboarding->startOnboardingPrompt();
}

void CompanionManager::hideOnboardingPrompt() {
    m_onboarding->hideOnboardingPrompt();
}

// The turn's operations.

void CompanionManager::sendTranscriptToClaudeWithScreenshot(const QString& transcript) {
    m_turn->sendTranscriptToClaudeWithScreenshot(transcript);
}

void CompanionManager::clearDetectedElementLocation() {
    m_turn->clearDetectedElementLocation();
}

TextInputPanelControl& CompanionManager::textInputPanelManager() {
    if (!m_textInputPanelManager) {
        // The submit handler holds a QPointer, so text submitted after the manager is destroyed is
        // dropped.
        QPointer<CompanionManager> weakSelf(this);
        m_textInputPanelManager = m_dependencies.makeTextInputPanelManager([weakSelf](const QString& text) {
            if (weakSelf) {
                weakSelf->handleTypedQuestion(text);
            }
        });
    }
    return *m_textInputPanelManager;
}

void CompanionManager::start() {
    // Permissions are refreshed before the log line and the overlay check below, so both read
    // current flags.
    configureFirebaseAuthStateListener();
    refreshAllPermissions();
    logLine(QStringLiteral("🔑 Mirelo start — accessibility: %1, screen: %2, mic: %3, screenContent: %4, "
                           "onboarded: %5, firebaseSignedIn: %6")
                .arg(flag(m_hasAccessibilityPermission), flag(m_hasScreenRecordingPermission),
                     flag(m_hasMicrophonePermission), flag(m_hasScreenContentPermission),
                     flag(hasCompletedOnboarding()), flag(isFirebaseSignedIn())));
    startAccessibilityCheckTimer();
    // Binding here, not in the constructor, means no dictation or shortcut signal is acted on
    // before start().
    bindVoiceStateToDictationManager();
    bindAudioPowerLevelToDictationManager();
    bindGlobalShortcutMonitor();
    // Creates the chat client now rather than at the first question.
    claudeAPI();
    // Runs unawaited; a failure is only logged by loadAssistantProfiles.
    detach(fetchAssistantProfiles(), QStringLiteral("Assistant profiles fetch"));

    // The same four conditions the unlock handler checks before showing the persistent overlay.
    if (hasCompletedOnboarding() && allPermissionsGranted() && m_isBrisolCursorEnabled &&
        isFirebaseSignedIn()) {
        m_overlayWindowManager->setHasShownOverlayBefore(true);
        showOverlayOnAllScreens();
        setIsOverlayVisible(true);
    }
    // Set last; the unlock handler tests m_isStarted before showing the overlay.
    setIsStarted(true);
}

void CompanionManager::stop() {
    // Silent first: what the termination does next (the last usage events going out) may hold
    // the process for seconds.
    m_turn->stopSpeech();
    m_onboarding->stopOnboardingMusic();
    m_globalPushToTalkShortcutMonitor->stop();
    // The dictation is cancelled before the bindings are cut, so its final flag changes still
    // arrive.
    m_dovanDictationManager->cancelCurrentDictation(true);
    m_overlayWindowManager->hideOverlay();
    m_transientHide.end();
    m_turn->clear();
    // After these disconnects, shortcut, dictation and audio-level signals no longer reach the
    // manager.
    disconnect(m_shortcutTransitionCancellable);
    disconnect(m_newSessionShortcutCancellable);
    disconnect(m_escapeKeyCancellable);
    for (const auto& connection : m_voiceStateCancellable) {
        disconnect(connection);
    }
    disconnect(m_audioPowerCancellable);
    // The auth listener installed in start() is removed, so sign-in changes stop moving the
    // overlay.
    m_account->removeFirebaseAuthStateListener();
    // The accessibility polling started in start() is cancelled.
    m_accessibilityCheckTimer.cancel();
    setIsStarted(false);
}

void CompanionManager::showOverlayOnAllScreens() {
    // Never over a locker; the unlock shows what is due then.
    if (isSessionLocked()) {
        return;
    }
    m_overlayWindowManager->showOverlay(*this);
}

void CompanionManager::bindVoiceStateToDictationManager() {
    auto* dictation = m_dovanDictationManager.get();
    auto deliver = [this, dictation] {
        updateVoiceState(dictation->isRecordingFromKeyboardShortcut(), dictation->isFinalizingTranscript(),
                         dictation->isPreparingToRecord());
    };
    // Queued: a finished recording resets its flags and then submits the transcript. The
    // turn is stored by then (so resting flags leave the overlay to it) and begins after
    // the flags are applied (so its `processing` stands).
    m_voiceStateCancellable = {
        connect(dictation, &DictationControl::isRecordingFromKeyboardShortcutChanged, this, deliver,
                Qt::QueuedConnection),
        connect(dictation, &DictationControl::isFinalizingTranscriptChanged, this, deliver,
                Qt::QueuedConnection),
        connect(dictation, &DictationControl::isPreparingToRecordChanged, this, deliver,
                Qt::QueuedConnection),
    };
    // Applies the current flags once at bind time, since the connections fire only on later
    // changes.
    deliver();
}

void CompanionManager::bindAudioPowerLevelToDictationManager() {
    auto* dictation = m_dovanDictationManager.get();
    // Unlike the voice state this connection is direct, so the level updates as soon as the
    // dictation manager reports it.
    m_audioPowerCancellable =
        connect(dictation, &DictationControl::currentAudioPowerLevelChanged, this,
                [this, dictation] { setCurrentAudioPowerLevel(dictation->currentAudioPowerLevel()); });
}

void CompanionManager::bindGlobalShortcutMonitor() {
    auto* monitor = m_globalPushToTalkShortcutMonitor.get();
    // The monitor's three signals map to the push-to-talk transition, Alt+N and Escape; stop()
    // disconnects each by its stored connection.
    m_shortcutTransitionCancellable = connect(monitor, &ShortcutMonitorControl::shortcutTransition, this,
                                              &CompanionManager::handleShortcutTransition);
    m_newSessionShortcutCancellable = connect(monitor, &ShortcutMonitorControl::newSessionShortcut, this,
                                              &CompanionManager::startNewMemorySession);
    m_escapeKeyCancellable =
        connect(monitor, &ShortcutMonitorControl::escapeKey, this, &CompanionManager::handleEscapeKey);
}

void CompanionManager::setCurrentAudioPowerLevel(double value) {
    setPublished(this, m_currentAudioPowerLevel, value, &CompanionManager::currentAudioPowerLevelChanged);
}

void CompanionManager::setHasAccessibilityPermission(bool value) {
    setPublished(this, m_hasAccessibilityPermission, value,
                 &CompanionManager::hasAccessibilityPermissionChanged);
}

void CompanionManager::setHasScreenRecordingPermission(bool value) {
    setPublished(this, m_hasScreenRecordingPermission, value,
                 &CompanionManager::hasScreenRecordingPermissionChanged);
}

void CompanionManager::setHasMicrophonePermission(bool value) {
    setPublished(this, m_hasMicrophonePermission, value, &CompanionManager::hasMicrophonePermissionChanged);
}

void CompanionManager::setHasScreenContentPermission(bool value) {
    setPublished(this, m_hasScreenContentPermission, value,
                 &CompanionManager::hasScreenContentPermissionChanged);
}

void CompanionManager::setIsOverlayVisible(bool value) {
    setPublished(this, m_isOverlayVisible, value, &CompanionManager::isOverlayVisibleChanged);
}

void CompanionManager::setIsStarted(bool value) {
    setPublished(this, m_isStarted, value, &CompanionManager::isStartedChanged);
}

void CompanionManager::setIsRequestingScreenContent(bool value) {
    setPublished(this, m_isRequestingScreenContent, value,
                 &CompanionManager::isRequestingScreenContentChanged);
}

void CompanionManager::incrementNewSessionAnimationTrigger() {
    // A counter, not a flag: each call raises it by one and always emits, so views react to every
    // request, repeated ones included.
    ++m_newSessionAnimationTrigger;
    emit newSessionAnimationTriggerChanged();
}

void CompanionManager::incrementCancelPointingTrigger() {
    // Same counter pattern for dropping the pointing; several callers bump it, among them Escape,
    // sign-out and a lock.
    ++m_cancelPointingTrigger;
    emit cancelPointingTriggerChanged();
}

} // namespace mirelo
