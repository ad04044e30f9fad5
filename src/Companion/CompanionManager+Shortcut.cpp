// CompanionManager: the shortcut and the voice front. What a Control+Alt press and release,
// Alt+N and Escape do, the voice state derived from the dictation flags, and hiding the
// overlay again after a question when the persistent cursor is off.

#include "Clients/TextToSpeechClient.h"
#include "Companion/CompanionManager.h"
#include "Companion/UsageEvents.h"
#include "Support/BoundedText.h"
#include "Support/Log.h"
#include "Support/NotificationCenter.h"

#include <QPointer>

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
        if (!isFirebaseSignedIn()) {
            return;
        }
        if (m_promptInputMode == PromptInputMode::speaking && m_dovanDictationManager->isDictationActive()) {
            return;
        }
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
        if (m_promptInputMode != PromptInputMode::speaking) {
            return;
        }
        m_dependencies.analytics->capture(UsageEvent::pushToTalkReleased);
        m_pendingKeyboardShortcutStart.cancel();
        m_dovanDictationManager->stopDictation(DovanDictationStartSource::keyboardShortcut);
        return;
    }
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
    logLine(QStringLiteral("🗣️ Companion received transcript: ") + boundedText(transcript));
    trackUserMessageSent(*m_dependencies.analytics, transcript);
    sendTranscriptToClaudeWithScreenshot(transcript);
}

void CompanionManager::handleTypedQuestion(const QString& text) {
    if (!isFirebaseSignedIn()) {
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
    if (!isFirebaseSignedIn()) {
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

void CompanionManager::stopReplySpeech() {
    elevenLabsTTSClient().stopPlayback();
}

} // namespace mirelo
