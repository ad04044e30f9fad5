// CompanionManager: the shortcut and the voice front. What a Control+Alt press and release,
// Alt+N and Escape do, the voice state derived from the dictation flags, and hiding the
// overlay again after a question when the persistent cursor is off.

#include "Clients/TextToSpeechClient.h"
#include "Companion/CompanionManager.h"
#include "Companion/UsageEvents.h"
#include "Support/Log.h"
#include "Support/NotificationCenter.h"

#include <QPointer>

namespace mirelo {

namespace {

constexpr double kTransientHidePollSeconds = 0.2;
constexpr double kTransientHideFinalWaitSeconds = 1.0;
constexpr double kOverlayFadeOutSeconds = 0.4;

} // namespace

detail::CallbackAwaiter<void> CompanionManager::nextTurnOfEventLoop() {
    return awaitCallback<void>(
        [](Resolver<void> resolver) { detail::postToMainThread([resolver] { resolver.resolve(); }); });
}

void CompanionManager::handleShortcutTransition(ShortcutTransition transition) {
    switch (transition) {
    case ShortcutTransition::none:
        return;
    case ShortcutTransition::pressed:
        if (!m_isFirebaseSignedIn) {
            return;
        }
        if (m_promptInputMode == PromptInputMode::speaking) {
            if (m_dovanDictationManager->isDictationActive()) {
                return;
            }
            m_transientHideTask.cancel();
            m_transientHideTask = {};
            showOverlayForQuestionIfHidden();
            m_dependencies.notificationCenter->post(kDismissPanelNotification);
            m_currentResponseTask.cancel();
            stopReplySpeech();
            clearDetectedElementLocation();
            if (m_showOnboardingPrompt) {
                hideOnboardingPrompt();
            }
            m_dependencies.analytics->capture(UsageEvent::pushToTalkStarted);
            m_pendingKeyboardShortcutStartTask.cancel();
            m_pendingKeyboardShortcutStartTask = startKeyboardShortcutDictation();
        } else {
            m_currentResponseTask.cancel();
            stopReplySpeech();
            clearDetectedElementLocation();
            setTextModeDisplayText(QString());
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
        m_pendingKeyboardShortcutStartTask.cancel();
        m_pendingKeyboardShortcutStartTask = {};
        m_dovanDictationManager->stopDictation(DovanDictationStartSource::keyboardShortcut);
        return;
    }
}

Task<void> CompanionManager::startKeyboardShortcutDictation() {
    QPointer<CompanionManager> weakSelf(this);
    // A release handled in the same burst of events as the press must find this start not
    // yet begun, so that cancelling it keeps the recording from ever starting.
    try {
        co_await nextTurnOfEventLoop();
    } catch (const CancellationError&) {
        co_return;
    }
    if (!weakSelf) {
        co_return;
    }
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
    logLine(QStringLiteral("🗣️ Companion received transcript: ") + transcript);
    trackUserMessageSent(*m_dependencies.analytics, transcript);
    sendTranscriptToClaudeWithScreenshot(transcript);
}

void CompanionManager::handleTypedQuestion(const QString& text) {
    if (!m_isFirebaseSignedIn) {
        return;
    }
    const QString question = text.trimmed();
    if (question.isEmpty()) {
        return;
    }
    m_transientHideTask.cancel();
    m_transientHideTask = {};
    showOverlayForQuestionIfHidden();
    trackUserMessageSent(*m_dependencies.analytics, question);
    sendTranscriptToClaudeWithScreenshot(question);
}

void CompanionManager::startNewMemorySession() {
    if (!m_isFirebaseSignedIn) {
        return;
    }
    m_currentResponseTask.cancel();
    stopReplySpeech();
    clearDetectedElementLocation();
    if (m_accountSession) {
        m_accountSession->startNewMemorySession();
    }
    incrementNewSessionAnimationTrigger();
    logLine(QStringLiteral("🆕 New memory session started via alt + N"));
}

void CompanionManager::handleEscapeKey() {
    if (m_promptInputMode != PromptInputMode::text) {
        return;
    }
    if (m_textModeDisplayText.isEmpty() && !m_detectedElementScreenLocation) {
        return;
    }
    clearDetectedElementLocation();
    setTextModeDisplayText(QString());
    incrementCancelPointingTrigger();
}

void CompanionManager::clearDetectedElementLocation() {
    setDetectedElementScreenLocation(std::nullopt);
    setDetectedElementDisplayFrame(std::nullopt);
    setDetectedElementBubbleText(std::nullopt);
}

void CompanionManager::updateVoiceState(bool isRecording, bool isFinalizing, bool isPreparing) {
    if (m_voiceState == CompanionVoiceState::responding) {
        return;
    }
    if (isFinalizing) {
        setVoiceState(CompanionVoiceState::processing);
    } else if (isRecording) {
        setVoiceState(CompanionVoiceState::listening);
    } else if (isPreparing) {
        setVoiceState(CompanionVoiceState::processing);
    } else {
        setVoiceState(CompanionVoiceState::idle);
        if (!m_currentResponseTask.isValid()) {
            scheduleTransientHideIfNeeded();
        }
    }
}

void CompanionManager::scheduleTransientHideIfNeeded() {
    if (m_isBrisolCursorEnabled || !m_isOverlayVisible) {
        return;
    }
    m_transientHideTask.cancel();
    m_transientHideTask = hideOverlayWhenIdle();
}

Task<void> CompanionManager::hideOverlayWhenIdle() {
    QPointer<CompanionManager> self(this);
    try {
        while (elevenLabsTTSClient().isPlaying()) {
            co_await sleepFor(kTransientHidePollSeconds);
            co_await checkCancellation();
            if (!self) {
                co_return;
            }
        }
        while (m_detectedElementScreenLocation) {
            co_await sleepFor(kTransientHidePollSeconds);
            co_await checkCancellation();
            if (!self) {
                co_return;
            }
        }
        co_await sleepFor(kTransientHideFinalWaitSeconds);
        co_await checkCancellation();
    } catch (const CancellationError&) {
        co_return;
    }
    if (!self) {
        co_return;
    }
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
