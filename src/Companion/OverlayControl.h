#pragma once

// What the core needs of the overlay window manager: one overlay window per screen
// hosting the cursor companion, shown, hidden or faded out. Threading: main thread.

namespace mirelo {

class CompanionOverlayState;

class OverlayControl {
public:
    virtual ~OverlayControl() = default;
    // One overlay window on every current screen, each observing `companion`.
    virtual void showOverlay(CompanionOverlayState& companion) = 0;
    // Removes every overlay window at once.
    virtual void hideOverlay() = 0;
    // Fades the windows out over `durationSeconds` and removes them; they are detached
    // from the manager at once.
    virtual void fadeOutAndHideOverlay(double durationSeconds) = 0;
    virtual bool hasShownOverlayBefore() const = 0;
    virtual void setHasShownOverlayBefore(bool shown) = 0;
};

} // namespace mirelo
