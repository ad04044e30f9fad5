// CompanionManager: the shortcut and the voice front. What a Control+Alt press and release,
// Alt+N and Escape do, the voice state derived from the dictation flags, and hiding the
// overlay again after a question when the persistent cursor is off. While the session is
// locked none of it acts, and the overlay stays away.

#include "Clients/TextToSpeechClient.h"
#include "Companion/CompanionManager.h"
#include "Companion/UsageEvents.h"
#include "Platform/SessionLockMonitor.h"
#include "Support/BoundedText.h"
#include "Support/Log.h"
#include "Support/NotificationCenter.h"

#include <QPointer>
#include <utility>

namespace mirelo {

namespace {

constexpr double kTransientHidePollSeconds = 0.2;
constexpr double kTransientHideFinalWaitSeconds = 1.0;
constexpr double kOverlayFadeOutSeconds = 0.4;

} // namespace

void CompanionManager::handleShortcutTransition(ShortcutTransition transition) {
    switch (transition) {
    case ShortcutTransition::none:
        return;
    case ShortcutTransition::pressed:
        if (!isFirebaseSignedIn() || isSessionLocked()) {
            return;
        }
        if (m_promptInputMode == PromptInputMode::speaking && m_dovanDictationManager->isDictationActive()) {
            return;
        }
        m_isShortcutPressActive = true;
        if (m_dependencies.prepareScreenCapture) {
            m_dependencies.prepareScreenCapture();
        }
        if (m_promptInputMode == PromptInputMode::speaking) {
            m_transientHide.end();
            showOverlayForQuestionIfHidden();
            m_dependencies.notificationCenter->post(kDismissPanelNotification);
            m_turn->cancel();
            stopReplySpeech();
            clearDetectedElementLocation();
            if (m_onboarding->showOnboardingPrompt()) {
                m_onboarding->hideOnboardingPrompt();
            }
            m_dependencies.analytics->capture(UsageEvent::pushToTalkStarted);
            auto startDictation = [this] { return startKeyboardShortcutDictation(); };
            m_pendingKeyboardShortcutStart.start(startDictation, QStringLiteral("Shortcut dictation start"));
        } else {
            m_turn->cancel();
            stopReplySpeech();
            clearDetectedElementLocation();
            m_turn->setTextModeDisplayText(QString());
            incrementCancelPointingTrigger();
            m_dependencies.notificationCenter->post(kDismissPanelNotification);
            textInputPanelManager().showPanel();
        }
        return;
    case ShortcutTransition::released:
        m_isShortcutPressActive = false;
        // A lock ended the recording already; the keys typed at its prompt are not ours.
        if (m_promptInputMode != PromptInputMode::speaking || isSessionLocked()) {
            return;
        }
        m_dependencies.analytics->capture(UsageEvent::pushToTalkReleased);
        m_pendingKeyboardShortcutStart.cancel();
        m_dovanDictationManager->stopDictation(DovanDictationStartSource::keyboardShortcut);
        return;
    case ShortcutTransition::cancelled:
        // The desktop's own shortcut: what the press began ends unsent, and nothing is
        // reported, as if it had not happened.
        if (std::exchange(m_isShortcutPressActive, false)) {
            undoShortcutPress();
        }
        return;
    }
}

void CompanionManager::undoShortcutPress() {
    m_pendingKeyboardShortcutStart.cancel();
    m_dovanDictationManager->cancelCurrentDictation(false);
    if (m_textInputPanelManager) {
        m_textInputPanelManager->hidePanel();
    }
    scheduleTransientHideIfNeeded();
}

Task<void> CompanionManager::startKeyboardShortcutDictation() {
    // A release handled in the same burst of events as the press must find this start not
    // yet begun, so that cancelling it keeps the recording from ever starting.
    try {
        co_await CompanionTurn::nextTurnOfEventLoop();
    } catch (const CancellationError&) {
        co_return;
    }
    // Held by the dictation manager, which the manager outlives only in its destructor.
    QPointer<CompanionManager> weakSelf(this);
    auto dictationSubmitHandler = [weakSelf](const QString& transcript) {
        if (weakSelf) {
            weakSelf->handleDictatedTranscript(transcript);
        }
    };
    auto ignoreDraftUpdate = [](const QString&) {
    };
    try {
        QString noDraftText;
        co_await m_dovanDictationManager->startKeyboardShortcutSession(
            std::move(noDraftText), ignoreDraftUpdate, dictationSubmitHandler);
    } catch (const CancellationError&) {
    }
}

void CompanionManager::handleDictatedTranscript(const QString& transcript) {
    if (isSessionLocked()) {
        return;
    }
    logLine(QStringLiteral("🗣️ Companion received transcript: ") + boundedText(transcript));
    trackUserMessageSent(*m_dependencies.analytics, transcript);
    sendTranscriptToClaudeWithScreenshot(transcript);
}

void CompanionManager::handleTypedQuestion(const QString& text) {
    if (!isFirebaseSignedIn() || isSessionLocked()) {
        return;
    }
    const QString question = text.trimmed();
    if (question.isEmpty()) {
        return;
    }
    m_transientHide.end();
    showOverlayForQuestionIfHidden();
    trackUserMessageSent(*m_dependencies.analytics, question);
    sendTranscriptToClaudeWithScreenshot(question);
}

void CompanionManager::startNewMemorySession() {
    if (!isFirebaseSignedIn() || isSessionLocked()) {
        return;
    }
    m_turn->cancel();
    stopReplySpeech();
    clearDetectedElementLocation();
    if (auto* session = m_account->accountSession()) {
        session->startNewMemorySession();
    }
    incrementNewSessionAnimationTrigger();
    logLine(QStringLiteral("🆕 New memory session started via alt + N"));
}

void CompanionManager::handleEscapeKey() {
    if (m_promptInputMode != PromptInputMode::text) {
        return;
    }
    if (m_turn->textModeDisplayText().isEmpty() && !m_turn->detectedElementScreenLocation()) {
        return;
    }
    if (isSessionLocked()) {
        return;
    }
    clearDetectedElementLocation();
    m_turn->setTextModeDisplayText(QString());
    incrementCancelPointingTrigger();
}

void CompanionManager::updateVoiceState(bool isRecording, bool isFinalizing, bool isPreparing) {
    auto& turn = *m_turn;
    if (turn.voiceState() == CompanionVoiceState::responding) {
        return;
    }
    if (isFinalizing) {
        turn.setVoiceState(CompanionVoiceState::processing);
    } else if (isRecording) {
        turn.setVoiceState(CompanionVoiceState::listening);
    } else if (isPreparing) {
        turn.setVoiceState(CompanionVoiceState::processing);
    } else {
        turn.setVoiceState(CompanionVoiceState::idle);
        if (!turn.currentResponseTask().isValid()) {
            scheduleTransientHideIfNeeded();
        }
    }
}

void CompanionManager::scheduleTransientHideIfNeeded() {
    if (m_isBrisolCursorEnabled || !m_isOverlayVisible) {
        return;
    }
    auto hide = [this] { return hideOverlayWhenIdle(); };
    m_transientHide.start(hide, QStringLiteral("Transient hide"));
}

// Ended, never cancelled, by whatever shows the overlay again: nothing after a wait runs then.
Task<void> CompanionManager::hideOverlayWhenIdle() {
    while (elevenLabsTTSClient().isPlaying()) {
        co_await sleepFor(kTransientHidePollSeconds);
    }
    while (m_turn->detectedElementScreenLocation()) {
        co_await sleepFor(kTransientHidePollSeconds);
    }
    co_await sleepFor(kTransientHideFinalWaitSeconds);
    m_overlayWindowManager->fadeOutAndHideOverlay(kOverlayFadeOutSeconds);
    setIsOverlayVisible(false);
}

void CompanionManager::showOverlayForQuestionIfHidden() {
    if (m_isBrisolCursorEnabled || m_isOverlayVisible) {
        return;
    }
    m_overlayWindowManager->setHasShownOverlayBefore(true);
    showOverlayOnAllScreens();
    setIsOverlayVisible(true);
}

bool CompanionManager::isSessionLocked() {
    auto* monitor = m_dependencies.sessionLockMonitor;
    return monitor != nullptr && monitor->isSessionLocked();
}

void CompanionManager::handleSessionLockedChanged(bool locked) {
    if (locked) {
        m_isShortcutPressActive = false;
        m_pendingKeyboardShortcutStart.cancel();
        m_dovanDictationManager->cancelCurrentDictation(false);
        m_turn->cancel();
        stopReplySpeech();
        clearDetectedElementLocation();
        m_turn->setTextModeDisplayText(QString());
        incrementCancelPointingTrigger();
        if (m_textInputPanelManager) {
            m_textInputPanelManager->hidePanel();
        }
        m_transientHide.end();
        m_overlayWindowManager->hideOverlay();
        setIsOverlayVisible(false);
        return;
    }
    // The persistent overlay comes back, as does one that was to be shown while locked.
    if (m_isOverlayVisible || (m_isStarted && hasCompletedOnboarding() && allPermissionsGranted() &&
                               m_isBrisolCursorEnabled && isFirebaseSignedIn())) {
        m_overlayWindowManager->setHasShownOverlayBefore(true);
        showOverlayOnAllScreens();
        setIsOverlayVisible(true);
    }
}

void CompanionManager::stopReplySpeech() {
    elevenLabsTTSClient().stopPlayback();
}

} // namespace mirelo
