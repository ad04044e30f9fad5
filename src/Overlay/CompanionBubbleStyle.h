#pragma once

// The look the companion's four bubbles share (welcome, onboarding prompt, text-mode reply,
// pointing), how big a text makes one, where it sits beside the companion, and how it is
// painted. Threading: main thread (text measurement uses the GUI's fonts).

#include "Overlay/BlueCursorFrame.h"

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QRect>
#include <QSizeF>
#include <QString>

namespace mirelo {

class SpriteCanvas;

class CompanionBubbleStyle {
public:
    // The companion's lime: the dot, the ring, the bubbles, the waveform and the spinner.
    static QColor cursorColor();
    static QColor textColor();
    static QFont font();

    static constexpr double kHorizontalInset = 8;
    static constexpr double kVerticalInset = 4;
    static constexpr double kCornerRadius = 6;
    static constexpr double kGlowOpacity = 0.55;
    static constexpr double kGlowRadius = 6;
    // The text-mode reply's widest extent, insets included.
    static constexpr double kWrappedMaximumWidth = 280;
    // The largest bubble, insets included: a text that needs more is cut, ending in "…". Its
    // picture, glow included, stays within the companion's sprite budget at two device pixels
    // to a point.
    static constexpr double kLargestWidth = 640;
    static constexpr double kLargestHeight = 360;

    // What a bubble shows of a text, and its size.
    struct Fitted {
        QString text;
        QSizeF size;
    };
    // One line at its ideal size, cut at kLargestWidth.
    static Fitted fitLine(const QString& text);
    // At most kWrappedMaximumWidth wide, as tall as the wrapped text needs, cut after the last
    // line within kLargestHeight.
    static Fitted fitWrappedText(const QString& text);
    static QSizeF sizeForLine(const QString& text) { return fitLine(text).size; }
    static QSizeF sizeForWrappedText(const QString& text) { return fitWrappedText(text).size; }

    // Centre of a bubble of `size` beside the companion at `companion`: right of it and
    // below, flipped to the left or above where it would come within 8 points of the right
    // or bottom edge of a screen of `screenSize`.
    static QPointF centerBesideCompanion(QPointF companion, QSizeF size, QSizeF screenSize);
    // The same without flipping (welcome and onboarding prompt).
    static QPointF centerRightOfCompanion(QPointF companion, QSizeF size);

    // The area a bubble touches, its glow included.
    static QRect paintedBounds(const BlueCursorBubbleFrame& bubble);
    static void paint(SpriteCanvas& canvas, const BlueCursorBubbleFrame& bubble);
};

} // namespace mirelo
