#pragma once

// The soft coloured glow the companion's shapes cast: a Gaussian shadow without offset whose
// standard deviation is the glow's radius. Blurred images are cached by shape, so a companion
// that only moves costs no new blur. Threading: main thread (the cache is not shared).

#include <QColor>
#include <QPainterPath>

class QPainter;

namespace mirelo {

class CompanionGlow {
public:
    // How far the glow reaches beyond its shape.
    static double reach(double radius);
    // Paints the glow of `shape` (painter coordinates) under whatever is drawn next.
    static void paint(QPainter& painter, const QPainterPath& shape, const QColor& color, double radius);
};

} // namespace mirelo
