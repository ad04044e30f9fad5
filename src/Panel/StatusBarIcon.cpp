#include "Panel/StatusBarIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPixmap>

namespace mirelo {

namespace {
// The design is 18 units square: a dot 0.46 and a ring 0.78 of the side, centred.
constexpr double kDesignSize = 18;
constexpr double kDotDiameter = kDesignSize * 0.46;
constexpr double kRingDiameter = kDesignSize * 0.78;
constexpr double kRingLineWidth = 1.8;
// The outline around the glyph, in device pixels at every size, so that it stays one crisp
// pixel-wide line on a light bar.
constexpr double kOutlinePixels = 1.2;
constexpr QRgb kGlyphColor = 0xFFF4F5F5;
constexpr QRgb kOutlineColor = 0xFF161817;

QPainterPath glyphPath() {
    const QPointF centre(kDesignSize / 2, kDesignSize / 2);
    QPainterPath dot;
    dot.addEllipse(centre, kDotDiameter / 2, kDotDiameter / 2);
    QPainterPath ringLine;
    ringLine.addEllipse(centre, kRingDiameter / 2, kRingDiameter / 2);
    QPainterPathStroker stroker;
    stroker.setWidth(kRingLineWidth);
    return dot.united(stroker.createStroke(ringLine));
}
} // namespace

QImage renderStatusBarIcon(int pixelSize) {
    QImage image(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const double scale = pixelSize / kDesignSize;
    painter.scale(scale, scale);
    const QPainterPath glyph = glyphPath();
    // The outline first, as a stroke around the glyph's edge, then the glyph over its inner half.
    painter.setPen(QPen(QColor::fromRgb(kOutlineColor), 2 * kOutlinePixels / scale, Qt::SolidLine,
                        Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(glyph);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgb(kGlyphColor));
    painter.drawPath(glyph);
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
    return icon;
}

} // namespace mirelo
