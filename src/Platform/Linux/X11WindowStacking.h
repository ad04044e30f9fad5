#pragma once

// WindowStacking for X11. While windows are kept on top, a display connection of its own
// watches the root window's children (SubstructureNotify). A window of another program mapped
// with override-redirect (menus, tooltips), one restacked directly above one of ours, or one of
// ours mapped or restacked by another path makes it look at the stacking as the server has it
// then (the root's children, their attributes and geometry: two round trips) and put ours back:
// under the lowest of the other programs' shown override-redirect windows that covers one of
// ours entirely (a screen locker or screen saver), otherwise above every other window. Each
// restack is relative to a sibling seen in that look, so a locker mapped meanwhile still ends up
// above ours. The events are read when the connection's socket becomes readable, and one look
// answers all that were read together; nothing runs while the stacking does not change. The
// watch ends (and the connection closes) when the list becomes empty. A failure to connect is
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
