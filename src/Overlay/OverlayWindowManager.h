#pragma once

// Owns the overlay windows: on request one new window per screen, each hosting the cursor
// companion of that screen, removed again at once or after a fade. Windows are shown only
// while a compositing manager runs (without one their transparent pixels would be black);
// otherwise they stay hidden while their companions still run, and that is logged once.
// Shown windows are kept above menus and other windows shown after them.
// Lives on the main thread, its destruction included; a fade in progress ends with it.

#include "Companion/CompanionOverlayState.h"
#include "Companion/OverlayControl.h"
#include "Support/Clock.h"

#include <QList>
#include <QRectF>
#include <memory>
#include <vector>

namespace mirelo {

class CompositingCheck;
class OverlayWindow;
class PointerTracker;
class ScreenLayout;
class SpriteWindows;
class WindowBackground;
class WindowStacking;

class OverlayWindowManager final : public OverlayControl {
public:
    OverlayWindowManager(ScreenLayout& screenLayout, PointerTracker& pointerTracker,
                         CompositingCheck& compositingCheck, WindowStacking& windowStacking,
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

    ScreenLayout& m_screenLayout;
    PointerTracker& m_pointerTracker;
    CompositingCheck& m_compositingCheck;
    WindowStacking& m_windowStacking;
    WindowBackground& m_windowBackground;
    SpriteWindows& m_spriteWindows;
    std::vector<std::unique_ptr<OverlayWindow>> m_overlayWindows;
    bool m_hasShownOverlayBefore = false;
    bool m_hasLoggedMissingCompositor = false;
    std::vector<std::unique_ptr<Fade>> m_fades;
};

} // namespace mirelo
