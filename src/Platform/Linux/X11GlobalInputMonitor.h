#pragma once

// The X11 GlobalInputMonitor. It opens an X connection of its own, selects XInput2 raw key
// and button events on the root window for all master devices (they arrive whatever window
// has focus and even while another client grabs the keyboard; nothing is grabbed), follows
// the keyboard map and its state through XKB, and reads the connection when its socket
// becomes readable (a QSocketNotifier), so events are handled by the main event loop.
//
// Modifiers: a raw key event arrives before the XKB state change it causes, so the held
// modifiers come from the set of modifier keys seen going down and not yet up (seeded from
// the server's key map at open). A modifier key's role is its symbol at the first level of
// the layout group active when it goes down (kept until it comes up): Control_L/R, Alt_L/R
// and Meta_L/R, Shift_L/R, Super_L/R. Caps Lock counts while XKB reports it on; Num Lock is
// ignored. Where right Alt is AltGr (ISO_Level3_Shift) in the active group, it is not Alt: it
// neither completes Control+Alt nor makes Alt+N, and while held it reports `otherModifier`.
// Escape and N are the keys with those symbols in the first group, as desktop shortcuts
// are matched in a Latin layout whichever group is active.
//
// Raw events carry no key repeat, so a held key repeats here (KeyRepeat): its key-down is
// delivered again after the server's XKB repeat delay and then at its rate, for the keys
// the server repeats, while the key stays the last one pressed; the repeats carry the
// modifiers held at that moment. Changes of the server's settings apply from the next press.
//
// Lives on the main thread; the handler is called there and never after close().

#include "Platform/GlobalInputMonitor.h"

#include <QString>
#include <memory>

namespace mirelo {

class X11GlobalInputMonitor final : public GlobalInputMonitor {
public:
    // An empty `displayName` means $DISPLAY.
    explicit X11GlobalInputMonitor(QString displayName = {});
    ~X11GlobalInputMonitor() override;

    bool open(quint64 eventMask, EventHandler handler) override;
    bool attachToEventLoop() override;
    void detachFromEventLoop() override;
    void close() override;
    bool isOpen() const override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace mirelo
