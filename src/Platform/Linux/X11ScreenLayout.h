#pragma once

// ScreenLayout over Qt's screens (one per RandR monitor on X11) and its pointer position.
// A screen's display id is the X atom of its monitor's name, the id X11ScreenCaptureService
// gives the same monitor. Qt reports a change of the monitors as several steps (a screen
// added, the primary moved, a geometry changed); screensChanged() is emitted once they are
// over, on the event loop's next turn, and only when a frame in the global space changed.
// Threading: main thread only.

#include "Platform/ScreenLayout.h"

#include <QHash>
#include <QString>

class QScreen;

namespace mirelo {

class X11ScreenLayout final : public ScreenLayout {
    Q_OBJECT

public:
    explicit X11ScreenLayout(QObject* parent = nullptr);

    QList<ScreenDescription> screens() const override;
    QPointF mouseLocation() const override;

private:
    std::optional<quint32> displayIdForName(const QString& name) const;
    void watch(const QScreen* screen);
    void noteChange();
    static QList<QRectF> frames(const QList<ScreenDescription>& screens);

    // Atoms never change while the X server runs.
    mutable QHash<QString, quint32> m_displayIds;
    QList<QRectF> m_reportedFrames;
    bool m_isChangePending = false;
};

} // namespace mirelo
