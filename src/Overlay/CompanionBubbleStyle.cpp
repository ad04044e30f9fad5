/*
 * Measures the companion's bubbles, sizes and places them beside it, and paints them. fitReply
 * keeps a reply on one line where it fits; otherwise fitWrappedText tries the usual wrapped width,
 * then the narrowest wider width that holds the text, and only then cuts the text.
 * roomBesideCompanion and roomOnScreen give the room those fits work within, and
 * centerBesideCompanion places the result. Every measurement uses font() and the same flags that
 * paint draws with, so a bubble's text lays out as it was measured. paintedBounds and paint share
 * one extent that includes the scaled glow.
 */
#include "Overlay/CompanionBubbleStyle.h"

#include "Overlay/CompanionGlow.h"
#include "Overlay/CompanionSprites.h"
#include "Support/BoundedText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>

namespace mirelo {

namespace {
constexpr double kGapBesideCompanion = 10;
constexpr double kDropBelowCompanion = 18;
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

namespace {

// For example, a font height of 13.2 gives 14 + 2 × 4 = 22 points.
double lineHeight(const QFontMetricsF& metrics) {
    return std::ceil(metrics.height()) + 2 * CompanionBubbleStyle::kVerticalInset;
}

double lineWidth(const QFontMetricsF& metrics, const QString& text) {
    return std::ceil(metrics.horizontalAdvance(text)) + 2 * CompanionBubbleStyle::kHorizontalInset;
}

// Room for text inside a bubble of `width`; never none, however small the screen.
double textWidthWithin(double width) {
    // For example, a width of 10 would leave -6 points and becomes 1.
    return std::max(width - 2 * CompanionBubbleStyle::kHorizontalInset, 1.0);
}

QSizeF wrappedSize(const QFontMetricsF& metrics, double textWidth, const QString& text) {
    // The 1e6 height lets the wrapping alone decide the height.
    const QRectF bounds =
        metrics.boundingRect(QRectF(0, 0, textWidth, 1e6), kTextFlags | Qt::TextWordWrap, text);
    // The reported width can exceed textWidth where a word does not break; the min keeps the
    // bubble at textWidth.
    return {std::ceil(std::min(bounds.width(), textWidth)) + 2 * CompanionBubbleStyle::kHorizontalInset,
            std::ceil(bounds.height()) + 2 * CompanionBubbleStyle::kVerticalInset};
}

// The start of `text` that fills `textWidth` wrapped, up to the last line within `height`
// (insets included), ending in "…".
QString cutAfterLastLineWithin(const QFontMetricsF& metrics, double textWidth, double height,
                               const QString& text) {
    QString laidOut = text;
    // QTextLayout breaks lines at QChar::LineSeparator. Both characters are one UTF-16 unit, so
    // positions found in laidOut still index `text`.
    laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laidOut, CompanionBubbleStyle::font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    const double textHeight = height - 2 * CompanionBubbleStyle::kVerticalInset;
    double used = 0;
    qsizetype lastStart = 0;
    qsizetype lastLength = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(textWidth);
        // Leading goes between lines only, not above the first.
        used += (used > 0 ? metrics.leading() : 0) + line.height();
        // The lastLength check keeps the first line even when it alone is taller than the room.
        if (used > textHeight && lastLength > 0) {
            break;
        }
        lastStart = line.textStart();
        lastLength = line.textLength();
    }
    layout.endLayout();
    // The last line that fits ends in "…", cut further where the mark would not fit.
    QString lastLine = text.mid(lastStart, lastLength);
    // A wrapped line's text ends with the space it broke at; trimming it puts the mark right after
    // the last word.
    while (!lastLine.isEmpty() && lastLine.back().isSpace()) {
        lastLine.chop(1);
    }
    return text.left(lastStart) + metrics.elidedText(lastLine + QChar(kCutMark), Qt::ElideRight, textWidth);
}

} // namespace

QSizeF CompanionBubbleStyle::sizeForLine(const QString& text) {
    const QFontMetricsF metrics(font());
    return {lineWidth(metrics, text), lineHeight(metrics)};
}

CompanionBubbleStyle::Fitted CompanionBubbleStyle::fitWrappedText(const QString& text, QSizeF room) {
    const QFontMetricsF metrics(font());
    const double widest = textWidthWithin(room.width());
    // 280 less both insets is 264 points of text, or less where the room is narrower.
    const double usual = std::min(textWidthWithin(kWrappedWidth), widest);
    const QSizeF size = wrappedSize(metrics, usual, text);
    if (size.height() <= room.height()) {
        return {text, size, true};
    }
    if (wrappedSize(metrics, widest, text).height() <= room.height()) {
        // The narrowest bubble, within a point, that holds the whole text: fewer lines never
        // come from a narrower width.
        double tooNarrow = usual;
        double fits = widest;
        // Bisects between a width that is too narrow and one that fits. For example, 264 and 600
        // try 432 first, and the search stops within a point. `fits` always holds a width that has
        // held the text.
        while (fits - tooNarrow > 1) {
            const double middle = (tooNarrow + fits) / 2;
            if (wrappedSize(metrics, middle, text).height() <= room.height()) {
                fits = middle;
            } else {
                tooNarrow = middle;
            }
        }
        return {text, wrappedSize(metrics, fits, text), true};
    }
    const QString shown = cutAfterLastLineWithin(metrics, widest, room.height(), text);
    const QSizeF cutSize = wrappedSize(metrics, widest, shown);
    // The height is capped because a first line taller than the room is kept whole.
    return {shown, {cutSize.width(), std::min(cutSize.height(), room.height())}, true};
}

CompanionBubbleStyle::Fitted CompanionBubbleStyle::fitReply(const QString& text, QSizeF room) {
    // A line break in the text starts a line of its own, as the wrapped bubble shows it.
    const QSizeF line = sizeForLine(text);
    // A text with a newline goes to the wrapped bubble even if short, since a single-line bubble
    // would not break there.
    if (!text.contains(QLatin1Char('\n')) && line.width() <= room.width()) {
        return {text, line};
    }
    return fitWrappedText(text, room);
}

QSizeF CompanionBubbleStyle::roomBesideCompanion(QPointF companion, QSizeF screenSize) {
    const double right = screenSize.width() - kEdgeMargin - (companion.x() + kGapBesideCompanion);
    const double left = companion.x() - kGapBesideCompanion - kEdgeMargin;
    // For example, on a 1920-point screen with the companion at x 1800, the right side leaves 1920
    // - 8 - 1810 = 102 points and the left 1800 - 10 - 8 = 1782, so the room is 1782 wide. A
    // negative room becomes 0.
    return {std::max({right, left, 0.0}), std::max(screenSize.height() - 2 * kEdgeMargin, 0.0)};
}

QSizeF CompanionBubbleStyle::roomOnScreen(QSizeF screenSize) {
    // A companion in the middle has the least room on its wider side.
    return roomBesideCompanion({screenSize.width() / 2, 0}, screenSize);
}

QPointF CompanionBubbleStyle::centerBesideCompanion(QPointF companion, QSizeF size, QSizeF screenSize) {
    double x = companion.x() + kGapBesideCompanion + size.width() / 2;
    // Flips left where the bubble's right edge would pass the margin.
    if (screenSize.width() - kEdgeMargin < companion.x() + kGapBesideCompanion + size.width()) {
        x = companion.x() - kGapBesideCompanion - size.width() / 2;
    }
    double y = companion.y() + kDropBelowCompanion;
    // Compares the bubble's bottom when below; flipped, its bottom ends 18 points above the
    // companion.
    if (screenSize.height() - kEdgeMargin < companion.y() + kDropBelowCompanion + size.height() / 2) {
        y = companion.y() - kDropBelowCompanion - size.height() / 2;
    }
    const auto inside = [](double centre, double length, double screenLength) {
        const double lowest = kEdgeMargin + length / 2;
        const double highest = screenLength - kEdgeMargin - length / 2;
        // A bubble wider or taller than the screen less both margins is centred on the screen
        // instead.
        return highest < lowest ? screenLength / 2 : std::clamp(centre, lowest, highest);
    };
    return {inside(x, size.width(), screenSize.width()), inside(y, size.height(), screenSize.height())};
}

QPointF CompanionBubbleStyle::centerRightOfCompanion(QPointF companion, QSizeF size) {
    // Unlike centerBesideCompanion, nothing here keeps the bubble on screen.
    return {companion.x() + kGapBesideCompanion + size.width() / 2, companion.y() + kDropBelowCompanion};
}

namespace {

QRect bubbleExtent(const BlueCursorBubbleFrame& bubble) {
    // The painter is scaled by the bubble's scale, so the glow's reach is scaled with the body. A
    // negative scale counts as 0.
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
    // The key holds every bubble value the callback draws with, so two bubbles that differ in
    // text, size, scale, glow or wrapping never share a sprite.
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
        // The glow goes down before the body so the fill covers its inner part.
        CompanionGlow::paint(p, shape, glow, bubble.glowRadius);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(shape, cursorColor());
        p.setFont(font());
        p.setPen(textColor());
        // Nothing of a cut text beyond its bubble.
        p.setClipRect(body);
        const QRectF textArea =
            body.adjusted(kHorizontalInset, kVerticalInset, -kHorizontalInset, -kVerticalInset);
        // The wrapped flags match those wrappedSize measured with, so the lines break where the
        // size was computed.
        p.drawText(textArea, kTextFlags | (bubble.wrapsText ? Qt::TextWordWrap : Qt::TextSingleLine),
                   bubble.text);
    });
}

} // namespace mirelo
