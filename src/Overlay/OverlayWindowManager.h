#pragma once

// Owns the overlay windows: on request one new window per screen, each hosting the cursor
// companion of that screen, removed again at once or after a fade. What the core asks for
// (the windows it had made and not removed) is kept apart from whether they can be seen:
// only while a compositing manager runs, since without one their transparent pixels would be
// black. The manager follows the compositing monitor: when the compositing manager stops, the
// windows are hidden at once (fading ones removed) while their companions run on; when one
// starts, the windows asked for are shown again. The first time the overlay stays hidden for
// want of one is logged. It follows the screens the same way: when they change while the
// overlay is shown, its windows are made again for the screens there are now, and a pointing
// under way goes on on the screen that now holds its display (or ends, when none does). Shown windows are kept above menus and other windows shown after
// them. Lives on the main thread, its destruction included; a fade in progress ends with it.
// The compositing monitor, the screen layout and the companion it shows must outlive it.

#include "Companion/CompanionOverlayState.h"
#include "Companion/OverlayControl.h"
#include "Support/Clock.h"

#include <QList>
#include <QMetaObject>
#include <QRectF>
#include <memory>
#include <vector>

namespace mirelo {

class CompositingMonitor;
class OverlayWindow;
class PointerTracker;
class ScreenLayout;
class SpriteWindows;
class WindowBackground;
class WindowStacking;

class OverlayWindowManager final : public OverlayControl {
public:
    OverlayWindowManager(ScreenLayout& screenLayout, PointerTracker& pointerTracker,
                         CompositingMonitor& compositingMonitor, WindowStacking& windowStacking,
                         WindowBackground& windowBackground, SpriteWindows& spriteWindows);
    ~OverlayWindowManager() override;

    // On every current screen, in the system's order (the primary first).
    void showOverlay(CompanionOverlayState& companion) override;
    // On the screens of these frames (global coordinates, y up), in this order.
    void showOverlay(const QList<QRectF>& screenFrames, CompanionOverlayState& companion);
    void hideOverlay() override;
    void fadeOutAndHideOverlay(double durationSeconds) override;
    bool hasShownOverlayBefore() const override { return m_hasShownOverlayBefore; }
    void setHasShownOverlayBefore(bool shown) override { m_hasShownOverlayBefore = shown; }

    // The windows currently shown, in the order of their screens.
    QList<OverlayWindow*> overlayWindows() const;
    // Windows still fading out.
    int fadingWindowCount() const;

private:
    struct Fade;
    void finishFade(Fade* fade);
    static void removeWindow(OverlayWindow& window);
    void followCompositing(bool running);
    void followScreens();
    // Shows the windows asked for, on top, when a compositing manager runs.
    void showWindowsIfTheyCanBeSeen();
    void noteHiddenForWantOfACompositor();

    ScreenLayout& m_screenLayout;
    PointerTracker& m_pointerTracker;
    CompositingMonitor& m_compositingMonitor;
    WindowStacking& m_windowStacking;
    WindowBackground& m_windowBackground;
    SpriteWindows& m_spriteWindows;
    std::vector<std::unique_ptr<OverlayWindow>> m_overlayWindows;
    bool m_hasShownOverlayBefore = false;
    bool m_hasLoggedMissingCompositor = false;
    std::vector<std::unique_ptr<Fade>> m_fades;
    QMetaObject::Connection m_compositingChanges;
    QMetaObject::Connection m_screenChanges;
    // The companion of the last showing, while its windows are shown.
    CompanionOverlayState* m_companion = nullptr;
};

} // namespace mirelo
