/*
 * Runs onboarding for a signed-in user: it closes the panel, records that onboarding is done,
 * reports the start to analytics, plays bundled music and shows the overlay. The music player and
 * one timer handle are members: playOnboardingMusic arms a delayed fade, fadeOutOnboardingMusic
 * replaces it with a repeating volume step, and stopOnboardingMusic cancels whichever is pending
 * and releases the player. The prompt state is published through three setters:
 * startOnboardingPrompt types the text one grapheme at a time, then schedules
 * hideOnboardingPrompt, which lowers the opacity before clearing visibility and text.
 */
#include "Companion/CompanionOnboarding.h"

#include "Companion/CompanionDefaults.h"
#include "Companion/PublishedSetter.h"
#include "Companion/UsageEvents.h"
#include "Platform/AudioOutput.h"
#include "Platform/AudioPlayer.h"
#include "Platform/AnalyticsClient.h"
#include "Support/Bundle.h"
#include "Support/Graphemes.h"
#include "Support/Log.h"
#include "Support/NotificationCenter.h"
#include "Support/PlatformError.h"
#include "Support/UserDefaults.h"

#include <QPointer>
#include <algorithm>

namespace mirelo {

namespace {

constexpr double kOnboardingMusicVolume = 0.3;
constexpr double kOnboardingMusicFadeDelaySeconds = 90;
// The fade runs 30 steps of 0.1 s, about 3 s; from volume 0.3 each step lowers it by 0.01.
constexpr int kOnboardingMusicFadeSteps = 30;
constexpr double kOnboardingMusicFadeStepSeconds = 0.1;

// The 42-grapheme prompt takes about 1.26 s to type at one grapheme per tick.
constexpr double kPromptTypingIntervalSeconds = 0.03;
constexpr double kPromptVisibleAfterTypingSeconds = 10;
constexpr double kPromptClearDelaySeconds = 0.35;

} // namespace

const QString CompanionOnboarding::kOnboardingPromptText =
    QStringLiteral("press control + alt and introduce yourself");

CompanionOnboarding::CompanionOnboarding(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_dependencies(std::move(dependencies)) {}

CompanionOnboarding::~CompanionOnboarding() = default;

void CompanionOnboarding::startOnboarding() {
    // Signed out, nothing happens: no panel dismissal, no flag, no music and no overlay.
    if (!m_dependencies.isSignedIn()) {
        return;
    }
    m_dependencies.notificationCenter->post(kDismissPanelNotification);
    UserDefaults::standard().set(DefaultsKey::hasCompletedOnboarding, true);
    m_dependencies.analytics->capture(UsageEvent::onboardingStarted);
    playOnboardingMusic();
    // The one showing the core does not mark beforehand: it is the one that plays the welcome.
    m_dependencies.showOverlay();
}

void CompanionOnboarding::playOnboardingMusic() {
    // Ends any earlier player and its pending fade, so a repeated start never leaves two players
    // or a stale timer.
    stopOnboardingMusic();
    const QString path = m_dependencies.bundle->pathForResource(QStringLiteral("ff"), QStringLiteral("mp3"));
    if (path.isEmpty()) {
        logLine(QStringLiteral("⚠️ Mirelo: ff.mp3 not found in bundle"));
        return;
    }
    // Without an audio output onboarding goes on silently and no fade is scheduled.
    if (m_dependencies.audioOutput == nullptr) {
        return;
    }
    std::unique_ptr<AudioPlayer> player;
    try {
        player = m_dependencies.audioOutput->playerWithContentsOfFile(path);
    } catch (const PlatformError& error) {
        logLine(QStringLiteral("⚠️ Mirelo: Failed to play onboarding music: ") +
                error.localizedDescription());
        return;
    }
    player->setVolume(kOnboardingMusicVolume);
    player->play();
    m_onboardingMusicPlayer = std::move(player);
    // The timer callback does nothing once this object has been destroyed.
    QPointer<CompanionOnboarding> weakSelf(this);
    m_onboardingMusicFadeTimer = Clock::current().schedule(kOnboardingMusicFadeDelaySeconds, [weakSelf] {
        if (weakSelf) {
            weakSelf->fadeOutOnboardingMusic();
        }
    });
}

void CompanionOnboarding::fadeOutOnboardingMusic() {
    if (!m_onboardingMusicPlayer) {
        return;
    }
    // The step comes from the volume at fade time: 0.3 / 30 = 0.01 per tick.
    const double step = m_onboardingMusicPlayer->volume() / kOnboardingMusicFadeSteps;
    // Shared so that the count survives between calls of the repeating callback.
    auto remainingSteps = std::make_shared<int>(kOnboardingMusicFadeSteps);
    QPointer<CompanionOnboarding> weakSelf(this);
    // Overwrites the handle of the delayed timer that called this, so that stopOnboardingMusic
    // cancels the running fade.
    m_onboardingMusicFadeTimer =
        Clock::current().scheduleRepeating(kOnboardingMusicFadeStepSeconds, [weakSelf, step, remainingSteps] {
            if (!weakSelf || !weakSelf->m_onboardingMusicPlayer) {
                return;
            }
            AudioPlayer& player = *weakSelf->m_onboardingMusicPlayer;
            // Clamped so that rounding never takes the volume below zero.
            player.setVolume(std::max(0.0, player.volume() - step));
            if (--*remainingSteps <= 0) {
                // Releasing the timer's handle ends this callback's timer; nothing below may
                // touch the captured state after it.
                weakSelf->stopOnboardingMusic();
            }
        });
}

void CompanionOnboarding::stopOnboardingMusic() {
    // Cancelled first so that no pending tick reaches a player that is being released.
    m_onboardingMusicFadeTimer.cancel();
    if (m_onboardingMusicPlayer) {
        m_onboardingMusicPlayer->stop();
        m_onboardingMusicPlayer.reset();
    }
}

void CompanionOnboarding::startOnboardingPrompt() {
    // Typing starts from empty even when an earlier prompt is still shown.
    setOnboardingPromptText(QString());
    setShowOnboardingPrompt(true);
    // The opacity is published as its target: the companion views ease every change of it
    // on their own frame clock, so a curve stepped here as well would run twice.
    setOnboardingPromptOpacity(0);
    setOnboardingPromptOpacity(1);

    // Graphemes keep characters made of several code points whole while typing.
    const QStringList characters = graphemeClusters(kOnboardingPromptText);
    auto index = std::make_shared<qsizetype>(0);
    m_onboardingPromptTypingTimer =
        Clock::current().scheduleRepeating(kPromptTypingIntervalSeconds, [this, characters, index] {
            // Each tick appends one grapheme; the tick after the last one schedules the hide 10 s
            // later and cancels this timer.
            if (*index < characters.size()) {
                setOnboardingPromptText(m_onboardingPromptText + characters.at(*index));
                ++*index;
                return;
            }
            Clock::current().runAfter(kPromptVisibleAfterTypingSeconds, this,
                                      [this] { hideOnboardingPrompt(); });
            m_onboardingPromptTypingTimer.cancel();
        });
}

void CompanionOnboarding::hideOnboardingPrompt() {
    // Does nothing when the prompt is already hidden.
    if (!m_showOnboardingPrompt) {
        return;
    }
    // Opacity goes first; visibility and text are cleared 0.35 s later, so the views' eased fade
    // stays visible.
    setOnboardingPromptOpacity(0);
    Clock::current().runAfter(kPromptClearDelaySeconds, this, [this] {
        setShowOnboardingPrompt(false);
        setOnboardingPromptText(QString());
    });
}

void CompanionOnboarding::setOnboardingPromptText(const QString& value) {
    setPublished(this, m_onboardingPromptText, value, &CompanionOnboarding::onboardingPromptTextChanged);
}

void CompanionOnboarding::setOnboardingPromptOpacity(double value) {
    setPublished(this, m_onboardingPromptOpacity, value,
                 &CompanionOnboarding::onboardingPromptOpacityChanged);
}

void CompanionOnboarding::setShowOnboardingPrompt(bool value) {
    setPublished(this, m_showOnboardingPrompt, value, &CompanionOnboarding::showOnboardingPromptChanged);
}

} // namespace mirelo
