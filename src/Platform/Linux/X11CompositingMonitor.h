#pragma once

// CompositingMonitor for X11: a compositing manager runs while the selection _NET_WM_CM_S<n>
// of the default screen has an owner and paints. An X connection of its own asks XFixes to
// report every change of that owner and is read when its socket becomes readable, in the main
// event loop. One that starts counts as running once it maps the X server's composite overlay
// window, which it paints in (or, if it maps none, 5 s after it took the selection), and no
// longer once it takes that window down or gives the selection up; one that runs already when
// the monitor is made counts as running.
// Without a display nothing is followed and no compositing manager counts as running; without
// XFixes the owner seen at construction stays the answer. Each failure is logged once.
// Threading: main thread; the signal is never emitted after destruction.

#include "Platform/CompositingMonitor.h"

#include <QByteArray>
#include <memory>

namespace mirelo {

class X11CompositingMonitor final : public CompositingMonitor {
    Q_OBJECT

public:
    // An empty `displayName` means $DISPLAY.
    explicit X11CompositingMonitor(QByteArray displayName = {});
    ~X11CompositingMonitor() override;

    bool isCompositingManagerRunning() const override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace mirelo
