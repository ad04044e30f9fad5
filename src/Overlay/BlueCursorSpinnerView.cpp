/*
 * Draws the rotating processing arc through a SpriteCanvas, naming each image by a key built from
 * its quantised rotation step and the accent colour. The arc is made as a stroked path, given a
 * glow, and then filled with a conical gradient that fades along its length. rotationAfter turns
 * elapsed seconds into an angle. paint snaps that angle to one of 96 steps before it builds the
 * key. paintedBounds reports the square the image may cover around a centre, glow included.
 */
#include "Overlay/BlueCursorSpinnerView.h"

#include "Overlay/CompanionGlow.h"
#include "Overlay/CompanionSprites.h"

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
constexpr int kRotationSteps = 96;
} // namespace

BlueCursorSpinnerView::BlueCursorSpinnerView(QColor accentColor)
    : m_accentColor(accentColor) {}

double BlueCursorSpinnerView::rotationAfter(double secondsSpinning) {
    // Negative time counts as zero, and fmod wraps the time into one turn. Example: 1.0 s is 0.2 s
    // into a 0.8 s turn, which is a quarter turn, or pi/2 radians.
    const double turns = std::fmod(std::max(0.0, secondsSpinning), kSecondsPerTurn) / kSecondsPerTurn;
    return turns * 2 * std::numbers::pi;
}

QRect BlueCursorSpinnerView::extent() {
    // This is half the sprite's side: 7 for the radius, 1.25 for half the stroke, plus the glow's
    // reach, so nothing is clipped.
    const double half = kDiameter / 2 + kLineWidth / 2 + CompanionGlow::reach(kGlowRadius);
    return CompanionSprites::extentAround(half, half);
}

QRect BlueCursorSpinnerView::paintedBounds(QPointF center) {
    return CompanionSprites::bounds(center, extent());
}

void BlueCursorSpinnerView::paint(SpriteCanvas& canvas, QPointF center, double opacity,
                                  double rotation) const {
    if (opacity <= 0) {
        return;
    }
    // A turn in 96 steps, more than the frames of one turn.
    const int step =
        static_cast<int>(std::lround(rotation / (2 * std::numbers::pi) * kRotationSteps)) % kRotationSteps;
    const QByteArray key =
        "spinner:" + QByteArray::number(step) + ':' + QByteArray::number(m_accentColor.rgba());
    canvas.drawSprite(center, opacity, key, extent(), [this, step](QPainter& p) {
        p.rotate(step * kFullCircleDegrees / kRotationSteps);

        // A trimmed circle starts at angle 0 (pointing right) and runs clockwise on screen.
        const QRectF circle(-kDiameter / 2, -kDiameter / 2, kDiameter, kDiameter);
        QPainterPath arc;
        // Qt measures arc angles counter-clockwise in degrees, so negative angles run clockwise on
        // screen. The arc starts at -54° and sweeps -252°, which is 70 % of the circle.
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
        // The glow is painted first, so the gradient fill of the arc lies on top of it.
        CompanionGlow::paint(p, stroke, glow, kGlowRadius);

        // Qt's conical gradient runs counter-clockwise on screen; the arc's gradient runs
        // clockwise from transparent at angle 0 to full colour, so the stops are mirrored.
        QConicalGradient gradient(QPointF(0, 0), 0);
        QColor transparent = m_accentColor;
        transparent.setAlphaF(0);
        gradient.setColorAt(0, m_accentColor);
        gradient.setColorAt(1, transparent);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(stroke, gradient);
    });
}

} // namespace mirelo
