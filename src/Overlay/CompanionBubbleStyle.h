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
    // The text-mode reply's width, insets included, while it fits its screen at that width.
    static constexpr double kWrappedWidth = 280;
    // The least distance from a bubble to the edges of its screen.
    static constexpr double kEdgeMargin = 8;

    // What a bubble shows of a text, its size, and whether its lines wrap.
    struct Fitted {
        QString text;
        QSizeF size;
        bool wraps = false;
    };
    // One line at its ideal size (the companion's own texts).
    static QSizeF sizeForLine(const QString& text);
    // Wrapped within kWrappedWidth and as tall as the text needs; a text taller than `room`
    // at that width widens the bubble up to `room`'s width, and only a text taller than
    // `room` even then is cut after the last line within it, ending in "…".
    static Fitted fitWrappedText(const QString& text, QSizeF room);
    // A reply: one line where that line fits `room`, else wrapped as fitWrappedText().
    static Fitted fitReply(const QString& text, QSizeF room);
    // The largest bubble that sits beside a companion at `companion` on a screen of
    // `screenSize`, on the side with more room.
    static QSizeF roomBesideCompanion(QPointF companion, QSizeF screenSize);
    // The largest bubble that sits beside a companion anywhere on the screen (one that follows
    // the pointer).
    static QSizeF roomOnScreen(QSizeF screenSize);

    // Centre of a bubble of `size` beside the companion at `companion`: right of it and
    // below, flipped to the left or above where it would come within 8 points of the right
    // or bottom edge of a screen of `screenSize`; then moved as little as keeps it 8 points
    // inside every edge (a bubble taller than the room below or above the companion).
    static QPointF centerBesideCompanion(QPointF companion, QSizeF size, QSizeF screenSize);
    // The same without flipping (welcome and onboarding prompt).
    static QPointF centerRightOfCompanion(QPointF companion, QSizeF size);

    // The area a bubble touches, its glow included.
    static QRect paintedBounds(const BlueCursorBubbleFrame& bubble);
    static void paint(SpriteCanvas& canvas, const BlueCursorBubbleFrame& bubble);
};

} // namespace mirelo
