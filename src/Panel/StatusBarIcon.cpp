#include "Panel/StatusBarIcon.h"

#include <QPainter>
#include <QPixmap>

namespace mirelo {

namespace {
// The design is 18 units square: a dot 0.46 and a ring 0.78 of the side, centred.
constexpr double kDesignSize = 18;
constexpr double kDotDiameter = kDesignSize * 0.46;
constexpr double kRingDiameter = kDesignSize * 0.78;
constexpr double kRingLineWidth = 1.8;
} // namespace

QImage renderStatusBarIcon(int pixelSize) {
    QImage image(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(pixelSize / kDesignSize, pixelSize / kDesignSize);
    const QPointF centre(kDesignSize / 2, kDesignSize / 2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(centre, kDotDiameter / 2, kDotDiameter / 2);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::black, kRingLineWidth));
    painter.drawEllipse(centre, kRingDiameter / 2, kRingDiameter / 2);
    return image;
}

QIcon makeStatusBarIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32}) {
        for (const int scale : {1, 2}) {
            QPixmap pixmap = QPixmap::fromImage(renderStatusBarIcon(size * scale));
            pixmap.setDevicePixelRatio(scale);
            icon.addPixmap(pixmap);
        }
    }
    icon.setIsMask(true);
    return icon;
}

} // namespace mirelo
