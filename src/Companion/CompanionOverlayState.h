#pragma once

// What the overlay reads from the core (CompanionManager implements it): the voice state and
// audio level, the published pointing, the typed-mode reply, the onboarding prompt and the
// two animation triggers, each with its change signal; and the two things the overlay asks
// of the core. Lives on the main thread; every change signal is emitted there.

#include "Companion/CompanionTypes.h"

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <optional>

namespace mirelo {

class CompanionOverlayState : public QObject {
    Q_OBJECT
    Q_PROPERTY(mirelo::CompanionVoiceState voiceState READ voiceState NOTIFY voiceStateChanged)
    Q_PROPERTY(double currentAudioPowerLevel READ currentAudioPowerLevel NOTIFY currentAudioPowerLevelChanged)
    Q_PROPERTY(std::optional<QPointF> detectedElementScreenLocation READ detectedElementScreenLocation NOTIFY
                   detectedElementScreenLocationChanged)
    Q_PROPERTY(std::optional<QRectF> detectedElementDisplayFrame READ detectedElementDisplayFrame NOTIFY
                   detectedElementDisplayFrameChanged)
    Q_PROPERTY(std::optional<QString> detectedElementBubbleText READ detectedElementBubbleText NOTIFY
                   detectedElementBubbleTextChanged)
    Q_PROPERTY(QString onboardingPromptText READ onboardingPromptText NOTIFY onboardingPromptTextChanged)
    Q_PROPERTY(
        double onboardingPromptOpacity READ onboardingPromptOpacity NOTIFY onboardingPromptOpacityChanged)
    Q_PROPERTY(bool showOnboardingPrompt READ showOnboardingPrompt NOTIFY showOnboardingPromptChanged)
    Q_PROPERTY(QString textModeDisplayText READ textModeDisplayText NOTIFY textModeDisplayTextChanged)
    Q_PROPERTY(qint64 newSessionAnimationTrigger READ newSessionAnimationTrigger NOTIFY
                   newSessionAnimationTriggerChanged)
    Q_PROPERTY(qint64 cancelPointingTrigger READ cancelPointingTrigger NOTIFY cancelPointingTriggerChanged)

public:
    using QObject::QObject;
    ~CompanionOverlayState() override = default;

    virtual CompanionVoiceState voiceState() const = 0;
    virtual double currentAudioPowerLevel() const = 0;
    // The element the reply points at (global coordinates, y up), the frame of its display,
    // and the bubble shown beside it. A pointing publishes the bubble text, the location and
    // then the frame, all at once.
    virtual std::optional<QPointF> detectedElementScreenLocation() const = 0;
    virtual std::optional<QRectF> detectedElementDisplayFrame() const = 0;
    virtual std::optional<QString> detectedElementBubbleText() const = 0;
    virtual QString onboardingPromptText() const = 0;
    virtual double onboardingPromptOpacity() const = 0;
    virtual bool showOnboardingPrompt() const = 0;
    virtual QString textModeDisplayText() const = 0;
    virtual qint64 newSessionAnimationTrigger() const = 0;
    virtual qint64 cancelPointingTrigger() const = 0;
    virtual PromptInputMode promptInputMode() const = 0;

    // The welcome hands over to the onboarding prompt, shown and typed by the core.
    virtual void startOnboardingPrompt() = 0;
    // A pointing that ended: the location, its display frame and the bubble text go.
    virtual void clearDetectedElementLocation() = 0;

signals:
    void voiceStateChanged();
    void currentAudioPowerLevelChanged();
    void detectedElementScreenLocationChanged();
    void detectedElementDisplayFrameChanged();
    void detectedElementBubbleTextChanged();
    void onboardingPromptTextChanged();
    void onboardingPromptOpacityChanged();
    void showOnboardingPromptChanged();
    void textModeDisplayTextChanged();
    void newSessionAnimationTriggerChanged();
    void cancelPointingTriggerChanged();
    void promptInputModeChanged();
};

} // namespace mirelo
