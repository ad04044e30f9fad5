/*
 * Draws sprites through a QPainter from images that a process-wide SpriteCache keeps, together
 * with the size, budget and placement rules they share. drawSprite checks the budget before
 * anything is allocated, and it renders an image only on a cache miss, keyed by the caller's key
 * plus the pixel ratio. It then blits the image with its centre snapped to a device pixel. render
 * and deviceTopLeft set the geometry: an image of the extent at the device ratio, placed at the
 * rounded centre plus the scaled extent corner.
 */
#include "Overlay/CompanionSprites.h"

#include "Overlay/SpriteCache.h"
#include "Support/Log.h"

#include <QPaintDevice>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace mirelo {

void PainterSpriteCanvas::drawSprite(QPointF center, double opacity, const QByteArray& key,
                                     const QRect& extent, const std::function<void(QPainter&)>& render) {
    if (opacity <= 0 || extent.isEmpty()) {
        return;
    }
    // The cache starts at the small-sprite budget and only ever grows, to the largest budget of
    // any canvas drawn with so far.
    static SpriteCache cache(CompanionSprites::kSmallSpritesBytes);
    cache.setBudget(std::max(cache.budget(), m_budget));
    const double ratio = m_painter.device() != nullptr ? m_painter.device()->devicePixelRatioF() : 1.0;
    if (!CompanionSprites::fitsBudget(extent, ratio, m_budget)) {
        return;
    }
    // The ratio is part of the key, so the same sprite on screens with different pixel ratios gets
    // separate images.
    const QByteArray fullKey = key + '@' + QByteArray::number(ratio);
    const QImage* sprite = cache.find(fullKey);
    if (sprite == nullptr) {
        sprite = &cache.insert(fullKey, CompanionSprites::render(extent, ratio, render));
    }
    m_painter.save();
    // Multiplies the painter's current opacity by the requested one (at most 1); save and restore
    // keep the change from leaking to later drawing.
    m_painter.setOpacity(m_painter.opacity() * std::min(opacity, 1.0));
    // The image carries the device pixel ratio, so dividing the device corner by the ratio places
    // it in points.
    m_painter.drawImage(QPointF(CompanionSprites::deviceTopLeft(center, extent, ratio)) / ratio, *sprite);
    m_painter.restore();
}

qsizetype CompanionSprites::budgetBytes(QSizeF screenSize, double ratio) {
    // A bubble keeps 8 points inside its screen; its glow reaches some 20 points beyond it,
    // and the pop-in's spring overshoots by about a twentieth (a tenth is allowed).
    constexpr double kGrowth = 1.1;
    constexpr double kGlow = 48;
    // Negative sizes count as zero; a 1920×1080 screen at ratio 2 gives roughly 4320×2472 pixels,
    // about 41 MiB on top of the small sprites.
    const double width = std::ceil((std::max(screenSize.width(), 0.0) * kGrowth + kGlow) * ratio);
    const double height = std::ceil((std::max(screenSize.height(), 0.0) * kGrowth + kGlow) * ratio);
    return kSmallSpritesBytes + static_cast<qsizetype>(width * height * 4);
}

bool CompanionSprites::fitsBudget(const QRect& extent, double ratio, qsizetype budgetBytes) {
    // In floating point: an extent from a bad size may be far beyond what an int holds.
    const double width = std::round(double(extent.width()) * ratio);
    const double height = std::round(double(extent.height()) * ratio);
    // Four bytes per ARGB32 pixel.
    if (width * height * 4 <= double(budgetBytes)) {
        return true;
    }
    // Only the first rejected sprite in the process is logged; later ones are dropped silently.
    static bool hasLogged = false;
    if (!hasLogged) {
        hasLogged = true;
        logLine(QStringLiteral("⚠️ Overlay: a picture of %1x%2 pixels is beyond the companion's %3 KB; "
                               "it is not drawn")
                    .arg(width, 0, 'f', 0)
                    .arg(height, 0, 'f', 0)
                    .arg(budgetBytes / 1024));
    }
    return false;
}

QImage CompanionSprites::render(const QRect& extent, double ratio,
                                const std::function<void(QPainter&)>& render) {
    // The image size is the extent times the ratio, and the image's own device pixel ratio lets
    // render paint in points.
    QImage image(extent.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        // Moves the extent's top-left corner to the image origin, so render can paint around the
        // sprite's centre.
        painter.translate(-extent.topLeft());
        render(painter);
    }
    return image;
}

QPoint CompanionSprites::deviceTopLeft(QPointF center, const QRect& extent, double ratio) {
    // With centre (10.3, 5), an extent corner at (−8, −8) and ratio 2, the centre rounds to (21,
    // 10) and the corner adds (−16, −16), giving (5, −6).
    return QPoint(static_cast<int>(std::lround(center.x() * ratio)),
                  static_cast<int>(std::lround(center.y() * ratio))) +
           QPointF(QPointF(extent.topLeft()) * ratio).toPoint();
}

QRect CompanionSprites::bounds(QPointF center, const QRect& extent) {
    // One point of slack for the snapping.
    return extent.translated(center.toPoint()).adjusted(-1, -1, 1, 1);
}

QRect CompanionSprites::extentAround(double halfWidth, double halfHeight) {
    const int w = static_cast<int>(std::ceil(halfWidth));
    const int h = static_cast<int>(std::ceil(halfHeight));
    // Half sizes of 7.2 and 3 round up to 8 and 3, giving the rect (−8, −3, 16, 6).
    return {-w, -h, 2 * w, 2 * h};
}

} // namespace mirelo
