#pragma once

// One flight of the cursor companion in view space (points, y down): from S to T along a
// quadratic Bézier arc lifted above the straight line, eased with smoothstep, in N frames at
// 60 frames per second. Every frame is computed in closed form from S, C, T, k and N.
// A plain value type.

#include <QPointF>

namespace mirelo {

class CompanionFlight {
public:
    static constexpr double kFramesPerSecond = 60;

    CompanionFlight(QPointF start, QPointF target);

    // N for a flight of `distance` points: 800 points per second, held between 0.6 s and 1.4 s.
    static int frameCountForDistance(double distance);
    // How far the arc's control point sits above the midpoint: a fifth of the distance, at most 80.
    static double arcLiftForDistance(double distance);

    QPointF start() const { return m_start; }
    QPointF control() const { return m_control; }
    QPointF target() const { return m_target; }
    int frameCount() const { return m_frameCount; }

    // Frame k, 1 ≤ k ≤ N: the companion's position and the dot's scale.
    QPointF positionAtFrame(int frame) const;
    double scaleAtFrame(int frame) const;

private:
    QPointF m_start;
    QPointF m_control;
    QPointF m_target;
    int m_frameCount = 0;
};

} // namespace mirelo
