#pragma once

// CompositingCheck for X11: a compositing manager runs when the selection _NET_WM_CM_S<n> of
// the default screen has an owner. Each check opens a short connection of its own, to the
// given display or, when none is given, to the one in DISPLAY. Threading: main thread.

#include "Platform/CompositingCheck.h"

#include <QByteArray>

namespace mirelo {

class X11CompositingCheck final : public CompositingCheck {
public:
    explicit X11CompositingCheck(QByteArray displayName = {});

    bool isCompositingManagerRunning() override;

private:
    QByteArray m_displayName;
};

} // namespace mirelo
