#pragma once

// Where the tray panel goes, in the program's global space (points, y upward; see
// GlobalCoordinates.h). Pure functions of the icon's place, the panel's size and the screens.
//
// Under a status item the panel is centred 4 points below the icon. A tray can sit at any
// screen edge, so the panel opens above the icon when the icon is in the lower half of its
// screen, and it is moved along both axes to stay inside that screen: the content keeps 4
// points from the edges of the work area, and the window around it (the content plus the
// room for its shadow) stays on the screen.

#include "Platform/ScreenLayout.h"

#include <QList>
#include <QMarginsF>
#include <QRectF>
#include <QSizeF>

namespace mirelo {

// The gap between the panel and the icon, and between the panel and the work area's edges.
inline constexpr double kPanelGap = 4;

// The content's frame for a panel of `size` near the icon at `iconFrame`. `windowMargins` is
// the room the window keeps around the content (left, top, right, bottom as seen on the
// screen). The icon's screen is the one holding the icon's centre, else the one it overlaps
// most, else the first; with no screens the panel is only centred.
QRectF panelFrameNearStatusItem(const QRectF& iconFrame, const QSizeF& size,
                                const QList<ScreenDescription>& screens, const QMarginsF& windowMargins);

// The content's frame for a panel of `size` opened by a click at `clickPoint` on an icon
// whose place the tray does not say (the pointer is on the icon then). The click's screen is
// the one holding the point, else the first. The panel opens on the far side of the click
// from the bar's edge (below a click on a top bar, left of one on a right bar...): the edge
// on whose side the click lies outside the work area, else the screen's nearest edge. It is
// centred on the click along that edge, 4 points off, and kept inside the screen as above;
// the bar lies outside the work area, so the panel never covers it.
QRectF panelFrameAtClickPoint(QPointF clickPoint, const QSizeF& size, const QList<ScreenDescription>& screens,
                              const QMarginsF& windowMargins);

// The content's frame at the top right of `screen`'s work area, 4 points in, for when the
// tray does not say where its icon is.
QRectF panelFrameAtTopRightOfWorkArea(const ScreenDescription& screen, const QSizeF& size,
                                      const QMarginsF& windowMargins);

} // namespace mirelo
