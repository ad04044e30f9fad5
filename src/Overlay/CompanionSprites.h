#pragma once

// Images of the companion's shapes, each rendered once and then only blitted. Rasterizing
// the antialiased shapes with their glows on every frame is not cheap: Qt hands the
// blending of a few hundred spans to its GUI thread pool, waking a thread per share.
// A SpriteCanvas is where a frame's sprites go: painted with a QPainter from images kept
// here, or placed in a window that keeps its own pictures (SpriteWindowCanvas).
// Threading: main thread (the cache is not shared).

#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QSizeF>
#include <functional>

class QPainter;

namespace mirelo {

class SpriteCanvas {
public:
    virtual ~SpriteCanvas() = default;

    // Draws at `opacity` the image that `render` paints around the origin within `extent`
    // (points relative to the centre), centred at `center` snapped to a device pixel.
    // `render` runs only when the canvas has no image under `key`.
    virtual void drawSprite(QPointF center, double opacity, const QByteArray& key, const QRect& extent,
                            const std::function<void(QPainter&)>& render) = 0;
};

// Sprites painted with `painter`, from images cached in this process within `budgetBytes`
// (the largest budget of the screens painted so far).
class PainterSpriteCanvas final : public SpriteCanvas {
public:
    PainterSpriteCanvas(QPainter& painter, qsizetype budgetBytes)
        : m_painter(painter)
        , m_budget(budgetBytes) {}

    void drawSprite(QPointF center, double opacity, const QByteArray& key, const QRect& extent,
                    const std::function<void(QPainter&)>& render) override;

private:
    QPainter& m_painter;
    qsizetype m_budget;
};

class CompanionSprites {
public:
    // What a canvas keeps of its sprites besides the largest: every sprite of a pointing and
    // a spinner's turn, with room for recent one-off sprites (about 170 of the waveform's size
    // at a pixel ratio of 1, 40 at 2).
    static constexpr qsizetype kSmallSpritesBytes = 2 * 1024 * 1024;
    // What a canvas keeps on a screen of `screenSize` points at `ratio` device pixels to a
    // point: the small sprites and one as large as a bubble on that screen can make (the
    // screen's size, grown for the glow and the pop-in's overshoot). No one sprite is larger:
    // one that would be is not drawn (logged once), so a size from outside never decides how
    // much is allocated.
    static qsizetype budgetBytes(QSizeF screenSize, double ratio);
    // Whether the image of a sprite of `extent` at `ratio` fits `budgetBytes`.
    static bool fitsBudget(const QRect& extent, double ratio, qsizetype budgetBytes);

    // The area a sprite of `extent` centred near `center` touches.
    static QRect bounds(QPointF center, const QRect& extent);
    // The smallest extent centred on the origin that holds `halfWidth` and `halfHeight`.
    static QRect extentAround(double halfWidth, double halfHeight);

    // The image of a sprite: `render` painting around the origin within `extent`, at
    // `ratio` device pixels to a point.
    static QImage render(const QRect& extent, double ratio, const std::function<void(QPainter&)>& render);
    // Where the top-left corner of a sprite of `extent` centred at `center` goes, in device
    // pixels (the centre snapped to one).
    static QPoint deviceTopLeft(QPointF center, const QRect& extent, double ratio);
};

} // namespace mirelo
