#pragma once

// The small symbol images of the panel, drawn here so that they take the colour of their
// text and never show as an empty square, whatever icon theme the desktop has.
// Threading: main thread.

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QRectF>

namespace mirelo {

enum class PanelSymbol {
    xmark,
    power,
    logOut,          // rectangle.portrait.and.arrow.right
    googleCircle,    // g.circle.fill
    microphone,      // mic
    raisedHand,      // hand.raised
    screenRecording, // rectangle.dashed.badge.record
    eye,
    checkmark,
    chevronUpDown, // chevron.up.chevron.down
};

// Draws `symbol` in `color` into the square `box` (the symbol's point size across).
void drawPanelSymbol(QPainter& painter, PanelSymbol symbol, const QRectF& box, const QColor& color,
                     double weight = 1.0);

// The symbol as an icon (for menu items), `pointSize` across.
QIcon panelSymbolIcon(PanelSymbol symbol, double pointSize, const QColor& color);

} // namespace mirelo
