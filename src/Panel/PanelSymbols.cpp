/*
 * Draws each panel symbol as vector strokes on a 16-unit grid scaled into the caller's box, and
 * turns that drawing into icons at one and two device pixels per point. drawPanelSymbol saves and
 * restores the painter, so the caller's transform, pen and brush are unchanged afterwards.
 * panelSymbolIcon calls it once for each of its two pixmaps.
 */
#include "Panel/PanelSymbols.h"

#include <QIcon>
#include <QPainterPath>
#include <QPixmap>

namespace mirelo {

namespace {

// Round caps and joins keep line ends and corners soft at small sizes.
QPen strokePen(const QColor& color, double width) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

} // namespace

void drawPanelSymbol(QPainter& painter, PanelSymbol symbol, const QRectF& box, const QColor& color,
                     double weight) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    // Every symbol is drawn on a 16-unit grid and scaled to the box.
    const double scale = box.width() / 16.0;
    painter.scale(scale, scale);
    // The stroke scales with the grid: at weight 1, lines are 1.5 points wide in a 16-point box
    // and 3 points wide in a 32-point box.
    const double line = 1.5 * weight;
    painter.setPen(strokePen(color, line));
    painter.setBrush(Qt::NoBrush);
    switch (symbol) {
    case PanelSymbol::xmark:
        painter.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
        painter.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
        break;
    case PanelSymbol::power:
        // The ring opens at the top, where the stem comes down through it.
        painter.drawArc(QRectF(2.5, 3, 11, 11), 50 * 16, -280 * 16);
        painter.drawLine(QPointF(8, 1.5), QPointF(8, 7.5));
        break;
    case PanelSymbol::logOut:
        painter.drawPolyline(QPolygonF({QPointF(9, 4), QPointF(9, 2), QPointF(2.5, 2), QPointF(2.5, 14),
                                        QPointF(9, 14), QPointF(9, 12)}));
        painter.drawLine(QPointF(6, 8), QPointF(14, 8));
        painter.drawPolyline(QPolygonF({QPointF(11.5, 5.5), QPointF(14, 8), QPointF(11.5, 10.5)}));
        break;
    case PanelSymbol::googleCircle: {
        // The symbol is filled, not stroked: the letter is cut out of a solid disc so that
        // whatever lies behind shows through it.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        QPainterPath circle;
        circle.addEllipse(QRectF(0.5, 0.5, 15, 15));
        QPainterPath letter;
        // The stroker turns the open letter path into a 1.8-unit-wide outline with flat ends, so
        // it can be subtracted as an area.
        QPainterPathStroker stroker(QPen(Qt::black, 1.8, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        QPainterPath g;
        // The arc starts at 45° on an 8-unit circle around the grid's centre and runs 315°
        // counterclockwise to 0°, at (12, 8). The line then goes inward to form the bar.
        g.arcMoveTo(QRectF(4, 4, 8, 8), 45);
        g.arcTo(QRectF(4, 4, 8, 8), 45, 315);
        g.lineTo(8.2, 8);
        letter = stroker.createStroke(g);
        painter.drawPath(circle.subtracted(letter));
        break;
    }
    case PanelSymbol::microphone:
        painter.drawRoundedRect(QRectF(5.5, 1.5, 5, 8.5), 2.5, 2.5);
        // The lower half circle, from 180° through the bottom to 0°, forms the holder under the
        // capsule.
        painter.drawArc(QRectF(3, 4, 10, 8.5), 180 * 16, 180 * 16);
        painter.drawLine(QPointF(8, 12.5), QPointF(8, 14.5));
        break;
    case PanelSymbol::raisedHand: {
        QPainterPath hand;
        // Each moveTo starts a separate subpath: four finger strokes of different lengths, then
        // the palm curve from the left finger round the bottom up to the right side.
        hand.moveTo(4, 9);
        hand.lineTo(4, 4.5);
        hand.moveTo(6.3, 8);
        hand.lineTo(6.3, 2.5);
        hand.moveTo(8.6, 8);
        hand.lineTo(8.6, 2);
        hand.moveTo(10.9, 8);
        hand.lineTo(10.9, 3.5);
        hand.moveTo(4, 8.5);
        hand.cubicTo(4, 13, 6, 14.5, 8.5, 14.5);
        hand.cubicTo(11, 14.5, 12.5, 13, 13, 10.5);
        hand.lineTo(13.5, 7.5);
        hand.moveTo(10.9, 8);
        hand.lineTo(10.9, 10);
        painter.drawPath(hand);
        break;
    }
    case PanelSymbol::screenRecording: {
        // The dash pattern is in units of the pen width, so dashes and gaps are each 1.5 widths of
        // this thinner pen.
        QPen dashed = strokePen(color, line * 0.8);
        dashed.setDashPattern({1.5, 1.5});
        painter.setPen(dashed);
        painter.drawRoundedRect(QRectF(1, 2.5, 12, 9), 1.5, 1.5);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        // The filled dot over the rectangle's bottom right corner is the recording badge.
        painter.drawEllipse(QPointF(12.5, 11.5), 3.2, 3.2);
        break;
    }
    case PanelSymbol::eye:
        painter.drawPath([] {
            QPainterPath eye;
            eye.moveTo(1, 8);
            eye.quadTo(8, 0.5, 15, 8);
            eye.quadTo(8, 15.5, 1, 8);
            return eye;
        }());
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QPointF(8, 8), 2.6, 2.6);
        break;
    case PanelSymbol::checkmark:
        painter.drawPolyline(QPolygonF({QPointF(2.5, 8.5), QPointF(6.5, 12.5), QPointF(13.5, 3.5)}));
        break;
    case PanelSymbol::chevronUpDown:
        painter.drawPolyline(QPolygonF({QPointF(4.5, 6), QPointF(8, 2.5), QPointF(11.5, 6)}));
        painter.drawPolyline(QPolygonF({QPointF(4.5, 10), QPointF(8, 13.5), QPointF(11.5, 10)}));
        break;
    }
    painter.restore();
}

QIcon panelSymbolIcon(PanelSymbol symbol, double pointSize, const QColor& color) {
    QIcon icon;
    for (const double ratio : {1.0, 2.0}) {
        // Sizes are cut to whole pixels: a pointSize of 15.5 gives 15 pixels at ratio 1 and 31 at
        // ratio 2.
        QPixmap pixmap(int(pointSize * ratio), int(pointSize * ratio));
        // With the device pixel ratio set, the painter works in points, so the same box in points
        // fills both pixmaps.
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        drawPanelSymbol(painter, symbol, QRectF(0, 0, pointSize, pointSize), color);
        painter.end();
        // The icon keeps both pixmaps and uses the one that suits the display's pixel ratio.
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace mirelo
