#pragma once

// CompanionOnboarding: what the panel's Start button begins. It closes the panel, remembers
// that onboarding is done, plays the music (faded out from 90 s) and shows the companion,
// whose welcome then hands over to the typed prompt this object publishes beside the cursor.
// Main thread; owned by CompanionManager, which publishes the prompt under the same names.
// Its timers and the music end with it. The audio output outlives it.

#include "Support/Clock.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace mirelo {

class AnalyticsClient;
class AudioOutput;
class AudioPlayer;
class Bundle;
class NotificationCenter;

class CompanionOnboarding final : public QObject {
    Q_OBJECT

public:
    struct Dependencies {
        // Plays the music; without one onboarding goes on silently.
        AudioOutput* audioOutput = nullptr;
        // Where the music is found.
        const Bundle* bundle = nullptr;
        AnalyticsClient* analytics = nullptr;
        NotificationCenter* notificationCenter = nullptr;
        // Whether a user is signed in: onboarding starts only then.
        std::function<bool()> isSignedIn;
        // Shows the companion on every screen, unmarked, so that it plays the welcome.
        std::function<void()> showOverlay;
    };

    static const QString kOnboardingPromptText;

    explicit CompanionOnboarding(Dependencies dependencies, QObject* parent = nullptr);
    ~CompanionOnboarding() override;

    QString onboardingPromptText() const { return m_onboardingPromptText; }
    double onboardingPromptOpacity() const { return m_onboardingPromptOpacity; }
    bool showOnboardingPrompt() const { return m_showOnboardingPrompt; }
    // The music while it plays.
    const AudioPlayer* onboardingMusicPlayer() const { return m_onboardingMusicPlayer.get(); }

    void startOnboarding();
    void startOnboardingPrompt();
    void hideOnboardingPrompt();
    void playOnboardingMusic();
    void stopOnboardingMusic();
    void fadeOutOnboardingMusic();

signals:
    void onboardingPromptTextChanged();
    void onboardingPromptOpacityChanged();
    void showOnboardingPromptChanged();

private:
    void setOnboardingPromptText(const QString& text);
    void setOnboardingPromptOpacity(double opacity);
    void setShowOnboardingPrompt(bool show);

    Dependencies m_dependencies;
    QString m_onboardingPromptText;
    double m_onboardingPromptOpacity = 0;
    bool m_showOnboardingPrompt = false;
    TimerHandle m_onboardingPromptTypingTimer;
    std::unique_ptr<AudioPlayer> m_onboardingMusicPlayer;
    // The pending 90 s timer, then the running fade.
    TimerHandle m_onboardingMusicFadeTimer;
};

} // namespace mirelo
