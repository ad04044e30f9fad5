#pragma once

// The program's global screen space is the one the core reasons in: points, origin at the
// bottom-left corner of the primary screen, y upward. X11 and Qt use top-left, y down.
// Every conversion between the two goes through these functions.

#include <QGuiApplication>
#include <QPointF>
#include <QRectF>
#include <QScreen>

namespace mirelo {

// The height the conversion flips around: the primary screen's, in Qt's logical pixels.
inline double primaryScreenHeight() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary != nullptr ? primary->geometry().height() : 0.0;
}

inline QPointF globalPointFromTopLeft(QPointF topLeftPoint, double primaryHeight) {
    return {topLeftPoint.x(), primaryHeight - topLeftPoint.y()};
}

inline QPointF topLeftPointFromGlobal(QPointF globalPoint, double primaryHeight) {
    return {globalPoint.x(), primaryHeight - globalPoint.y()};
}

inline QRectF globalRectFromTopLeft(const QRectF& topLeftRect, double primaryHeight) {
    return {topLeftRect.x(), primaryHeight - topLeftRect.y() - topLeftRect.height(), topLeftRect.width(),
            topLeftRect.height()};
}

inline QRectF topLeftRectFromGlobal(const QRectF& globalRect, double primaryHeight) {
    return {globalRect.x(), primaryHeight - globalRect.y() - globalRect.height(), globalRect.width(),
            globalRect.height()};
}

} // namespace mirelo
