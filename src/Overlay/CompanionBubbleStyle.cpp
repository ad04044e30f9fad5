#include "Overlay/CompanionBubbleStyle.h"

#include "Overlay/CompanionGlow.h"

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

QRectF CompanionBubbleStyle::paintedBounds(const BlueCursorBubbleFrame& bubble) {
    const QSizeF scaled = bubble.size * std::max(bubble.scale, 0.0);
    const double reach = CompanionGlow::reach(bubble.glowRadius) * std::max(bubble.scale, 1.0);
    return QRectF(bubble.center - QPointF(scaled.width() / 2, scaled.height() / 2), scaled)
        .adjusted(-reach, -reach, reach, reach);
}

void CompanionBubbleStyle::paint(QPainter& painter, const BlueCursorBubbleFrame& bubble) {
    if (bubble.opacity <= 0 || bubble.scale <= 0 || bubble.text.isEmpty()) {
        return;
    }
    painter.save();
    painter.setOpacity(painter.opacity() * std::min(bubble.opacity, 1.0));
    painter.translate(bubble.center);
    painter.scale(bubble.scale, bubble.scale);
    const QRectF body(-bubble.size.width() / 2, -bubble.size.height() / 2, bubble.size.width(),
                      bubble.size.height());
    QPainterPath shape;
    shape.addRoundedRect(body, kCornerRadius, kCornerRadius);
    QColor glow = cursorColor();
    glow.setAlphaF(std::clamp(bubble.glowOpacity, 0.0, 1.0));
    CompanionGlow::paint(painter, shape, glow, bubble.glowRadius);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(shape, cursorColor());
    painter.setFont(font());
    painter.setPen(textColor());
    const QRectF textArea =
        body.adjusted(kHorizontalInset, kVerticalInset, -kHorizontalInset, -kVerticalInset);
    painter.drawText(textArea, kTextFlags | (bubble.wrapsText ? Qt::TextWordWrap : Qt::TextSingleLine),
                     bubble.text);
    painter.restore();
}

} // namespace mirelo
