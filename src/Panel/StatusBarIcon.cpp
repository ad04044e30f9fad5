#include "Panel/StatusBarIcon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPixmap>
#include <cmath>
#include <map>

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

namespace {

// Draws each size when it is first asked for and keeps it: a tray asks for one or two, and
// drawing all of them up front would hold the icon's first showing.
class StatusBarIconEngine final : public QIconEngine {
public:
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        if (side <= 0) {
            return {};
        }
        auto& drawn = m_drawn[side];
        if (drawn.isNull()) {
            drawn = QPixmap::fromImage(renderStatusBarIcon(side));
        }
        return drawn;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal scale = painter->device() != nullptr ? painter->device()->devicePixelRatio() : 1.0;
        const int side = int(std::lround(std::min(rect.width(), rect.height()) * scale));
        painter->drawPixmap(QRectF(rect.topLeft(), QSizeF(side, side) / scale),
                            pixmap(QSize(side, side), mode, state), QRectF(0, 0, side, side));
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }

    // Every size trays commonly ask for: 16, 22, 24 and 32 points at scale 1 and 2.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (const int side : {16, 22, 24, 32, 44, 48, 64}) {
            sizes.append(QSize(side, side));
        }
        return sizes;
    }

    QIconEngine* clone() const override { return new StatusBarIconEngine(*this); }
    QString key() const override { return QStringLiteral("mirelo-status-bar"); }

private:
    std::map<int, QPixmap> m_drawn;
};

} // namespace

QIcon makeStatusBarIcon() {
    return QIcon(new StatusBarIconEngine);
}

} // namespace mirelo
