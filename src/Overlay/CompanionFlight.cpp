/*
 * Plans one flight of the companion in closed form. The constructor turns the straight distance
 * between start and target into a frame count and a control point lifted above the midpoint. Each
 * frame query maps frame/N through smoothstep into quadratic Bézier weights, and gives a scale
 * that swells at mid-flight.
 */
#include "Overlay/CompanionFlight.h"

#include <QLineF>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace mirelo {

namespace {
constexpr double kPointsPerSecond = 800;
constexpr double kShortestSeconds = 0.6;
constexpr double kLongestSeconds = 1.4;
constexpr double kMaximumLift = 80;
constexpr double kScaleGrowth = 0.3;
} // namespace

CompanionFlight::CompanionFlight(QPointF start, QPointF target)
    : m_start(start)
    , m_target(target) {
    const double distance = QLineF(start, target).length();
    m_frameCount = frameCountForDistance(distance);
    m_control =
        QPointF((start.x() + target.x()) / 2, (start.y() + target.y()) / 2 - arcLiftForDistance(distance));
}

int CompanionFlight::frameCountForDistance(double distance) {
    const double seconds = distance / kPointsPerSecond;
    if (seconds <= kShortestSeconds) {
        // Short hops keep the 0.6 s floor: a 400-point flight (0.5 s) still gets 36 frames.
        return static_cast<int>(kShortestSeconds * kFramesPerSecond);
    }
    // Longer flights go at 800 points per second until the 1.4 s cap; 1000 points take 1.25 s,
    // about 75 frames, with the fraction truncated.
    return static_cast<int>(std::min(seconds, kLongestSeconds) / (1.0 / kFramesPerSecond));
}

double CompanionFlight::arcLiftForDistance(double distance) {
    // A 200-point flight lifts the control point by 40; from 400 points on the lift stays at 80.
    return std::min(distance * 0.2, kMaximumLift);
}

QPointF CompanionFlight::positionAtFrame(int frame) const {
    const double u = static_cast<double>(frame) / m_frameCount;
    // Smoothstep starts and ends with zero speed, and e is 1 when u is 1, so frame N weights only
    // the target and lands exactly on it.
    const double e = u * u * (3 - 2 * u);
    const double a = (1 - e) * (1 - e);
    const double b = 2 * (1 - e) * e;
    const double c = e * e;
    return a * m_start + b * m_control + c * m_target;
}

double CompanionFlight::scaleAtFrame(int frame) const {
    const double u = static_cast<double>(frame) / m_frameCount;
    // At mid-flight (u = 0.5) the scale is 1.3, and it falls back to 1 at the last frame.
    return 1 + kScaleGrowth * std::sin(std::numbers::pi * u);
}

} // namespace mirelo
