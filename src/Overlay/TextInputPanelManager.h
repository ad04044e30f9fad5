#pragma once

// TextInputPanelManager: the typed-question panel next to the pointer. showPanel() opens it
// 50 points right of and 6 below the pointer (flipped left of or above it near the right or
// bottom edge of the visible area of the pointer's screen, and kept inside it), gives it the
// keyboard while the user's application stays active, and keeps it beside the pointer while
// it moves. Escape (consumed) or a mouse-down outside the panel closes it; a submission
// closes it before the trimmed question reaches `onSubmitText`.
//
// The panel is made at the first show and reused; it is sized once, to its content. While
// shown it follows the pointer tracker's reports of motion, ticking 60 times a second only
// while the pointer moves; a click outside is seen through the global input monitor (raw
// mouse-downs, whatever window they go to); Escape through an event filter on the
// application (key presses addressed to this program). Showing it again while shown moves
// it to the pointer and replaces the follower and both monitors, never doubling them.
//
// Lives on the main thread, its destruction included; its timer, handlers and deferred
// steps never run after it is gone. It must not outlive the screen layout, the pointer
// tracker or the keyboard focus it was given.

#include "Companion/TextInputPanelControl.h"
#include "Platform/ScreenLayout.h"
#include "Support/Clock.h"

#include <QList>
#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <functional>
#include <memory>

namespace mirelo {

class GlobalInputMonitor;
class KeyboardFocus;
class PointerTracker;
class TextInputBubbleView;
class TextInputKeyablePanel;

class TextInputPanelManager final : public QObject, public TextInputPanelControl {
    Q_OBJECT

public:
    static constexpr double kCursorOffsetX = 50;
    static constexpr double kCursorOffsetY = 6;
    static constexpr double kMinimumPanelWidth = 260;
    static constexpr double kTrackingInterval = 1.0 / 60;

    TextInputPanelManager(std::function<void(const QString&)> onSubmitText, ScreenLayout& screenLayout,
                          PointerTracker& pointerTracker, std::unique_ptr<GlobalInputMonitor> clickMonitor,
                          KeyboardFocus& keyboardFocus, QObject* parent = nullptr);
    ~TextInputPanelManager() override;

    void showPanel() override;
    void hidePanel() override;

    // Where the panel's frame origin (its bottom-left corner, global space, y up) goes for a
    // pointer at `pointer`, given the screens in the platform's order (the primary first).
    static QPointF panelOriginNearCursor(QPointF pointer, QSizeF panelSize,
                                         const QList<ScreenDescription>& screens);

    // Null before the first show.
    TextInputKeyablePanel* panel() const { return m_panel.get(); }
    TextInputBubbleView* bubbleView() const { return m_bubbleView; }
    bool isPanelShown() const;
    // The panel's frame in global space (y up).
    QRectF panelFrame() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class KeyboardAfterHiding { giveBack, leave };

    void createPanel();
    void positionPanelNearCursor(QPointF pointer);
    void startCursorTracking();
    void stopCursorTracking();
    void resumeCursorTracking();
    void trackCursor();
    void installClickOutsideMonitor();
    void removeClickOutsideMonitor();
    void installEscapeKeyMonitor();
    void removeEscapeKeyMonitor();
    void handleClickOutside();
    void hide(KeyboardAfterHiding keyboard);

    const std::function<void(const QString&)> m_onSubmitText;
    ScreenLayout& m_screenLayout;
    PointerTracker& m_pointerTracker;
    KeyboardFocus& m_keyboardFocus;
    std::unique_ptr<GlobalInputMonitor> m_clickMonitor;

    std::unique_ptr<TextInputKeyablePanel> m_panel;
    TextInputBubbleView* m_bubbleView = nullptr;
    TimerHandle m_cursorTrackingTimer;
    QMetaObject::Connection m_pointerMotionConnection;
    QPointF m_lastTrackedPointer;
    bool m_isClickOutsideMonitorInstalled = false;
    bool m_isEscapeKeyMonitorInstalled = false;
};

} // namespace mirelo
