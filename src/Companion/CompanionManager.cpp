#include "Companion/CompanionManager.h"

#include "Clients/ClaudeAPI.h"
#include "Clients/TextToSpeechClient.h"
#include "Platform/AudioPlayer.h"
#include "Support/Log.h"
#include "Support/UserDefaults.h"

#include <QPointer>

namespace mirelo {

namespace {
QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

CompanionManager::CompanionManager(CompanionManagerDependencies dependencies, QObject* parent)
    : CompanionOverlayState(parent)
    , m_dependencies(std::move(dependencies)) {
    m_dovanDictationManager = m_dependencies.makeDictationManager();
    m_globalPushToTalkShortcutMonitor = m_dependencies.makeShortcutMonitor();
    m_overlayWindowManager = m_dependencies.makeOverlayWindowManager();

    auto& defaults = UserDefaults::standard();
    m_selectedModel = defaults.string(DefaultsKey::selectedClaudeModel).value_or(kDefaultClaudeModel);
    m_selectedAssistantProfileId = defaults.string(DefaultsKey::selectedAssistantProfileId);
    m_promptInputMode = storedPromptInputMode();
    m_isBrisolCursorEnabled = defaults.object(DefaultsKey::isBrisolCursorEnabled).isValid()
                                  ? defaults.boolean(DefaultsKey::isBrisolCursorEnabled)
                                  : true;
}

CompanionManager::~CompanionManager() {
    // A task still waiting would otherwise be resumed by its replies' teardown while the
    // members go, or answer after the manager has gone; cancelled, it resumes on a later turn
    // of the loop as a cancellation and ends there.
    m_currentResponseTask.cancel();
    m_pendingKeyboardShortcutStartTask.cancel();
    m_transientHideTask.cancel();
    for (const auto& task : m_ownedTasks) {
        task.cancel();
    }
}

Task<void> CompanionManager::ownTask(Task<void> task) {
    std::erase_if(m_ownedTasks, [](const Task<void>& owned) { return owned.isFinished(); });
    if (!task.isFinished()) {
        m_ownedTasks.push_back(task);
    }
    return task;
}

PromptInputMode CompanionManager::storedPromptInputMode() {
    const auto stored = UserDefaults::standard().string(DefaultsKey::promptInputMode);
    return stored == QStringLiteral("text") ? PromptInputMode::text : PromptInputMode::speaking;
}

QList<ConversationExchange> CompanionManager::conversationHistory() const {
    return m_accountSession ? m_accountSession->conversationHistory() : QList<ConversationExchange>();
}

std::optional<QString> CompanionManager::currentMemorySessionId() const {
    return m_accountSession ? m_accountSession->currentMemorySessionId() : std::nullopt;
}

bool CompanionManager::allPermissionsGranted() const {
    return m_hasAccessibilityPermission && m_hasScreenRecordingPermission && m_hasMicrophonePermission &&
           m_hasScreenContentPermission;
}

std::optional<AssistantProfile> CompanionManager::selectedAssistantProfile() const {
    if (!m_selectedAssistantProfileId) {
        return std::nullopt;
    }
    for (const auto& profile : m_availableAssistantProfiles) {
        if (profile.id == *m_selectedAssistantProfileId) {
            return profile;
        }
    }
    return std::nullopt;
}

bool CompanionManager::hasCompletedOnboarding() const {
    return UserDefaults::standard().boolean(DefaultsKey::hasCompletedOnboarding);
}

void CompanionManager::setSelectedModel(const QString& model) {
    if (m_selectedModel != model) {
        m_selectedModel = model;
        emit selectedModelChanged();
    }
    UserDefaults::standard().set(DefaultsKey::selectedClaudeModel, model);
    claudeAPI().setModel(model);
}

void CompanionManager::setPromptInputMode(PromptInputMode mode) {
    if (m_promptInputMode != mode) {
        m_promptInputMode = mode;
        emit promptInputModeChanged();
    }
    UserDefaults::standard().set(DefaultsKey::promptInputMode, rawValue(mode));
    setTextModeDisplayText(QString());
}

void CompanionManager::setSelectedAssistantProfileId(const std::optional<QString>& id) {
    if (m_selectedAssistantProfileId == id) {
        return;
    }
    m_selectedAssistantProfileId = id;
    emit selectedAssistantProfileIdChanged();
}

ClaudeAPI& CompanionManager::claudeAPI() {
    if (!m_claudeAPI) {
        m_claudeAPI = m_dependencies.makeClaudeAPI(m_dependencies.backendBaseURL + QStringLiteral("/chat"),
                                                   m_selectedModel);
    }
    return *m_claudeAPI;
}

TextToSpeechClient& CompanionManager::elevenLabsTTSClient() {
    if (!m_elevenLabsTTSClient) {
        m_elevenLabsTTSClient =
            m_dependencies.makeTextToSpeechClient(m_dependencies.backendBaseURL + QStringLiteral("/tts"));
    }
    return *m_elevenLabsTTSClient;
}

MemorySessions& CompanionManager::memorySessions() {
    if (!m_memorySessions) {
        m_memorySessions = std::make_unique<MemorySessions>(*m_dependencies.backendProxy);
    }
    return *m_memorySessions;
}

Task<QString> CompanionManager::createMemorySessionIfNeeded(QString goal) {
    return memorySessions().createMemorySessionIfNeeded(m_accountSession.get(), std::move(goal));
}

Task<MemoryContextData> CompanionManager::requestMemoryContext(QString sessionId, QString userInput) {
    return memorySessions().requestMemoryContext(std::move(sessionId), std::move(userInput));
}

Task<std::optional<MemoryContextData>>
CompanionManager::fetchMemoryContextIfAvailable(std::optional<QString> sessionId, QString userInput) {
    return memorySessions().fetchMemoryContextIfAvailable(m_accountSession.get(), std::move(sessionId),
                                                          std::move(userInput));
}

Task<void> CompanionManager::persistMemoryStep(QString sessionId, QString userInstruction, QString speech,
                                               PointingParseResult pointingResult) {
    return memorySessions().persistMemoryStep(std::move(sessionId), std::move(userInstruction),
                                              std::move(speech), std::move(pointingResult));
}

TextInputPanelControl& CompanionManager::textInputPanelManager() {
    if (!m_textInputPanelManager) {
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
    configureFirebaseAuthStateListener();
    refreshAllPermissions();
    logLine(QStringLiteral("🔑 Mirelo start — accessibility: %1, screen: %2, mic: %3, screenContent: %4, "
                           "onboarded: %5, firebaseSignedIn: %6")
                .arg(flag(m_hasAccessibilityPermission), flag(m_hasScreenRecordingPermission),
                     flag(m_hasMicrophonePermission), flag(m_hasScreenContentPermission),
                     flag(hasCompletedOnboarding()), flag(m_isFirebaseSignedIn)));
    startAccessibilityCheckTimer();
    bindVoiceStateToDictationManager();
    bindAudioPowerLevelToDictationManager();
    bindGlobalShortcutMonitor();
    claudeAPI();
    detach(fetchAssistantProfiles(), QStringLiteral("Assistant profiles fetch"));

    if (hasCompletedOnboarding() && allPermissionsGranted() && m_isBrisolCursorEnabled &&
        m_isFirebaseSignedIn) {
        m_overlayWindowManager->setHasShownOverlayBefore(true);
        showOverlayOnAllScreens();
        setIsOverlayVisible(true);
    }
}

void CompanionManager::stop() {
    m_globalPushToTalkShortcutMonitor->stop();
    m_dovanDictationManager->cancelCurrentDictation(true);
    m_overlayWindowManager->hideOverlay();
    m_transientHideTask.cancel();
    m_currentResponseTask.cancel();
    m_currentResponseTask = {};
    disconnect(m_shortcutTransitionCancellable);
    disconnect(m_newSessionShortcutCancellable);
    disconnect(m_escapeKeyCancellable);
    for (const auto& connection : m_voiceStateCancellable) {
        disconnect(connection);
    }
    disconnect(m_audioPowerCancellable);
    if (m_firebaseAuthStateDidChangeListenerHandle && m_dependencies.identityClient != nullptr) {
        m_dependencies.identityClient->removeAuthStateListener(*m_firebaseAuthStateDidChangeListenerHandle);
        m_firebaseAuthStateDidChangeListenerHandle.reset();
    }
    m_accessibilityCheckTimer.cancel();
}

void CompanionManager::showOverlayOnAllScreens() {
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
    deliver();
}

void CompanionManager::bindAudioPowerLevelToDictationManager() {
    auto* dictation = m_dovanDictationManager.get();
    m_audioPowerCancellable =
        connect(dictation, &DictationControl::currentAudioPowerLevelChanged, this,
                [this, dictation] { setCurrentAudioPowerLevel(dictation->currentAudioPowerLevel()); });
}

void CompanionManager::bindGlobalShortcutMonitor() {
    auto* monitor = m_globalPushToTalkShortcutMonitor.get();
    m_shortcutTransitionCancellable = connect(monitor, &ShortcutMonitorControl::shortcutTransition, this,
                                              &CompanionManager::handleShortcutTransition);
    m_newSessionShortcutCancellable = connect(monitor, &ShortcutMonitorControl::newSessionShortcut, this,
                                              &CompanionManager::startNewMemorySession);
    m_escapeKeyCancellable =
        connect(monitor, &ShortcutMonitorControl::escapeKey, this, &CompanionManager::handleEscapeKey);
}

#define MIRELO_SETTER(Name, Type, member, signal)                                                            \
    void CompanionManager::Name(Type value) {                                                                \
        if (member == value) {                                                                               \
            return;                                                                                          \
        }                                                                                                    \
        member = value;                                                                                      \
        emit signal();                                                                                       \
    }

MIRELO_SETTER(setVoiceState, CompanionVoiceState, m_voiceState, voiceStateChanged)
MIRELO_SETTER(setCurrentAudioPowerLevel, double, m_currentAudioPowerLevel, currentAudioPowerLevelChanged)
MIRELO_SETTER(setHasAccessibilityPermission, bool, m_hasAccessibilityPermission,
              hasAccessibilityPermissionChanged)
MIRELO_SETTER(setHasScreenRecordingPermission, bool, m_hasScreenRecordingPermission,
              hasScreenRecordingPermissionChanged)
MIRELO_SETTER(setHasMicrophonePermission, bool, m_hasMicrophonePermission, hasMicrophonePermissionChanged)
MIRELO_SETTER(setHasScreenContentPermission, bool, m_hasScreenContentPermission,
              hasScreenContentPermissionChanged)
MIRELO_SETTER(setDetectedElementScreenLocation, const std::optional<QPointF>&,
              m_detectedElementScreenLocation, detectedElementScreenLocationChanged)
MIRELO_SETTER(setDetectedElementDisplayFrame, const std::optional<QRectF>&, m_detectedElementDisplayFrame,
              detectedElementDisplayFrameChanged)
MIRELO_SETTER(setDetectedElementBubbleText, const std::optional<QString>&, m_detectedElementBubbleText,
              detectedElementBubbleTextChanged)
MIRELO_SETTER(setOnboardingPromptText, const QString&, m_onboardingPromptText, onboardingPromptTextChanged)
MIRELO_SETTER(setOnboardingPromptOpacity, double, m_onboardingPromptOpacity, onboardingPromptOpacityChanged)
MIRELO_SETTER(setShowOnboardingPrompt, bool, m_showOnboardingPrompt, showOnboardingPromptChanged)
MIRELO_SETTER(setTextModeDisplayText, const QString&, m_textModeDisplayText, textModeDisplayTextChanged)
MIRELO_SETTER(setIsOverlayVisible, bool, m_isOverlayVisible, isOverlayVisibleChanged)
MIRELO_SETTER(setAvailableAssistantProfiles, const QList<AssistantProfile>&, m_availableAssistantProfiles,
              availableAssistantProfilesChanged)
MIRELO_SETTER(setIsFirebaseSignedIn, bool, m_isFirebaseSignedIn, isFirebaseSignedInChanged)
MIRELO_SETTER(setFirebaseSignedInUserDisplayLabel, const std::optional<QString>&,
              m_firebaseSignedInUserDisplayLabel, firebaseSignedInUserDisplayLabelChanged)
MIRELO_SETTER(setIsRequestingScreenContent, bool, m_isRequestingScreenContent,
              isRequestingScreenContentChanged)
MIRELO_SETTER(setFirebaseAuthenticationErrorMessage, const std::optional<QString>&,
              m_firebaseAuthenticationErrorMessage, firebaseAuthenticationErrorMessageChanged)
MIRELO_SETTER(setIsFirebaseAuthenticationInProgress, bool, m_isFirebaseAuthenticationInProgress,
              isFirebaseAuthenticationInProgressChanged)

#undef MIRELO_SETTER

void CompanionManager::incrementNewSessionAnimationTrigger() {
    ++m_newSessionAnimationTrigger;
    emit newSessionAnimationTriggerChanged();
}

void CompanionManager::incrementCancelPointingTrigger() {
    ++m_cancelPointingTrigger;
    emit cancelPointingTriggerChanged();
}

} // namespace mirelo
