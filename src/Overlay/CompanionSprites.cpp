#include "Overlay/CompanionSprites.h"

#include <QHash>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <cmath>

namespace mirelo {

namespace {
// Enough for every sprite of a pointing, a spinner's turn and a while of waveform.
constexpr int kCacheLimit = 256;
} // namespace

void CompanionSprites::draw(QPainter& painter, QPointF center, double opacity, const QByteArray& key,
                            const QRect& extent, const std::function<void(QPainter&)>& render) {
    if (opacity <= 0 || extent.isEmpty()) {
        return;
    }
    static QHash<QByteArray, QImage> cache;
    const double ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    const QByteArray fullKey = key + '@' + QByteArray::number(ratio);
    auto found = cache.constFind(fullKey);
    if (found == cache.constEnd()) {
        QImage image(extent.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        {
            QPainter imagePainter(&image);
            imagePainter.translate(-extent.topLeft());
            render(imagePainter);
        }
        if (cache.size() >= kCacheLimit) {
            cache.clear();
        }
        found = cache.insert(fullKey, image);
    }
    const QPointF snapped(std::round(center.x() * ratio) / ratio, std::round(center.y() * ratio) / ratio);
    painter.save();
    painter.setOpacity(painter.opacity() * std::min(opacity, 1.0));
    painter.drawImage(snapped + QPointF(extent.topLeft()), *found);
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
