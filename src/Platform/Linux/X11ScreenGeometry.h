#pragma once

// Qt's logical screen space and X's root-window pixels, and the screens' work areas as the
// window manager publishes them. Qt keeps each screen's top-left corner where X has it and
// scales the screen's extent by its device pixel ratio (Xft.dpi, QT_SCALE_FACTOR,
// QT_SCREEN_SCALE_FACTORS), so a root position becomes a logical one by the ratio of the
// screen that holds it; every conversion between the two goes through here.
// Threading: main thread (Qt's screens and its X connection).

#include <QList>
#include <QPointF>
#include <QRectF>

class QScreen;

namespace mirelo {

// `screen`'s place in root-window pixels.
QRectF nativeScreenGeometry(const QScreen& screen);
// The logical point for a root-window position; unchanged where no screen holds it.
QPointF logicalPointFromNative(QPointF native);
// `native` (root-window pixels, on `screen`) in Qt's logical space.
QRectF logicalRectFromNative(const QRectF& native, const QScreen& screen);

// For each of `screens`, in Qt's logical space: the screen less the bars that reserve room at
// its edges (the struts of the windows the window manager lists in _NET_CLIENT_LIST), read
// from X now, so a bar that started after the program counts. Where the window manager
// lists no windows, Qt's available geometry.
QList<QRectF> workAreas(const QList<QScreen*>& screens);

} // namespace mirelo
