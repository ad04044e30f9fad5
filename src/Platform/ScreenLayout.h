#pragma once

// The screens and the mouse pointer, in the program's global space (points, origin at the
// bottom-left corner of the primary screen, y upward; see GlobalCoordinates.h).
// Threading: main thread only; the signal is emitted there, never after destruction.

#include <QList>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <optional>

namespace mirelo {

struct ScreenDescription {
    // The id the screen capture service gives the same display; none when the screen has
    // no such id.
    std::optional<quint32> displayId;
    QRectF frame;
    // The frame without panels and docks that reserve space at its edges.
    QRectF visibleFrame;
};

// Whether `point` lies in `frame`, as the pixel grid has it. Pixel row r of a screen (top-left,
// y down) is the point y = frame.y() + frame.height() - r here (y up), so the maximum y (the
// top row) is inside and the minimum y (below the bottom row) outside; on x the minimum is
// inside and the maximum outside. Every pixel of two screens that meet thus belongs to exactly
// one of them. (QRectF::contains counts every edge.)
inline bool frameContainsPoint(const QRectF& frame, QPointF point) {
    return point.x() >= frame.left() && point.x() < frame.left() + frame.width() && point.y() > frame.top() &&
           point.y() <= frame.top() + frame.height();
}

class ScreenLayout : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~ScreenLayout() override = default;

    // Every screen, the primary one first.
    virtual QList<ScreenDescription> screens() const = 0;
    // Where the pointer is now.
    virtual QPointF mouseLocation() const = 0;

signals:
    // Once a change of the screens is over: one added or removed, moved or resized, or another
    // primary (which moves every frame in the global space).
    void screensChanged();
};

} // namespace mirelo
