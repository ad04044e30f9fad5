/*
 * Turns the companion's published state and the pointer into the animated values behind each
 * BlueCursorFrame for one screen. Signals from CompanionOverlayState retarget the opacities, the
 * audio level and the bubble sizes. A repeating follow timer reads the pointer and emits frameDue
 * so frameAt can be sampled, then stops itself when nothing moves; stateDidChange or pointer
 * motion starts it again. A published element location starts a navigation: a flight out, a typed
 * bubble, a hold and a flight back. Each delayed step goes through afterDelayForThisPointing, so
 * starting a new pointing ends the old one's steps.
 */
#include "Overlay/BlueCursorView.h"

#include "Companion/CompanionOverlayState.h"
#include "Overlay/BlueCursorSpinnerView.h"
#include "Overlay/BlueCursorWaveformView.h"
#include "Overlay/CompanionBubbleStyle.h"
#include "Overlay/CompanionFlight.h"
#include "Platform/PointerTracker.h"
#include "Platform/ScreenLayout.h"
#include "Support/Graphemes.h"

#include <QLineF>
#include <QRandomGenerator>
#include <algorithm>
#include <cmath>
#include <memory>

namespace mirelo {

namespace {

// Response and damping of each spring. The follow spring is underdamped (0.6), so the dot
// overshoots slightly as it trails the pointer.
constexpr SpringCurve kFollowSpring{0.2, 0.6};
constexpr SpringCurve kBubblePopSpring{0.4, 0.6};
constexpr double kDotVoiceStateFade = 0.25;
constexpr double kIndicatorVoiceStateFade = 0.15;
constexpr double kAudioLevelSmoothing = 0.08;
constexpr double kOnboardingPromptFade = 0.4;

// This offset is added to the element's view point before clamping, and the clamp then keeps the
// target at least 20 points from every screen edge.
constexpr QPointF kTargetOffset{8, 12};
constexpr double kTargetInset = 20;
constexpr double kPopInStartScale = 0.5;
constexpr double kShortestTypingDelay = 0.03;
constexpr double kLongestTypingDelay = 0.06;
constexpr double kHoldSeconds = 3.0;
constexpr double kHoldFadeSeconds = 0.5;
constexpr double kCancelFadeSeconds = 0.2;
constexpr double kSnapBackDistance = 100;
constexpr double kPointingGlowGrowth = 16;
constexpr double kPointingGlowRadius = 6;
constexpr double kPointingGlowOpacity = 0.5;

constexpr double kWelcomeFadeInSeconds = 2.0;
constexpr double kWelcomeTypingDelaySeconds = 2.0;
constexpr double kWelcomeBubbleFadeInSeconds = 0.4;
constexpr double kWelcomeBubbleFadeSeconds = 0.5;
constexpr double kWelcomeTypingIntervalSeconds = 0.03;
constexpr double kWelcomeBubbleFadeOutDelaySeconds = 2.0;
constexpr double kWelcomeEndDelaySeconds = 2.5;

constexpr double kNewSessionShrinkScale = 0.05;
constexpr double kNewSessionShrinkSeconds = 0.45;
constexpr SpringCurve kNewSessionSpring{0.45, 0.45};
constexpr double kNewSessionLockAfterSpringSeconds = 0.7;

// Moves `value` to `target` at once, or with `curve` when `animated`; leaves a value
// already heading there alone.
void retarget(AnimatedValue& value, double target, bool animated, const AnimationCurve& curve, double now) {
    if (value.target() == target) {
        return;
    }
    if (animated) {
        value.animateTo(target, curve, now);
    } else {
        value.setValue(target);
    }
}

// The welcome's timeline after the companion has started to fade in: typing from 2.0 s, one
// character every 0.03 s, the bubble faded 2.0 s after the typing and the hand-over to the
// onboarding prompt 2.5 s after it. It belongs to the run (a child of the companion it observes),
// not to the view: when the overlay is hidden or rebuilt meanwhile, the typing goes on unseen
// and the onboarding prompt still starts.
class WelcomeSequence : public QObject {
public:
    // Parented to the companion state, so it is deleted along with it. The view is held through a
    // QPointer, so it may disappear while the sequence runs. Counting grapheme clusters makes a
    // combined character type as a single step.
    WelcomeSequence(BlueCursorView& view, CompanionOverlayState& companion)
        : QObject(&companion)
        , m_view(&view)
        , m_companion(companion)
        , m_characterCount(graphemeClusters(BlueCursorView::kFullWelcomeMessage).size()) {
        // Typing starts 2 s after the sequence is created, which matches the 2 s fade-in that
        // startWelcome gives the companion.
        Clock::current().runAfter(kWelcomeTypingDelaySeconds, this, [this] { startTyping(); });
    }

private:
    void startTyping() {
        if (m_view) {
            // A count of zero resets the bubble and fades it in, empty, before the first character
            // appears.
            m_view->showWelcomeCharacters(0);
        }
        m_typingTimer = Clock::current().scheduleRepeating(kWelcomeTypingIntervalSeconds,
                                                           [this] { typeNextWelcomeCharacter(); });
    }

    void typeNextWelcomeCharacter() {
        // Each tick adds one cluster. The tick after the last one schedules the fade-out and the
        // hand-over, then stops the timer. The 15 clusters of the welcome message take about 0.45
        // s to type.
        if (m_index < m_characterCount) {
            ++m_index;
            if (m_view) {
                m_view->showWelcomeCharacters(m_index);
            }
            return;
        }
        Clock::current().runAfter(kWelcomeBubbleFadeOutDelaySeconds, this, [this] {
            if (m_view) {
                m_view->fadeOutWelcomeBubble();
            }
        });
        // If the view has gone, the onboarding prompt is started directly, so the run still
        // reaches it. deleteLater ends the sequence after its final step.
        Clock::current().runAfter(kWelcomeEndDelaySeconds, this, [this] {
            if (m_view) {
                m_view->finishWelcome();
            } else {
                m_companion.startOnboardingPrompt();
            }
            deleteLater();
        });
        m_typingTimer.cancel();
    }

    QPointer<BlueCursorView> m_view;
    CompanionOverlayState& m_companion;
    const qsizetype m_characterCount;
    qsizetype m_index = 0;
    TimerHandle m_typingTimer;
};

} // namespace

const QString BlueCursorView::kFullWelcomeMessage = QStringLiteral("hey! i'm mirelo");

// A phrase is picked at random from this list when the detected element brings no bubble text of
// its own.
const QStringList& BlueCursorView::navigationPointerPhrases() {
    static const QStringList phrases{QStringLiteral("right here!"), QStringLiteral("this one!"),
                                     QStringLiteral("over here!"),  QStringLiteral("click this!"),
                                     QStringLiteral("here it is!"), QStringLiteral("found it!")};
    return phrases;
}

BlueCursorView::BlueCursorView(QRectF screenFrame, bool isFirstAppearance, CompanionOverlayState& companion,
                               PointerTracker& pointerTracker, QObject* parent)
    : QObject(parent)
    , m_screenFrame(screenFrame)
    , m_isFirstAppearance(isFirstAppearance)
    , m_companion(companion)
    , m_pointerTracker(pointerTracker) {
    // The dot and the anchor start on the pointer, so the first frame does not spring in from the
    // origin.
    const QPointF pointer = m_pointerTracker.globalLocation();
    m_isCursorOnThisScreen = isOnThisScreen(pointer);
    m_cursorPosition = viewPointFromGlobal(pointer) + kCursorOffset;
    m_dotPosition.setValue(m_cursorPosition);
    m_anchorPosition.setValue(m_cursorPosition);
    // m_createdAt is the time origin of the spinner's rotation.
    m_createdAt = now();
    m_audioPowerLevel.setValue(m_companion.currentAudioPowerLevel());
    m_onboardingPromptOpacityShown.setValue(m_companion.onboardingPromptOpacity());
    measureTextModeResponseBubble();
    m_bubbleSize = CompanionBubbleStyle::sizeForLine(m_companion.onboardingPromptText());

    // A voice-state change animates the indicator opacities. The other callers pass false and no
    // fade, so their changes jump.
    connect(&m_companion, &CompanionOverlayState::voiceStateChanged, this, [this] {
        updateIndicatorOpacities(true);
        stateDidChange();
    });
    connect(&m_companion, &CompanionOverlayState::currentAudioPowerLevelChanged, this, [this] {
        // Each new audio sample becomes the target of an 80 ms linear ease that starts from the
        // current smoothed value.
        m_audioPowerLevel.animateTo(m_companion.currentAudioPowerLevel(),
                                    EaseCurve::linear(kAudioLevelSmoothing), now());
        stateDidChange();
    });
    connect(&m_companion, &CompanionOverlayState::textModeDisplayTextChanged, this, [this] {
        measureTextModeResponseBubble();
        stateDidChange();
    });
    connect(&m_companion, &CompanionOverlayState::onboardingPromptTextChanged, this, [this] {
        m_bubbleSize = CompanionBubbleStyle::sizeForLine(m_companion.onboardingPromptText());
        stateDidChange();
    });
    connect(&m_companion, &CompanionOverlayState::showOnboardingPromptChanged, this,
            [this] { stateDidChange(); });
    connect(&m_companion, &CompanionOverlayState::onboardingPromptOpacityChanged, this, [this] {
        m_onboardingPromptOpacityShown.animateTo(m_companion.onboardingPromptOpacity(),
                                                 EaseCurve::easeOut(kOnboardingPromptFade), now());
        stateDidChange();
    });
    // These connections last for the view's lifetime, unlike the ones handleAppear makes and
    // handleDisappear drops.
    connect(&m_companion, &CompanionOverlayState::newSessionAnimationTriggerChanged, this,
            [this] { playNewSessionAnimation(); });
    // Whether a location is published decides whether a following companion shows.
    connect(&m_companion, &CompanionOverlayState::detectedElementScreenLocationChanged, this, [this] {
        updateIndicatorOpacities(false);
        stateDidChange();
    });
}

BlueCursorView::~BlueCursorView() = default;

void BlueCursorView::measureTextModeResponseBubble() {
    const QString text = m_companion.textModeDisplayText();
    // It follows the pointer: it fits beside the companion anywhere on the screen.
    const auto fitted = text.isEmpty() ? CompanionBubbleStyle::Fitted()
                                       : CompanionBubbleStyle::fitWrappedText(
                                             text, CompanionBubbleStyle::roomOnScreen(m_screenFrame.size()));
    m_textModeResponseShownText = fitted.text;
    m_textModeResponseBubbleSize = fitted.size;
}

double BlueCursorView::now() const {
    return Clock::current().now();
}

// Does nothing while already shown. Otherwise it re-reads the pointer and snaps every position to
// it, since the pointer may have moved while the view was hidden, and then starts following.
void BlueCursorView::handleAppear() {
    if (m_isShown) {
        return;
    }
    m_isShown = true;
    const QPointF pointer = m_pointerTracker.globalLocation();
    m_isCursorOnThisScreen = isOnThisScreen(pointer);
    m_cursorPosition = viewPointFromGlobal(pointer) + kCursorOffset;
    m_dotPosition.setValue(m_cursorPosition);
    m_anchorPosition.setValue(m_cursorPosition);
    m_lastPointerLocation = pointer;
    startFollowTimer();

    // The welcome plays at most once per view, and only on a first appearance with the pointer on
    // this screen; otherwise the companion shows at full opacity at once.
    if (m_isFirstAppearance && m_isCursorOnThisScreen && !m_hasStartedWelcome) {
        startWelcome();
    } else {
        setCursorOpacity(1);
    }

    // Only changes after the view is shown count.
    m_lastHandledLocation = m_companion.detectedElementScreenLocation();
    // These connections are kept so handleDisappear can drop them, which means location changes
    // and cancels are ignored while the view is hidden.
    m_changeHandlers = {
        connect(&m_companion, &CompanionOverlayState::detectedElementScreenLocationChanged, this,
                [this] { scheduleLocationChangeHandling(); }),
        connect(&m_companion, &CompanionOverlayState::cancelPointingTriggerChanged, this,
                [this] { handleCancelPointingTrigger(); }),
        connect(&m_pointerTracker, &PointerTracker::pointerMayHaveMoved, this,
                [this] { startFollowTimer(); }),
    };
    updateIndicatorOpacities(false);
    stateDidChange();
}

// Stops the follow and flight timers and drops the connections that exist only while shown.
void BlueCursorView::handleDisappear() {
    m_isShown = false;
    m_timer.cancel();
    m_navigationAnimationTimer.cancel();
    for (const auto& connection : std::as_const(m_changeHandlers)) {
        disconnect(connection);
    }
    m_changeHandlers.clear();
}

// The welcome and the new-session animation.

void BlueCursorView::startWelcome() {
    // m_cursorOpacity is set directly rather than through setCursorOpacity, so the indicators fade
    // in over the 2 s welcome ease instead of jumping.
    m_hasStartedWelcome = true;
    m_cursorOpacity = 1;
    updateIndicatorOpacities(false, EaseCurve::easeIn(kWelcomeFadeInSeconds));
    // The sequence is owned by the companion state and deletes itself at its end.
    new WelcomeSequence(*this, m_companion);
}

void BlueCursorView::showWelcomeCharacters(qsizetype count) {
    if (count == 0) {
        m_bubbleOpacity = 1;
        m_bubbleOpacityShown.setValue(0);
        m_bubbleOpacityShown.animateTo(1, EaseCurve::easeIn(kWelcomeBubbleFadeInSeconds), now());
    }
    // Takes the first `count` clusters; mid treats a count past the end as the whole message.
    m_welcomeText = graphemeClusters(kFullWelcomeMessage).mid(0, count).join(QString());
    m_bubbleSize = CompanionBubbleStyle::sizeForLine(m_welcomeText);
    stateDidChange();
}

void BlueCursorView::fadeOutWelcomeBubble() {
    setBubbleOpacity(0, EaseCurve::easeOut(kWelcomeBubbleFadeSeconds));
}

void BlueCursorView::finishWelcome() {
    m_showWelcome = false;
    stateDidChange();
    m_companion.startOnboardingPrompt();
}

void BlueCursorView::setBubbleOpacity(double opacity, const EaseCurve& curve) {
    // An unchanged goal restarts nothing.
    if (m_bubbleOpacity == opacity) {
        return;
    }
    m_bubbleOpacity = opacity;
    m_bubbleOpacityShown.animateTo(opacity, curve, now());
    stateDidChange();
}

// Only the view showing the pointer plays this animation, one run at a time, and only while
// following. A trigger during a flight or a pointing is dropped.
void BlueCursorView::playNewSessionAnimation() {
    if (!m_isCursorOnThisScreen || m_isPlayingNewSessionAnimation ||
        m_dovanNavigationMode != DovanNavigationMode::followingCursor) {
        return;
    }
    m_isPlayingNewSessionAnimation = true;
    // m_dovanFlightScale is set directly, because setDovanFlightScale would jump m_dotScale and
    // cut the shrink ease.
    m_dovanFlightScale = kNewSessionShrinkScale;
    m_dotScale.animateTo(kNewSessionShrinkScale, EaseCurve::easeIn(kNewSessionShrinkSeconds), now());
    stateDidChange();
    // After the 0.45 s shrink, the dot springs back to full size. The lock stays on for 0.7 s
    // more, so a repeated trigger cannot restart the animation in mid-bounce.
    Clock::current().runAfter(kNewSessionShrinkSeconds, this, [this] {
        m_dovanFlightScale = 1;
        m_dotScale.animateTo(1, kNewSessionSpring, now());
        stateDidChange();
        Clock::current().runAfter(kNewSessionLockAfterSpringSeconds, this,
                                  [this] { m_isPlayingNewSessionAnimation = false; });
    });
}

void BlueCursorView::startFollowTimer() {
    // At most one follow timer runs, and only while the view is shown.
    if (m_isShown && !m_timer.isActive()) {
        m_timer = Clock::current().scheduleRepeating(kFollowInterval, [this] { followTick(); });
    }
}

void BlueCursorView::followTick() {
    // Remembered so the tick can tell whether the pointer moved.
    const QPointF previousPointer = m_lastPointerLocation;
    updateCursorFromMouse();
    // Read before the frame is taken, which is no earlier: had the animations come to rest
    // between the two reads, the last frame drawn would be one short of where they rest.
    const double tickTime = now();
    emit frameDue();
    // A tick with a still pointer and nothing else going on would change nothing: rest
    // until the pointer moves or the state changes, where motion is reported.
    const bool keepTicking = m_hasChangedSinceTick || m_lastPointerLocation != previousPointer ||
                             !m_pointerTracker.notifiesMotion() || isAnimatingAt(tickTime);
    // Changes signalled during frameDue were already counted above. Clearing the flag here starts
    // the record for the next tick.
    m_hasChangedSinceTick = false;
    if (!keepTicking) {
        // Once stopped, the timer is started again by stateDidChange or by pointerMayHaveMoved. A
        // tracker that does not report motion keeps it ticking.
        m_timer.cancel();
    }
}

void BlueCursorView::stateDidChange() {
    m_hasChangedSinceTick = true;
    startFollowTimer();
}

void BlueCursorView::updateCursorFromMouse() {
    const QPointF pointer = m_pointerTracker.globalLocation();
    m_lastPointerLocation = pointer;
    setIsCursorOnThisScreen(isOnThisScreen(pointer));
    const QPointF pointerInView = viewPointFromGlobal(pointer);
    // On the flight back, the pointer is ignored unless it moves more than 100 points from where
    // it was when the return began. Example: a pointer 120 points away cancels the flight, and the
    // companion resumes following.
    if (m_dovanNavigationMode == DovanNavigationMode::navigatingToTarget && m_isReturningToCursor) {
        if (QLineF(pointerInView, m_cursorPositionWhenNavigationStarted).length() > kSnapBackDistance) {
            cancelNavigation();
        }
        return;
    }
    // During an outward flight or a pointing, the pointer is only recorded.
    if (m_dovanNavigationMode == DovanNavigationMode::followingCursor) {
        setCursorPosition(pointerInView + kCursorOffset);
    }
}

void BlueCursorView::jumpToPointer() {
    updateCursorFromMouse();
    if (m_dovanNavigationMode == DovanNavigationMode::followingCursor) {
        // Unlike setCursorPosition, this places the dot and the anchor without a spring.
        m_dotPosition.setValue(m_cursorPosition);
        m_anchorPosition.setValue(m_cursorPosition);
    }
    stateDidChange();
}

QPointF BlueCursorView::pointerInViewSpace() {
    return viewPointFromGlobal(m_pointerTracker.globalLocation());
}

bool BlueCursorView::isOnThisScreen(QPointF globalPoint) const {
    return frameContainsPoint(m_screenFrame, globalPoint);
}

QPointF BlueCursorView::viewPointFromGlobal(QPointF globalPoint) const {
    // Global y grows upward, so view y is measured down from the frame's upper edge at top() +
    // height. Example: with top 0 and height 1000, a global y of 900 gives a view y of 100.
    return {globalPoint.x() - m_screenFrame.left(),
            m_screenFrame.top() + m_screenFrame.height() - globalPoint.y()};
}

// Away from following, the companion always shows, since it is flying or pointing. While
// following, any published element location hides it, and otherwise it shows only on the pointer's
// screen.
bool BlueCursorView::shouldShowCursor() const {
    if (m_dovanNavigationMode != DovanNavigationMode::followingCursor) {
        return true;
    }
    if (m_companion.detectedElementScreenLocation()) {
        return false;
    }
    return m_isCursorOnThisScreen;
}

void BlueCursorView::updateIndicatorOpacities(bool voiceStateChanged,
                                              const std::optional<EaseCurve>& cursorFade) {
    const bool show = shouldShowCursor();
    const CompanionVoiceState state = m_companion.voiceState();
    // The dot shows while idle or responding, the waveform while listening and the spinner while
    // processing. Each one moves to m_cursorOpacity when shown, and to zero otherwise.
    const bool dot = state == CompanionVoiceState::idle || state == CompanionVoiceState::responding;
    const double t = now();
    // Values jump unless the voice state changed or a fade was given, and a given fade replaces
    // each indicator's own ease.
    const bool animated = voiceStateChanged || cursorFade;
    retarget(m_dotOpacity, show && dot ? m_cursorOpacity : 0, animated,
             cursorFade.value_or(EaseCurve::easeIn(kDotVoiceStateFade)), t);
    retarget(m_waveformOpacity, show && state == CompanionVoiceState::listening ? m_cursorOpacity : 0,
             animated, cursorFade.value_or(EaseCurve::easeIn(kIndicatorVoiceStateFade)), t);
    retarget(m_spinnerOpacity, show && state == CompanionVoiceState::processing ? m_cursorOpacity : 0,
             animated, cursorFade.value_or(EaseCurve::easeIn(kIndicatorVoiceStateFade)), t);
}

QPointF BlueCursorView::navigationBubbleCenter() const {
    return CompanionBubbleStyle::centerBesideCompanion(m_cursorPosition, m_navigationBubbleSize,
                                                       m_screenFrame.size());
}

QPointF BlueCursorView::textModeResponseBubbleCenter() const {
    return CompanionBubbleStyle::centerBesideCompanion(m_cursorPosition, m_textModeResponseBubbleSize,
                                                       m_screenFrame.size());
}

void BlueCursorView::scheduleLocationChangeHandling() {
    // The core publishes the location and then its display frame in one step; handle the
    // change once that step is over, with the value it ended with.
    if (m_isLocationChangePending) {
        return;
    }
    m_isLocationChangePending = true;
    // A zero delay runs after the current event handling finishes, so any number of changes are
    // handled once, with the final value. A value equal to the last one handled is ignored.
    Clock::current().runAfter(0, this, [this] {
        m_isLocationChangePending = false;
        if (!m_isShown) {
            return;
        }
        const auto location = m_companion.detectedElementScreenLocation();
        if (location == m_lastHandledLocation) {
            return;
        }
        m_lastHandledLocation = location;
        handleDetectedElementLocationChange(location);
    });
}

// Handles the current location at once, bypassing the filter for changes. Returns whether a flight
// started.
bool BlueCursorView::pointAtPublishedLocation() {
    const auto location = m_companion.detectedElementScreenLocation();
    if (!m_isShown || !location) {
        return false;
    }
    m_lastHandledLocation = location;
    return handleDetectedElementLocationChange(location);
}

bool BlueCursorView::handleDetectedElementLocationChange(const std::optional<QPointF>& location) {
    if (!location) {
        return false;
    }
    const auto displayFrame = m_companion.detectedElementDisplayFrame();
    if (!displayFrame) {
        return false;
    }
    // The element belongs to this view when its display's centre lies on this screen or its
    // display frame equals this screen's frame.
    if (isOnThisScreen(displayFrame->center()) || *displayFrame == m_screenFrame) {
        startNavigatingToElement(*location);
        return true;
    }
    return false;
}

void BlueCursorView::startNavigatingToElement(QPointF screenLocation) {
    // No pointing starts while welcome text is showing.
    if (m_showWelcome && !m_welcomeText.isEmpty()) {
        return;
    }
    const double width = m_screenFrame.width();
    const double height = m_screenFrame.height();
    // Example on a 1440 by 900 screen: the view point (1435, 5) plus (8, 12) gives (1443, 17),
    // which is clamped to (1420, 20).
    QPointF target = viewPointFromGlobal(screenLocation) + kTargetOffset;
    target.setX(std::max(kTargetInset, std::min(target.x(), width - kTargetInset)));
    target.setY(std::max(kTargetInset, std::min(target.y(), height - kTargetInset)));

    // Recorded for the snap-back distance check, which only applies once m_isReturningToCursor is
    // set.
    m_cursorPositionWhenNavigationStarted = pointerInViewSpace();
    // Ends the steps still pending from an earlier pointing, so its hold or fade cannot act on
    // this one.
    m_pointingSteps.endAll();
    m_isReturningToCursor = false;
    setDovanNavigationMode(DovanNavigationMode::navigatingToTarget);
    animateFlight(target, [this] {
        // The mode is checked again because a cancel may have changed it before the flight ended.
        if (m_dovanNavigationMode == DovanNavigationMode::navigatingToTarget) {
            startPointingAtTarget();
        }
    });
}

void BlueCursorView::animateFlight(QPointF target, std::function<void()> completion) {
    m_navigationAnimationTimer.cancel();
    // Shared by the ticks: the clock may run a copy of the callback each time.
    struct Flight {
        CompanionFlight path;
        int frame = 0;
        std::function<void()> completion;
    };
    auto flight =
        std::make_shared<Flight>(Flight{CompanionFlight(m_cursorPosition, target), 0, std::move(completion)});
    m_navigationAnimationTimer =
        Clock::current().scheduleRepeating(1.0 / CompanionFlight::kFramesPerSecond, [this, flight] {
            ++flight->frame;
            if (flight->frame <= flight->path.frameCount()) {
                setCursorPosition(flight->path.positionAtFrame(flight->frame));
                setDovanFlightScale(flight->path.scaleAtFrame(flight->frame));
                return;
            }
            // The timer is cancelled before the completion runs, since the completion may start a
            // new flight that replaces it.
            m_navigationAnimationTimer.cancel();
            setCursorPosition(flight->path.target());
            setDovanFlightScale(1);
            flight->completion();
        });
}

void BlueCursorView::startPointingAtTarget() {
    // The text is cleared first, so isNavigationBubbleShown is false and the opacity and scale
    // below jump instead of animating.
    setDovanNavigationMode(DovanNavigationMode::pointingAtTarget);
    setNavigationBubbleText(QString());
    setNavigationBubbleOpacity(1, EaseCurve::easeOut(kHoldFadeSeconds));
    setNavigationBubbleScale(kPopInStartScale);

    QString text;
    if (const auto bubbleText = m_companion.detectedElementBubbleText()) {
        text = *bubbleText;
    } else {
        const auto& phrases = navigationPointerPhrases();
        text = phrases.isEmpty() ? QStringLiteral("right here!")
                                 : phrases.at(QRandomGenerator::global()->bounded(phrases.size()));
    }

    // For a typed question, the whole text appears at once at full scale; for a spoken one, it is
    // typed out character by character.
    if (m_companion.promptInputMode() == PromptInputMode::text) {
        setNavigationBubbleText(text);
        setNavigationBubbleScale(1);
        return;
    }
    typeNavigationBubbleText(text, 0);
}

void BlueCursorView::typeNavigationBubbleText(const QString& text, int index) {
    // Typing stops as soon as the pointing has been cancelled or finished.
    if (m_dovanNavigationMode != DovanNavigationMode::pointingAtTarget) {
        return;
    }
    const QStringList characters = graphemeClusters(text);
    if (index >= characters.size()) {
        holdNavigationBubble();
        return;
    }
    setNavigationBubbleText(m_navigationBubbleText + characters.at(index));
    // The first character makes the bubble visible, so this scale change springs from 0.5 to 1 as
    // the pop-in.
    if (index == 0) {
        setNavigationBubbleScale(1);
    }
    // Each character waits a random 30 to 60 ms.
    const double delay = kShortestTypingDelay + QRandomGenerator::global()->generateDouble() *
                                                    (kLongestTypingDelay - kShortestTypingDelay);
    afterDelayForThisPointing(delay, [this, text, index] { typeNavigationBubbleText(text, index + 1); });
}

void BlueCursorView::holdNavigationBubble() {
    // The bubble holds for 3 s, fades for 0.5 s, then the companion flies back. Each step checks
    // again that it is still pointing.
    afterDelayForThisPointing(kHoldSeconds, [this] {
        if (m_dovanNavigationMode != DovanNavigationMode::pointingAtTarget) {
            return;
        }
        setNavigationBubbleOpacity(0, EaseCurve::easeOut(kHoldFadeSeconds));
        afterDelayForThisPointing(kHoldFadeSeconds, [this] {
            if (m_dovanNavigationMode == DovanNavigationMode::pointingAtTarget) {
                flyBackToCursor();
            }
        });
    });
}

void BlueCursorView::flyBackToCursor() {
    const QPointF pointer = pointerInViewSpace();
    // On the way back, the snap-back distance is measured from this point.
    m_cursorPositionWhenNavigationStarted = pointer;
    m_isReturningToCursor = true;
    // The return flight reuses navigatingToTarget, with m_isReturningToCursor set; that flag is
    // what updateCursorFromMouse watches.
    setDovanNavigationMode(DovanNavigationMode::navigatingToTarget);
    animateFlight(pointer + kCursorOffset, [this] { finishNavigation(); });
}

void BlueCursorView::handleCancelPointingTrigger() {
    if (m_dovanNavigationMode == DovanNavigationMode::followingCursor) {
        return;
    }
    setNavigationBubbleOpacity(0, EaseCurve::easeOut(kCancelFadeSeconds));
    setNavigationBubbleText(QString());
    // After the 0.2 s fade the companion flies back. This runs as a pointing step, so a new
    // pointing ends it.
    afterDelayForThisPointing(kCancelFadeSeconds, [this] { flyBackToCursor(); });
}

void BlueCursorView::cancelNavigation() {
    m_navigationAnimationTimer.cancel();
    setNavigationBubbleText(QString());
    setNavigationBubbleOpacity(0, EaseCurve::easeOut(kHoldFadeSeconds));
    setNavigationBubbleScale(1);
    setDovanFlightScale(1);
    // Leaves the same state finishNavigation does, so following resumes from wherever the flight
    // was cut off.
    finishNavigation();
}

void BlueCursorView::finishNavigation() {
    m_navigationAnimationTimer.cancel();
    m_isReturningToCursor = false;
    setDovanNavigationMode(DovanNavigationMode::followingCursor);
    setDovanFlightScale(1);
    setNavigationBubbleText(QString());
    setNavigationBubbleOpacity(0, EaseCurve::easeOut(kHoldFadeSeconds));
    setNavigationBubbleScale(1);
    // Clearing the published location means shouldShowCursor no longer hides the following
    // companion.
    m_companion.clearDetectedElementLocation();
}

namespace {
// Wraps a delayed step as a task that m_pointingSteps can hold.
Task<void> runAfterDelay(double delaySeconds, std::function<void()> step) {
    co_await sleepFor(delaySeconds);
    step();
}
} // namespace

void BlueCursorView::afterDelayForThisPointing(double delaySeconds, std::function<void()> step) {
    // Ended with the pointing that scheduled it, so a stale hold cannot cut a later pointing short.
    m_pointingSteps.start(runAfterDelay(delaySeconds, std::move(step)), QStringLiteral("Pointing step"));
}

void BlueCursorView::setCursorPosition(QPointF position) {
    if (m_cursorPosition == position) {
        return;
    }
    m_cursorPosition = position;
    const double t = now();
    // In flight every frame is placed exactly; while following, the dot springs after the pointer.
    if (m_dovanNavigationMode == DovanNavigationMode::followingCursor) {
        m_dotPosition.animateTo(position, kFollowSpring, t);
    } else {
        m_dotPosition.setValue(position);
    }
    // The anchor carries the waveform, the spinner and the bubbles, and it springs even during a
    // flight.
    m_anchorPosition.animateTo(position, kFollowSpring, t);
    stateDidChange();
}

void BlueCursorView::setIsCursorOnThisScreen(bool onScreen) {
    if (m_isCursorOnThisScreen == onScreen) {
        return;
    }
    m_isCursorOnThisScreen = onScreen;
    updateIndicatorOpacities(false);
    stateDidChange();
}

void BlueCursorView::setDovanNavigationMode(DovanNavigationMode mode) {
    if (m_dovanNavigationMode == mode) {
        return;
    }
    m_dovanNavigationMode = mode;
    updateIndicatorOpacities(false);
    stateDidChange();
}

bool BlueCursorView::isNavigationBubbleShown() const {
    return m_dovanNavigationMode == DovanNavigationMode::pointingAtTarget &&
           !m_navigationBubbleText.isEmpty();
}

void BlueCursorView::setNavigationBubbleText(const QString& text) {
    if (m_navigationBubbleText == text) {
        return;
    }
    m_navigationBubbleText = text;
    // Shown where the companion landed, until it flies again.
    const auto fitted =
        text.isEmpty() ? CompanionBubbleStyle::Fitted()
                       : CompanionBubbleStyle::fitReply(text, CompanionBubbleStyle::roomBesideCompanion(
                                                                  m_cursorPosition, m_screenFrame.size()));
    m_navigationBubbleShownText = fitted.text;
    m_navigationBubbleSize = fitted.size;
    m_navigationBubbleWraps = fitted.wraps;
    stateDidChange();
}

void BlueCursorView::setNavigationBubbleOpacity(double opacity, const EaseCurve& curve) {
    if (m_navigationBubbleOpacity == opacity) {
        return;
    }
    m_navigationBubbleOpacity = opacity;
    // Only a bubble on screen fades; one that is not there yet appears at its opacity.
    retarget(m_navigationBubbleOpacityShown, opacity, isNavigationBubbleShown(), curve, now());
    stateDidChange();
}

void BlueCursorView::setNavigationBubbleScale(double scale) {
    if (m_navigationBubbleScale == scale) {
        return;
    }
    m_navigationBubbleScale = scale;
    // The scale springs only while the bubble is visible; otherwise it is set at once.
    retarget(m_navigationBubbleScaleShown, scale, isNavigationBubbleShown(), kBubblePopSpring, now());
    stateDidChange();
}

void BlueCursorView::setDovanFlightScale(double scale) {
    if (m_dovanFlightScale == scale) {
        return;
    }
    m_dovanFlightScale = scale;
    // The flight scale is applied without easing, because every flight frame supplies its own
    // value.
    m_dotScale.setValue(scale);
    stateDidChange();
}

void BlueCursorView::setCursorOpacity(double opacity) {
    if (m_cursorOpacity == opacity) {
        return;
    }
    m_cursorOpacity = opacity;
    updateIndicatorOpacities(false);
    stateDidChange();
}

// Samples every animated value at `now` into a plain frame. Fields of a hidden indicator keep
// their defaults, so two frames with that indicator hidden compare equal whatever its position is
// doing.
BlueCursorFrame BlueCursorView::frameAt(double now) const {
    BlueCursorFrame frame;
    frame.screenSize = m_screenFrame.size();

    frame.dotOpacity = m_dotOpacity.valueAt(now);
    if (frame.dotOpacity > 0) {
        frame.dotPosition = m_dotPosition.valueAt(now);
        frame.dotScale = m_dotScale.valueAt(now);
    }
    const QPointF anchor = m_anchorPosition.valueAt(now);
    frame.waveformOpacity = m_waveformOpacity.valueAt(now);
    if (frame.waveformOpacity > 0) {
        frame.waveformPosition = anchor;
        frame.audioPowerLevel = m_audioPowerLevel.valueAt(now);
        const double rate = BlueCursorWaveformView::kFramesPerSecond;
        // Waveform time is rounded down to the waveform's frame rate, so frames within one
        // waveform step stay equal and need no repaint.
        frame.waveformTime = std::floor(now * rate) / rate;
    }
    frame.spinnerOpacity = m_spinnerOpacity.valueAt(now);
    if (frame.spinnerOpacity > 0) {
        frame.spinnerPosition = anchor;
        frame.spinnerAngle = BlueCursorSpinnerView::rotationAfter(now - m_createdAt);
    }

    // Bubbles with no text or zero opacity are left out, so the list holds only what is drawn,
    // back to front in the order added.
    const auto addBubble = [&frame](BlueCursorBubbleFrame bubble) {
        if (bubble.opacity > 0 && !bubble.text.isEmpty()) {
            frame.bubbles.push_back(std::move(bubble));
        }
    };
    if (m_isCursorOnThisScreen && m_showWelcome && !m_welcomeText.isEmpty()) {
        addBubble({m_welcomeText, CompanionBubbleStyle::centerRightOfCompanion(anchor, m_bubbleSize),
                   m_bubbleSize, m_bubbleOpacityShown.valueAt(now)});
    }
    if (m_isCursorOnThisScreen && m_companion.showOnboardingPrompt()) {
        addBubble({m_companion.onboardingPromptText(),
                   CompanionBubbleStyle::centerRightOfCompanion(anchor, m_bubbleSize), m_bubbleSize,
                   m_onboardingPromptOpacityShown.valueAt(now)});
    }
    if (m_isCursorOnThisScreen && m_dovanNavigationMode == DovanNavigationMode::followingCursor) {
        // Added on every frame while following; an empty reply text is dropped by the filter, so
        // the bubble disappears.
        BlueCursorBubbleFrame reply{m_textModeResponseShownText,
                                    CompanionBubbleStyle::centerBesideCompanion(
                                        anchor, m_textModeResponseBubbleSize, m_screenFrame.size()),
                                    m_textModeResponseBubbleSize};
        reply.wrapsText = true;
        addBubble(reply);
    }
    if (isNavigationBubbleShown()) {
        const double scale = m_navigationBubbleScaleShown.valueAt(now);
        BlueCursorBubbleFrame pointing{
            m_navigationBubbleShownText,
            CompanionBubbleStyle::centerBesideCompanion(anchor, m_navigationBubbleSize, m_screenFrame.size()),
            m_navigationBubbleSize, m_navigationBubbleOpacityShown.valueAt(now), scale};
        pointing.wrapsText = m_navigationBubbleWraps;
        // The glow grows while the bubble is small. Example: at scale 0.5, the glow has opacity
        // 1.0 and radius 14; at scale 1, opacity 0.5 and radius 6.
        pointing.glowOpacity = (1 - scale) + kPointingGlowOpacity;
        pointing.glowRadius = (1 - scale) * kPointingGlowGrowth + kPointingGlowRadius;
        addBubble(pointing);
    }
    return frame;
}

// Decides whether frames would still change without new input, which is what keeps the follow
// timer ticking.
bool BlueCursorView::isAnimatingAt(double now) const {
    const auto visibleOrFading = [now](const AnimatedValue& opacity) {
        return opacity.isAnimating(now) || opacity.valueAt(now) > 0;
    };
    if (m_dotOpacity.isAnimating(now) || m_waveformOpacity.isAnimating(now) ||
        m_spinnerOpacity.isAnimating(now)) {
        return true;
    }
    // The waveform wobbles and the spinner turns for as long as they are seen.
    if (visibleOrFading(m_waveformOpacity) || visibleOrFading(m_spinnerOpacity)) {
        return true;
    }
    if (visibleOrFading(m_dotOpacity) && (m_dotPosition.isAnimating(now) || m_dotScale.isAnimating(now))) {
        return true;
    }
    // Anchor and bubble motion only matters if some bubble is drawn, so a frame is built to find
    // out.
    if (frameAt(now).bubbles.empty()) {
        return false;
    }
    return m_anchorPosition.isAnimating(now) || m_navigationBubbleOpacityShown.isAnimating(now) ||
           m_navigationBubbleScaleShown.isAnimating(now) || m_onboardingPromptOpacityShown.isAnimating(now) ||
           m_bubbleOpacityShown.isAnimating(now);
}

} // namespace mirelo
