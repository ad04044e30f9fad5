#pragma once

// Gives one of the program's own windows the keyboard while the application the user works
// in stays the active one (the window manager is not asked to activate anything, so nothing
// else of ours is raised), and gives the keyboard back afterwards.
// Threading: main thread; it keeps no callbacks.

#include <QWindow>

namespace mirelo {

class KeyboardFocus {
public:
    virtual ~KeyboardFocus() = default;

    // Moves the keyboard focus to `window`, which must be shown, and remembers where it was
    // (unless it already was in `window`). False when the platform refused; the reason is
    // logged.
    virtual bool takeKeyboardFocus(WId window) = 0;
    // While the focus is still in `window`, gives it back to where takeKeyboardFocus() found
    // it, if that window still exists. Harmless when nothing was taken.
    virtual void returnKeyboardFocus(WId window) = 0;
    // Forgets where the focus was, leaving it wherever it is now (for example where a click
    // into another application is about to put it).
    virtual void forgetPreviousFocus() = 0;
};

} // namespace mirelo
