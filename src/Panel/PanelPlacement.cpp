#include "Panel/PanelPlacement.h"

#include <algorithm>

namespace mirelo {

namespace {

// The screen that holds the icon.
const ScreenDescription* screenOfIcon(const QRectF& iconFrame, const QList<ScreenDescription>& screens) {
    for (const auto& screen : screens) {
        if (frameContainsPoint(screen.frame, iconFrame.center())) {
            return &screen;
        }
    }
    const ScreenDescription* best = screens.isEmpty() ? nullptr : &screens.first();
    double bestArea = 0;
    for (const auto& screen : screens) {
        const QRectF overlap = screen.frame.intersected(iconFrame);
        const double area = overlap.width() * overlap.height();
        if (area > bestArea) {
            bestArea = area;
            best = &screen;
        }
    }
    return best;
}

// `start` moved so that [start, start + length] lies in [low, high]; where it cannot, it
// starts at `low` (for the vertical axis the caller passes the top as `low`).
double clampedStart(double start, double length, double low, double high) {
    return std::max(low, std::min(start, high - length));
}

// `frame` moved inside `screen` under the rule in the header.
QRectF keptOnScreen(QRectF frame, const ScreenDescription& screen, const QMarginsF& margins) {
    const QRectF& area = screen.visibleFrame;
    const QRectF& whole = screen.frame;
    // In the global space y grows upward: a rectangle's visible top edge is y + height.
    const double left = std::max(area.left() + kPanelGap, whole.left() + margins.left());
    const double right = std::min(area.right() - kPanelGap, whole.right() - margins.right());
    const double bottom = std::max(area.top() + kPanelGap, whole.top() + margins.bottom());
    const double top = std::min(area.bottom() - kPanelGap, whole.bottom() - margins.top());
    frame.moveLeft(clampedStart(frame.left(), frame.width(), left, right));
    // Measured downward from the top edge, so that a panel too tall for the screen keeps
    // its top (the header and the close button) in view.
    const double depth = clampedStart(top - frame.bottom(), frame.height(), 0, top - bottom);
    frame.moveBottom(top - depth);
    return frame;
}

} // namespace

QRectF panelFrameNearStatusItem(const QRectF& iconFrame, const QSizeF& size,
                                const QList<ScreenDescription>& screens, const QMarginsF& windowMargins) {
    const ScreenDescription* screen = screenOfIcon(iconFrame, screens);
    const bool iconInLowerHalf = screen != nullptr && iconFrame.center().y() < screen->frame.center().y();
    const double x = iconFrame.center().x() - size.width() / 2;
    const double y =
        iconInLowerHalf ? iconFrame.bottom() + kPanelGap : iconFrame.top() - size.height() - kPanelGap;
    const QRectF frame(QPointF(x, y), size);
    return screen != nullptr ? keptOnScreen(frame, *screen, windowMargins) : frame;
}

QRectF panelFrameAtClickPoint(QPointF clickPoint, const QSizeF& size, const QList<ScreenDescription>& screens,
                              const QMarginsF& windowMargins) {
    const auto holding = std::find_if(screens.begin(), screens.end(), [clickPoint](const auto& screen) {
        return frameContainsPoint(screen.frame, clickPoint);
    });
    const ScreenDescription* screen =
        holding != screens.end() ? &*holding : (screens.isEmpty() ? nullptr : &screens.first());
    enum class Edge { top, bottom, left, right };
    Edge edge = Edge::top;
    if (screen != nullptr) {
        // A click on a bar lies outside the work area, on the bar's side; elsewhere the
        // nearest edge of the screen counts.
        const QRectF& area = screen->visibleFrame;
        const QRectF& whole = screen->frame;
        if (clickPoint.y() > area.y() + area.height()) {
            edge = Edge::top;
        } else if (clickPoint.y() <= area.y()) {
            edge = Edge::bottom;
        } else if (clickPoint.x() < area.x()) {
            edge = Edge::left;
        } else if (clickPoint.x() >= area.x() + area.width()) {
            edge = Edge::right;
        } else {
            const double toTop = whole.y() + whole.height() - clickPoint.y();
            const double toBottom = clickPoint.y() - whole.y();
            const double toLeft = clickPoint.x() - whole.x();
            const double toRight = whole.x() + whole.width() - clickPoint.x();
            const double nearest = std::min({toTop, toBottom, toLeft, toRight});
            edge = nearest == toTop      ? Edge::top
                   : nearest == toBottom ? Edge::bottom
                   : nearest == toLeft   ? Edge::left
                                         : Edge::right;
        }
    }
    const double centredX = clickPoint.x() - size.width() / 2;
    const double centredY = clickPoint.y() - size.height() / 2;
    QPointF origin;
    switch (edge) {
    case Edge::top:
        origin = QPointF(centredX, clickPoint.y() - kPanelGap - size.height());
        break;
    case Edge::bottom:
        origin = QPointF(centredX, clickPoint.y() + kPanelGap);
        break;
    case Edge::left:
        origin = QPointF(clickPoint.x() + kPanelGap, centredY);
        break;
    case Edge::right:
        origin = QPointF(clickPoint.x() - kPanelGap - size.width(), centredY);
        break;
    }
    const QRectF frame(origin, size);
    return screen != nullptr ? keptOnScreen(frame, *screen, windowMargins) : frame;
}

QRectF panelFrameAtTopRightOfWorkArea(const ScreenDescription& screen, const QSizeF& size,
                                      const QMarginsF& windowMargins) {
    const QRectF& area = screen.visibleFrame;
    const QRectF frame(area.right() - size.width() - kPanelGap, area.bottom() - size.height() - kPanelGap,
                       size.width(), size.height());
    return keptOnScreen(frame, screen, windowMargins);
}

} // namespace mirelo
