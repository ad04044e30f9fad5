#include "Overlay/CompanionBubbleStyle.h"

#include "Overlay/CompanionGlow.h"
#include "Overlay/CompanionSprites.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextOption>
#include <cmath>

namespace mirelo {

namespace {
constexpr double kGapBesideCompanion = 10;
constexpr double kDropBelowCompanion = 18;
constexpr double kEdgeMargin = 8;
constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignTop;
} // namespace

QColor CompanionBubbleStyle::cursorColor() {
    return QColor::fromRgbF(200 / 255.0, 242 / 255.0, 121 / 255.0, 1);
}

QColor CompanionBubbleStyle::textColor() {
    return QColor::fromRgbF(0, 0, 0, 0.85);
}

QFont CompanionBubbleStyle::font() {
    QFont font;
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    return font;
}

QSizeF CompanionBubbleStyle::sizeForLine(const QString& text) {
    const QFontMetricsF metrics(font());
    return {std::ceil(metrics.horizontalAdvance(text)) + 2 * kHorizontalInset,
            std::ceil(metrics.height()) + 2 * kVerticalInset};
}

QSizeF CompanionBubbleStyle::sizeForWrappedText(const QString& text) {
    const QFontMetricsF metrics(font());
    const double textWidth = kWrappedMaximumWidth - 2 * kHorizontalInset;
    const QRectF bounds =
        metrics.boundingRect(QRectF(0, 0, textWidth, 1e6), kTextFlags | Qt::TextWordWrap, text);
    return {std::ceil(std::min(bounds.width(), textWidth)) + 2 * kHorizontalInset,
            std::ceil(bounds.height()) + 2 * kVerticalInset};
}

QPointF CompanionBubbleStyle::centerBesideCompanion(QPointF companion, QSizeF size, QSizeF screenSize) {
    double x = companion.x() + kGapBesideCompanion + size.width() / 2;
    if (screenSize.width() - kEdgeMargin < companion.x() + kGapBesideCompanion + size.width()) {
        x = companion.x() - kGapBesideCompanion - size.width() / 2;
    }
    double y = companion.y() + kDropBelowCompanion;
    if (screenSize.height() - kEdgeMargin < companion.y() + kDropBelowCompanion + size.height() / 2) {
        y = companion.y() - kDropBelowCompanion - size.height() / 2;
    }
    return {x, y};
}

QPointF CompanionBubbleStyle::centerRightOfCompanion(QPointF companion, QSizeF size) {
    return {companion.x() + kGapBesideCompanion + size.width() / 2, companion.y() + kDropBelowCompanion};
}

namespace {

QRect bubbleExtent(const BlueCursorBubbleFrame& bubble) {
    const double scale = std::max(bubble.scale, 0.0);
    const double reach = CompanionGlow::reach(bubble.glowRadius) * scale;
    return CompanionSprites::extentAround(bubble.size.width() * scale / 2 + reach,
                                          bubble.size.height() * scale / 2 + reach);
}

} // namespace

QRect CompanionBubbleStyle::paintedBounds(const BlueCursorBubbleFrame& bubble) {
    return CompanionSprites::bounds(bubble.center, bubbleExtent(bubble));
}

void CompanionBubbleStyle::paint(SpriteCanvas& canvas, const BlueCursorBubbleFrame& bubble) {
    if (bubble.opacity <= 0 || bubble.scale <= 0 || bubble.text.isEmpty()) {
        return;
    }
    QByteArray key = "bubble:" + bubble.text.toUtf8();
    for (const double value :
         {bubble.size.width(), bubble.size.height(), bubble.scale, bubble.glowOpacity, bubble.glowRadius}) {
        key += ':' + QByteArray::number(value);
    }
    key += bubble.wrapsText ? ":wrapped" : ":line";
    canvas.drawSprite(bubble.center, bubble.opacity, key, bubbleExtent(bubble), [&bubble](QPainter& p) {
        p.scale(bubble.scale, bubble.scale);
        const QRectF body(-bubble.size.width() / 2, -bubble.size.height() / 2, bubble.size.width(),
                          bubble.size.height());
        QPainterPath shape;
        shape.addRoundedRect(body, kCornerRadius, kCornerRadius);
        QColor glow = cursorColor();
        glow.setAlphaF(std::clamp(bubble.glowOpacity, 0.0, 1.0));
        CompanionGlow::paint(p, shape, glow, bubble.glowRadius);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(shape, cursorColor());
        p.setFont(font());
        p.setPen(textColor());
        const QRectF textArea =
            body.adjusted(kHorizontalInset, kVerticalInset, -kHorizontalInset, -kVerticalInset);
        p.drawText(textArea, kTextFlags | (bubble.wrapsText ? Qt::TextWordWrap : Qt::TextSingleLine),
                   bubble.text);
    });
}

} // namespace mirelo
