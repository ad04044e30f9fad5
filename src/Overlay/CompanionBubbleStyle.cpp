#include "Overlay/CompanionBubbleStyle.h"

#include "Overlay/CompanionGlow.h"
#include "Overlay/CompanionSprites.h"
#include "Support/BoundedText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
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

CompanionBubbleStyle::Fitted CompanionBubbleStyle::fitLine(const QString& text) {
    const QFontMetricsF metrics(font());
    const double height = std::ceil(metrics.height()) + 2 * kVerticalInset;
    const double idealWidth = std::ceil(metrics.horizontalAdvance(text)) + 2 * kHorizontalInset;
    if (idealWidth <= kLargestWidth) {
        return {text, {idealWidth, height}};
    }
    const QString shown = metrics.elidedText(text, Qt::ElideRight, kLargestWidth - 2 * kHorizontalInset);
    return {shown, {std::min(std::ceil(metrics.horizontalAdvance(shown)) + 2 * kHorizontalInset, kLargestWidth),
                    height}};
}

namespace {

QSizeF wrappedSize(const QFontMetricsF& metrics, double textWidth, const QString& text) {
    const QRectF bounds =
        metrics.boundingRect(QRectF(0, 0, textWidth, 1e6), kTextFlags | Qt::TextWordWrap, text);
    return {std::ceil(std::min(bounds.width(), textWidth)) + 2 * CompanionBubbleStyle::kHorizontalInset,
            std::ceil(bounds.height()) + 2 * CompanionBubbleStyle::kVerticalInset};
}

} // namespace

CompanionBubbleStyle::Fitted CompanionBubbleStyle::fitWrappedText(const QString& text) {
    const QFontMetricsF metrics(font());
    const double textWidth = kWrappedMaximumWidth - 2 * kHorizontalInset;
    const QSizeF ideal = wrappedSize(metrics, textWidth, text);
    if (ideal.height() <= kLargestHeight) {
        return {text, ideal};
    }
    // The lines as the bubble wraps them, until one would cross the largest height.
    QString laidOut = text;
    laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laidOut, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    const double textHeight = kLargestHeight - 2 * kVerticalInset;
    double height = 0;
    qsizetype lastStart = 0;
    qsizetype lastLength = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(textWidth);
        height += (height > 0 ? metrics.leading() : 0) + line.height();
        if (height > textHeight && lastLength > 0) {
            break;
        }
        lastStart = line.textStart();
        lastLength = line.textLength();
    }
    layout.endLayout();
    // The last line that fits ends in "…", cut further where the mark would not fit.
    QString lastLine = text.mid(lastStart, lastLength);
    while (!lastLine.isEmpty() && lastLine.back().isSpace()) {
        lastLine.chop(1);
    }
    const QString shown = text.left(lastStart) +
                          metrics.elidedText(lastLine + QChar(kCutMark), Qt::ElideRight, textWidth);
    const QSizeF size = wrappedSize(metrics, textWidth, shown);
    return {shown, {size.width(), std::min(size.height(), kLargestHeight)}};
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
        // Nothing of the text beyond the largest bubble.
        p.setClipRect(body);
        const QRectF textArea =
            body.adjusted(kHorizontalInset, kVerticalInset, -kHorizontalInset, -kVerticalInset);
        p.drawText(textArea, kTextFlags | (bubble.wrapsText ? Qt::TextWordWrap : Qt::TextSingleLine),
                   bubble.text);
    });
}

} // namespace mirelo
