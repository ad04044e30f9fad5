#pragma once

// ScreenLayout over Qt's screens (one per RandR monitor on X11) and its pointer position.
// A screen's display id is the X atom of its monitor's name, the id X11ScreenCaptureService
// gives the same monitor. Threading: main thread only; it keeps no callbacks.

#include "Platform/ScreenLayout.h"

#include <QHash>
#include <QString>

namespace mirelo {

class X11ScreenLayout : public ScreenLayout {
public:
    QList<ScreenDescription> screens() const override;
    QPointF mouseLocation() const override;

private:
    std::optional<quint32> displayIdForName(const QString& name) const;

    // Atoms never change while the X server runs.
    mutable QHash<QString, quint32> m_displayIds;
};

} // namespace mirelo
