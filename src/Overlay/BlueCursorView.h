#pragma once

// BlueCursorView: the cursor companion of one screen, without its painting. It follows the
// pointer, chooses the indicator for the core's voice state, flies to a published element,
// shows the pointing bubble there and flies back. Its timers and delayed steps run on the
// clock seam; it publishes what it draws as a BlueCursorFrame. Its follow timer is also the
// frame clock: each tick ends with frameDue(), and where the pointer tracker reports motion
// the timer rests while the pointer is still and nothing changes or moves, so an idle
// companion costs nothing.
// Lives on the main thread. Its timers and delayed steps die with it; it must not outlive
// the companion state or the PointerTracker it was given.
//
// Coordinates: view space has its origin at the top left of the screen, x right, y down,
// in points. The core's points and frames are global (origin bottom left, y up).

#include "Overlay/AnimatedValue.h"
#include "Overlay/BlueCursorFrame.h"
#include "Support/Clock.h"
#include "Support/TaskScope.h"

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace mirelo {

class CompanionOverlayState;
class PointerTracker;

enum class DovanNavigationMode { followingCursor, navigatingToTarget, pointingAtTarget };

class BlueCursorView : public QObject {
    Q_OBJECT

public:
    // The companion trails the pointer by this much.
    static constexpr QPointF kCursorOffset{35, 25};
    static constexpr double kFollowInterval = 0.016;

    BlueCursorView(QRectF screenFrame, bool isFirstAppearance, CompanionOverlayState& companion,
                   PointerTracker& pointerTracker, QObject* parent = nullptr);
    ~BlueCursorView() override;

    // The view is shown in its window / removed from it.
    void handleAppear();
    void handleDisappear();

    // What each tick of the follow timer does.
    void updateCursorFromMouse();

    // A shown view takes changes of the core's location only. This hands it the location
    // published now, as if it had just changed (for a view made while a pointing is under
    // way); returns whether its screen holds the pointing's display.
    bool pointAtPublishedLocation();
    // Reads the pointer now and places a following companion beside it at once, without its
    // spring (the overlay shown again after a time it could not be seen).
    void jumpToPointer();

    // The first showing's greeting, typed beside the companion, and the shrink and spring
    // back that marks a new memory session.
    static const QString kFullWelcomeMessage;
    // Shows the first `count` characters of the greeting.
    void showWelcomeCharacters(qsizetype count);
    void fadeOutWelcomeBubble();
    void finishWelcome();
    void playNewSessionAnimation();

    static const QStringList& navigationPointerPhrases();

    // Constant fields.
    QRectF screenFrame() const { return m_screenFrame; }
    bool isFirstAppearance() const { return m_isFirstAppearance; }

    // View state.
    QPointF cursorPosition() const { return m_cursorPosition; }
    bool isCursorOnThisScreen() const { return m_isCursorOnThisScreen; }
    QString welcomeText() const { return m_welcomeText; }
    bool showWelcome() const { return m_showWelcome; }
    QSizeF bubbleSize() const { return m_bubbleSize; }
    double bubbleOpacity() const { return m_bubbleOpacity; }
    double cursorOpacity() const { return m_cursorOpacity; }
    bool isPlayingNewSessionAnimation() const { return m_isPlayingNewSessionAnimation; }
    DovanNavigationMode dovanNavigationMode() const { return m_dovanNavigationMode; }
    QString navigationBubbleText() const { return m_navigationBubbleText; }
    double navigationBubbleOpacity() const { return m_navigationBubbleOpacity; }
    QSizeF navigationBubbleSize() const { return m_navigationBubbleSize; }
    QPointF cursorPositionWhenNavigationStarted() const { return m_cursorPositionWhenNavigationStarted; }
    bool isFlightTimerRunning() const { return m_navigationAnimationTimer.isActive(); }
    bool isFollowTimerRunning() const { return m_timer.isActive(); }
    double dovanFlightScale() const { return m_dovanFlightScale; }
    double navigationBubbleScale() const { return m_navigationBubbleScale; }
    bool isReturningToCursor() const { return m_isReturningToCursor; }
    QSizeF textModeResponseBubbleSize() const { return m_textModeResponseBubbleSize; }

    // Derived values.
    bool shouldShowCursor() const;
    QPointF navigationBubbleCenter() const;
    QPointF textModeResponseBubbleCenter() const;

    // The pointer, converted to view space.
    QPointF pointerInViewSpace();

    // What is drawn at `now` (clock seconds), and whether it still moves by itself then.
    BlueCursorFrame frameAt(double now) const;
    bool isAnimatingAt(double now) const;

signals:
    // At the end of each follow tick: what is drawn may have changed.
    void frameDue();

private:
    // Returns whether this view's screen holds the location's display.
    bool handleDetectedElementLocationChange(const std::optional<QPointF>& location);
    void startNavigatingToElement(QPointF screenLocation);
    void animateFlight(QPointF target, std::function<void()> completion);
    void startPointingAtTarget();
    void typeNavigationBubbleText(const QString& text, int index);
    void holdNavigationBubble();
    void flyBackToCursor();
    void handleCancelPointingTrigger();
    void cancelNavigation();
    void finishNavigation();

    void measureTextModeResponseBubble();
    void startFollowTimer();
    void followTick();
    // Every change of what is drawn or of what a tick would do.
    void stateDidChange();
    bool isOnThisScreen(QPointF globalPoint) const;
    QPointF viewPointFromGlobal(QPointF globalPoint) const;
    // Runs `step` after `delaySeconds` unless a newer pointing has begun by then.
    void afterDelayForThisPointing(double delaySeconds, std::function<void()> step);
    void scheduleLocationChangeHandling();

    void setCursorPosition(QPointF position);
    void setIsCursorOnThisScreen(bool onScreen);
    void setDovanNavigationMode(DovanNavigationMode mode);
    void setNavigationBubbleText(const QString& text);
    void setNavigationBubbleOpacity(double opacity, const EaseCurve& curve);
    void setNavigationBubbleScale(double scale);
    void setDovanFlightScale(double scale);
    void setCursorOpacity(double opacity);
    void setBubbleOpacity(double opacity, const EaseCurve& curve);
    void startWelcome();
    // Brings the indicators' opacities to what the state says; animated when the voice state
    // changed, or with `cursorFade` when the companion itself fades in.
    void updateIndicatorOpacities(bool voiceStateChanged, const std::optional<EaseCurve>& cursorFade = {});
    bool isNavigationBubbleShown() const;
    double now() const;

    // Constant fields.
    const QRectF m_screenFrame;
    const bool m_isFirstAppearance;
    CompanionOverlayState& m_companion;
    PointerTracker& m_pointerTracker;

    // View state.
    QPointF m_cursorPosition;
    bool m_isCursorOnThisScreen = false;
    TimerHandle m_timer;
    QString m_welcomeText;
    bool m_showWelcome = true;
    QSizeF m_bubbleSize;
    double m_bubbleOpacity = 1;
    double m_cursorOpacity = 0;
    DovanNavigationMode m_dovanNavigationMode = DovanNavigationMode::followingCursor;
    QString m_navigationBubbleText;
    double m_navigationBubbleOpacity = 0;
    QSizeF m_navigationBubbleSize;
    // What the bubble shows of the text (cut only where its screen cannot hold it), and
    // whether it wraps.
    QString m_navigationBubbleShownText;
    bool m_navigationBubbleWraps = false;
    QPointF m_cursorPositionWhenNavigationStarted;
    TimerHandle m_navigationAnimationTimer;
    double m_dovanFlightScale = 1;
    double m_navigationBubbleScale = 1;
    bool m_isReturningToCursor = false;
    QSizeF m_textModeResponseBubbleSize;
    QString m_textModeResponseShownText;
    bool m_isPlayingNewSessionAnimation = false;

    // Bookkeeping.
    bool m_hasStartedWelcome = false;
    bool m_isShown = false;
    bool m_isLocationChangePending = false;
    bool m_hasChangedSinceTick = false;
    QPointF m_lastPointerLocation;
    std::optional<QPointF> m_lastHandledLocation;
    QList<QMetaObject::Connection> m_changeHandlers;
    double m_createdAt = 0;

    // What the painting shows, moving towards the state above.
    AnimatedPoint m_dotPosition;
    AnimatedPoint m_anchorPosition;
    AnimatedValue m_dotScale{1};
    AnimatedValue m_dotOpacity{0};
    AnimatedValue m_waveformOpacity{0};
    AnimatedValue m_spinnerOpacity{0};
    AnimatedValue m_audioPowerLevel{0};
    AnimatedValue m_navigationBubbleOpacityShown{0};
    AnimatedValue m_navigationBubbleScaleShown{1};
    AnimatedValue m_onboardingPromptOpacityShown{0};
    AnimatedValue m_bubbleOpacityShown{1};

    // The delayed steps of the current pointing; a new pointing ends them.
    TaskScope m_pointingSteps;
};

} // namespace mirelo
