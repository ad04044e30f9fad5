#pragma once

// The core as the overlay sees it, with its state set directly by the test: states no real
// path holds for long (a reply being spoken, a pointing at a display no overlay covers) are
// one call away. Records what the overlay asks of the core. Main thread.

#include "Companion/CompanionOverlayState.h"

namespace mirelo::testing {

class FakeCompanionOverlayState final : public CompanionOverlayState {
public:
    CompanionVoiceState voiceState() const override { return m_voiceState; }
    double currentAudioPowerLevel() const override { return m_currentAudioPowerLevel; }
    std::optional<QPointF> detectedElementScreenLocation() const override { return m_location; }
    std::optional<QRectF> detectedElementDisplayFrame() const override { return m_displayFrame; }
    std::optional<QString> detectedElementBubbleText() const override { return m_bubbleText; }
    QString onboardingPromptText() const override { return m_onboardingPromptText; }
    double onboardingPromptOpacity() const override { return m_onboardingPromptOpacity; }
    bool showOnboardingPrompt() const override { return m_showOnboardingPrompt; }
    QString textModeDisplayText() const override { return m_textModeDisplayText; }
    qint64 newSessionAnimationTrigger() const override { return m_newSessionAnimationTrigger; }
    qint64 cancelPointingTrigger() const override { return m_cancelPointingTrigger; }
    PromptInputMode promptInputMode() const override { return m_promptInputMode; }

    // Shows the prompt (its text stays as the test set it).
    void startOnboardingPrompt() override {
        ++onboardingPromptStarts;
        setShowOnboardingPrompt(true);
    }
    void clearDetectedElementLocation() override {
        ++pointingClears;
        clearPointing();
    }

    // Drive: each setter emits once, and only on a change, as the core's do.
    void setVoiceState(CompanionVoiceState state) {
        update(m_voiceState, state, &CompanionOverlayState::voiceStateChanged);
    }
    void setCurrentAudioPowerLevel(double level) {
        update(m_currentAudioPowerLevel, level, &CompanionOverlayState::currentAudioPowerLevelChanged);
    }
    // As a turn publishes a pointing: the bubble text, then the location, then its display's frame.
    void publishPointing(QPointF location, QRectF displayFrame,
                         std::optional<QString> bubbleText = std::nullopt) {
        update(m_bubbleText, bubbleText, &CompanionOverlayState::detectedElementBubbleTextChanged);
        update(m_location, std::optional(location),
               &CompanionOverlayState::detectedElementScreenLocationChanged);
        update(m_displayFrame, std::optional(displayFrame),
               &CompanionOverlayState::detectedElementDisplayFrameChanged);
    }
    void setOnboardingPromptText(const QString& text) {
        update(m_onboardingPromptText, text, &CompanionOverlayState::onboardingPromptTextChanged);
    }
    void setOnboardingPromptOpacity(double opacity) {
        update(m_onboardingPromptOpacity, opacity, &CompanionOverlayState::onboardingPromptOpacityChanged);
    }
    void setShowOnboardingPrompt(bool show) {
        update(m_showOnboardingPrompt, show, &CompanionOverlayState::showOnboardingPromptChanged);
    }
    void setTextModeDisplayText(const QString& text) {
        update(m_textModeDisplayText, text, &CompanionOverlayState::textModeDisplayTextChanged);
    }
    void setPromptInputMode(PromptInputMode mode) {
        update(m_promptInputMode, mode, &CompanionOverlayState::promptInputModeChanged);
    }
    // What the escape key and a new question do to a pointing under way.
    void cancelPointing() {
        update(m_cancelPointingTrigger, m_cancelPointingTrigger + 1,
               &CompanionOverlayState::cancelPointingTriggerChanged);
    }
    // What a new memory session publishes: the pointing goes, the trigger moves on.
    void startNewSession() {
        clearPointing();
        update(m_newSessionAnimationTrigger, m_newSessionAnimationTrigger + 1,
               &CompanionOverlayState::newSessionAnimationTriggerChanged);
    }

    int onboardingPromptStarts = 0;
    int pointingClears = 0;

private:
    void clearPointing() {
        update(m_location, std::optional<QPointF>(),
               &CompanionOverlayState::detectedElementScreenLocationChanged);
        update(m_displayFrame, std::optional<QRectF>(),
               &CompanionOverlayState::detectedElementDisplayFrameChanged);
        update(m_bubbleText, std::optional<QString>(),
               &CompanionOverlayState::detectedElementBubbleTextChanged);
    }
    template <typename T> void update(T& field, const T& value, void (CompanionOverlayState::*changed)()) {
        if (field == value) {
            return;
        }
        field = value;
        emit(this->*changed)();
    }

    CompanionVoiceState m_voiceState = CompanionVoiceState::idle;
    double m_currentAudioPowerLevel = 0;
    std::optional<QPointF> m_location;
    std::optional<QRectF> m_displayFrame;
    std::optional<QString> m_bubbleText;
    QString m_onboardingPromptText;
    double m_onboardingPromptOpacity = 0;
    bool m_showOnboardingPrompt = false;
    QString m_textModeDisplayText;
    qint64 m_newSessionAnimationTrigger = 0;
    qint64 m_cancelPointingTrigger = 0;
    PromptInputMode m_promptInputMode = PromptInputMode::speaking;
};

} // namespace mirelo::testing
