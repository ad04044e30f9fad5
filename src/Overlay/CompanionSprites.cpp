#include "Overlay/CompanionSprites.h"

#include "Overlay/SpriteCache.h"

#include <QPaintDevice>
#include <QPainter>
#include <cmath>

namespace mirelo {

namespace {
// Every sprite of a pointing and a spinner's turn, with room for recent one-off sprites:
// about 170 of the waveform's size at a pixel ratio of 1, 40 at 2.
constexpr qsizetype kCacheBudgetBytes = 2 * 1024 * 1024;
} // namespace

void PainterSpriteCanvas::drawSprite(QPointF center, double opacity, const QByteArray& key,
                                     const QRect& extent, const std::function<void(QPainter&)>& render) {
    if (opacity <= 0 || extent.isEmpty()) {
        return;
    }
    static SpriteCache cache(kCacheBudgetBytes);
    const double ratio = m_painter.device() != nullptr ? m_painter.device()->devicePixelRatioF() : 1.0;
    const QByteArray fullKey = key + '@' + QByteArray::number(ratio);
    const QImage* sprite = cache.find(fullKey);
    if (sprite == nullptr) {
        sprite = &cache.insert(fullKey, CompanionSprites::render(extent, ratio, render));
    }
    m_painter.save();
    m_painter.setOpacity(m_painter.opacity() * std::min(opacity, 1.0));
    m_painter.drawImage(QPointF(CompanionSprites::deviceTopLeft(center, extent, ratio)) / ratio, *sprite);
    m_painter.restore();
}

QImage CompanionSprites::render(const QRect& extent, double ratio,
                                const std::function<void(QPainter&)>& render) {
    QImage image(extent.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.translate(-extent.topLeft());
        render(painter);
    }
    return image;
}

QPoint CompanionSprites::deviceTopLeft(QPointF center, const QRect& extent, double ratio) {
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
    return {-w, -h, 2 * w, 2 * h};
}

} // namespace mirelo
