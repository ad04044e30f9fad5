#pragma once

// WindowStacking for X11. While windows are kept on top, a display connection of its own
// watches the root window's children (SubstructureNotify): a window of another program
// that is mapped with override-redirect (menus, tooltips), or restacked directly above one
// of ours, makes it raise ours again; never while another program's override-redirect window
// covers one of ours entirely (a screen locker or screen saver). The events are read when the connection's
// socket becomes readable, and one raise answers all that were read together; raising sends requests without
// waiting for replies, so nothing costs a round trip, and nothing at all runs while the stacking does not
// change. The watch ends (and the connection closes) when the list becomes empty. A failure to connect is
// logged once. Threading: main thread; nothing of it runs after its destruction.

#include "Platform/WindowStacking.h"

#include <QByteArray>
#include <memory>

namespace mirelo {

class X11WindowStacking final : public WindowStacking {
public:
    // An empty `displayName` means $DISPLAY.
    explicit X11WindowStacking(QByteArray displayName = {});
    ~X11WindowStacking() override;

    void keepOnTop(const QList<quintptr>& windows) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace mirelo
