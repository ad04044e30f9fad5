#pragma once

// The processing indicator: an arc of 14 points, trimmed to 70 % of the circle, with an
// angular gradient from transparent to the accent colour, turning once every 0.8 s.
// A plain value type, painted by BlueCursorWidget.

#include <QColor>
#include <QPointF>
#include <QRect>

namespace mirelo {

class SpriteCanvas;

class BlueCursorSpinnerView {
public:
    static constexpr double kSecondsPerTurn = 0.8;

    explicit BlueCursorSpinnerView(QColor accentColor);

    // The rotation, in radians, `secondsSpinning` after the spinner was created.
    static double rotationAfter(double secondsSpinning);

    static QRect paintedBounds(QPointF center);
    void paint(SpriteCanvas& canvas, QPointF center, double opacity, double rotation) const;

private:
    static QRect extent();

    QColor m_accentColor;
};

} // namespace mirelo
