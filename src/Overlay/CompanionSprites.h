#pragma once

// Images of the companion's shapes, each rendered once and then only blitted. Rasterizing
// the antialiased shapes with their glows on every frame is not cheap: Qt hands the
// blending of a few hundred spans to its GUI thread pool, waking a thread per share.
// Threading: main thread (the cache is not shared).

#include <QByteArray>
#include <QPointF>
#include <QRect>
#include <functional>

class QPainter;

namespace mirelo {

class CompanionSprites {
public:
    // Draws at `opacity` the image that `render` paints around the origin within `extent`
    // (points relative to the centre), centred at `center` snapped to a device pixel.
    // `render` runs only when no image is cached under `key` at the painter's pixel ratio.
    static void draw(QPainter& painter, QPointF center, double opacity, const QByteArray& key,
                     const QRect& extent, const std::function<void(QPainter&)>& render);

    // The area draw() touches for a sprite of `extent` centred near `center`.
    static QRect bounds(QPointF center, const QRect& extent);
    // The smallest extent centred on the origin that holds `halfWidth` and `halfHeight`.
    static QRect extentAround(double halfWidth, double halfHeight);
};

} // namespace mirelo
