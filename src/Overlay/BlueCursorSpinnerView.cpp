#include "Overlay/BlueCursorSpinnerView.h"

#include "Overlay/CompanionGlow.h"

#include <QConicalGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <cmath>
#include <numbers>

namespace mirelo {

namespace {
constexpr double kDiameter = 14;
constexpr double kLineWidth = 2.5;
constexpr double kTrimStart = 0.15;
constexpr double kTrimEnd = 0.85;
constexpr double kGlowOpacity = 0.6;
constexpr double kGlowRadius = 6;
constexpr double kFullCircleDegrees = 360;
} // namespace

BlueCursorSpinnerView::BlueCursorSpinnerView(QColor accentColor)
    : m_accentColor(accentColor) {}

double BlueCursorSpinnerView::rotationAfter(double secondsSpinning) {
    const double turns = std::fmod(std::max(0.0, secondsSpinning), kSecondsPerTurn) / kSecondsPerTurn;
    return turns * 2 * std::numbers::pi;
}

QRectF BlueCursorSpinnerView::paintedBounds(QPointF center) {
    const double half = kDiameter / 2 + kLineWidth / 2 + CompanionGlow::reach(kGlowRadius);
    return {center.x() - half, center.y() - half, 2 * half, 2 * half};
}

void BlueCursorSpinnerView::paint(QPainter& painter, QPointF center, double opacity, double rotation) const {
    if (opacity <= 0) {
        return;
    }
    painter.save();
    painter.setOpacity(painter.opacity() * std::min(opacity, 1.0));
    painter.translate(center);
    painter.rotate(rotation * 180 / std::numbers::pi);

    // A trimmed circle starts at angle 0 (pointing right) and runs clockwise on screen.
    const QRectF circle(-kDiameter / 2, -kDiameter / 2, kDiameter, kDiameter);
    QPainterPath arc;
    arc.arcMoveTo(circle, -kTrimStart * kFullCircleDegrees);
    arc.arcTo(circle, -kTrimStart * kFullCircleDegrees, -(kTrimEnd - kTrimStart) * kFullCircleDegrees);
    QPainterPathStroker stroker;
    stroker.setWidth(kLineWidth);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::MiterJoin);
    stroker.setMiterLimit(10);
    const QPainterPath stroke = stroker.createStroke(arc);

    QColor glow = m_accentColor;
    glow.setAlphaF(kGlowOpacity);
    CompanionGlow::paint(painter, stroke, glow, kGlowRadius);

    // Qt's conical gradient runs counter-clockwise on screen; the arc's gradient runs
    // clockwise from transparent at angle 0 to full colour, so the stops are mirrored.
    QConicalGradient gradient(QPointF(0, 0), 0);
    QColor transparent = m_accentColor;
    transparent.setAlphaF(0);
    gradient.setColorAt(0, m_accentColor);
    gradient.setColorAt(1, transparent);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(stroke, gradient);
    painter.restore();
}

} // namespace mirelo
