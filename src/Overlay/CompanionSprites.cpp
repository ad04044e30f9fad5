#include "Overlay/CompanionSprites.h"

#include "Overlay/SpriteCache.h"

#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <cmath>

namespace mirelo {

namespace {
// Every sprite of a pointing and a spinner's turn, with room for recent one-off sprites:
// about 170 of the waveform's size at a pixel ratio of 1, 40 at 2.
constexpr qsizetype kCacheBudgetBytes = 2 * 1024 * 1024;
} // namespace

void CompanionSprites::draw(QPainter& painter, QPointF center, double opacity, const QByteArray& key,
                            const QRect& extent, const std::function<void(QPainter&)>& render) {
    if (opacity <= 0 || extent.isEmpty()) {
        return;
    }
    static SpriteCache cache(kCacheBudgetBytes);
    const double ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    const QByteArray fullKey = key + '@' + QByteArray::number(ratio);
    const QImage* sprite = cache.find(fullKey);
    if (sprite == nullptr) {
        QImage image(extent.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        {
            QPainter imagePainter(&image);
            imagePainter.translate(-extent.topLeft());
            render(imagePainter);
        }
        sprite = &cache.insert(fullKey, std::move(image));
    }
    const QPointF snapped(std::round(center.x() * ratio) / ratio, std::round(center.y() * ratio) / ratio);
    painter.save();
    painter.setOpacity(painter.opacity() * std::min(opacity, 1.0));
    painter.drawImage(snapped + QPointF(extent.topLeft()), *sprite);
    painter.restore();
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
