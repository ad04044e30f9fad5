/*
 * Implements the value animations. An ease moves along a QEasingCurve from the start value to the
 * target as time passes. A spring instead stores its starting displacement and velocity relative
 * to the target, and evaluates the closed-form solution of a damped oscillator at any elapsed
 * time. animateTo samples the current value and velocity before it replaces the curve, so a new
 * target continues from wherever the value was. isAnimating decides when motion is at rest, and
 * valueAt and velocityAt both defer to it, returning the target exactly once settled.
 */
#include "Overlay/AnimatedValue.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace mirelo {

namespace {

// Makes a cubic Bézier ease from (0,0) to (1,1) through the two control points; QEasingCurve then
// maps linear progress from 0 to 1 onto eased progress.
EaseCurve bezierEase(double duration, QPointF c1, QPointF c2) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(c1, c2, QPointF(1, 1));
    return {duration, curve};
}

} // namespace

// The classic CSS timing curves, which is what "ease in" and "ease out" mean elsewhere.
EaseCurve EaseCurve::easeIn(double duration) {
    return bezierEase(duration, {0.42, 0}, {1, 1});
}
EaseCurve EaseCurve::easeOut(double duration) {
    return bezierEase(duration, {0, 0}, {0.58, 1});
}
EaseCurve EaseCurve::linear(double duration) {
    return {duration, QEasingCurve(QEasingCurve::Linear)};
}

AnimatedValue::AnimatedValue(double value, double restThreshold)
    : m_target(value)
    , m_restThreshold(restThreshold) {}

// Setting the curve to monostate makes isAnimating false, so valueAt returns the target from now
// on.
void AnimatedValue::setValue(double value) {
    m_target = value;
    m_curve = std::monostate{};
}

void AnimatedValue::animateTo(double target, const AnimationCurve& curve, double now) {
    // Both reads use the old curve and start time, so they must happen before m_start and m_target
    // are overwritten.
    const double current = valueAt(now);
    const double velocity = velocityAt(now);
    m_start = now;
    m_target = target;
    if (const auto* spring = std::get_if<SpringCurve>(&curve)) {
        m_curve = *spring;
        // The spring's state is stored relative to the new target. Example: a value at 40 heading
        // to 100 gets m_from = -60. The incoming velocity is kept, so the motion has no kink.
        m_from = current - target;
        m_fromVelocity = velocity;
    } else {
        const auto& ease = std::get<EaseCurve>(curve);
        m_curve = ease;
        // An ease always starts from rest: the incoming velocity is dropped, and the value runs
        // from `current` to `target` as eased progress goes from 0 to 1.
        m_from = current;
        m_fromVelocity = 0;
        // A zero or negative duration would divide by zero in valueAt, so it becomes an immediate
        // jump to the target.
        if (ease.duration <= 0) {
            m_curve = std::monostate{};
        }
    }
}

void AnimatedValue::springState(double elapsed, double& displacement, double& velocity) const {
    const auto& spring = std::get<SpringCurve>(m_curve);
    // omega is the undamped angular frequency, two pi over the response period. The response is
    // floored at 1e-6 s to avoid dividing by zero, and a negative damping fraction is treated as
    // zero.
    const double omega = 2 * std::numbers::pi / std::max(1e-6, spring.response);
    const double zeta = std::max(0.0, spring.dampingFraction);
    const double x0 = m_from;
    const double v0 = m_fromVelocity;
    const double t = std::max(0.0, elapsed);
    // Underdamped case: x(t) = e^(-zeta·omega·t)·(x0·cos(omegaD·t) + b·sin(omegaD·t)), where
    // omegaD = omega·sqrt(1 - zeta²). b is chosen so that x'(0) = v0, and `velocity` is the
    // derivative of x(t).
    if (zeta < 1) {
        const double decay = zeta * omega;
        const double omegaD = omega * std::sqrt(1 - zeta * zeta);
        const double b = (v0 + decay * x0) / omegaD;
        const double envelope = std::exp(-decay * t);
        const double c = std::cos(omegaD * t);
        const double s = std::sin(omegaD * t);
        displacement = envelope * (x0 * c + b * s);
        velocity = envelope * ((omegaD * b - decay * x0) * c - (decay * b + omegaD * x0) * s);
    } else if (zeta == 1) {
        const double envelope = std::exp(-omega * t);
        const double b = v0 + omega * x0;
        displacement = envelope * (x0 + b * t);
        velocity = envelope * (b - omega * (x0 + b * t));
    } else {
        const double root = omega * std::sqrt(zeta * zeta - 1);
        const double r1 = -zeta * omega + root;
        const double r2 = -zeta * omega - root;
        const double c2 = (r1 * x0 - v0) / (r1 - r2);
        const double c1 = x0 - c2;
        displacement = c1 * std::exp(r1 * t) + c2 * std::exp(r2 * t);
        velocity = c1 * r1 * std::exp(r1 * t) + c2 * r2 * std::exp(r2 * t);
    }
}

bool AnimatedValue::isAnimating(double now) const {
    if (const auto* ease = std::get_if<EaseCurve>(&m_curve)) {
        // An ease counts as moving until its duration has passed, even if its value already equals
        // the target.
        return now < m_start + ease->duration;
    }
    if (const auto* spring = std::get_if<SpringCurve>(&m_curve)) {
        const double t = std::max(0.0, now - m_start);
        const double omega = 2 * std::numbers::pi / std::max(1e-6, spring->response);
        const double zeta = std::max(0.0, spring->dampingFraction);
        if (zeta < 1) {
            // The oscillation's envelope shrinks monotonically, so once at rest it stays there.
            const double decay = zeta * omega;
            const double omegaD = omega * std::sqrt(1 - zeta * zeta);
            const double b = (m_fromVelocity + decay * m_from) / omegaD;
            // sqrt(x0² + b²) times the decaying envelope bounds the displacement's size for all
            // later times. Testing that bound, rather than the current displacement, keeps a zero
            // crossing mid-swing from being taken for rest.
            return std::hypot(m_from, b) * std::exp(-decay * t) >= m_restThreshold;
        }
        double displacement = 0;
        double velocity = 0;
        springState(t, displacement, velocity);
        // Springs that do not oscillate are at rest when |x| + |v|/omega falls below the
        // threshold. Example: with response 0.55, omega is about 11.4 rad/s, so a threshold of
        // 0.001 needs |x| + |v|/11.4 < 0.001.
        return std::abs(displacement) + std::abs(velocity) / omega >= m_restThreshold;
    }
    // No curve: either setValue was called, or a zero-length ease was requested.
    return false;
}

double AnimatedValue::valueAt(double now) const {
    if (!isAnimating(now)) {
        return m_target;
    }
    if (const auto* ease = std::get_if<EaseCurve>(&m_curve)) {
        // Progress is clamped, so a time before m_start reads as the start value.
        const double progress = std::clamp((now - m_start) / ease->duration, 0.0, 1.0);
        return m_from + (m_target - m_from) * ease->curve.valueForProgress(progress);
    }
    double displacement = 0;
    double velocity = 0;
    springState(now - m_start, displacement, velocity);
    // The spring's displacement is measured from the target, so the value is the target plus that
    // displacement.
    return m_target + displacement;
}

double AnimatedValue::velocityAt(double now) const {
    if (!isAnimating(now)) {
        return 0;
    }
    if (std::holds_alternative<EaseCurve>(m_curve)) {
        constexpr double h = 1e-4;
        // An ease has no closed-form derivative here, so its velocity is a central difference of
        // valueAt over ±0.1 ms. This is what a spring inherits when it replaces a running ease.
        return (valueAt(now + h) - valueAt(now - h)) / (2 * h);
    }
    double displacement = 0;
    double velocity = 0;
    springState(now - m_start, displacement, velocity);
    return velocity;
}

AnimatedPoint::AnimatedPoint(QPointF value, double restThreshold)
    : m_x(value.x(), restThreshold)
    , m_y(value.y(), restThreshold) {}

void AnimatedPoint::setValue(QPointF value) {
    m_x.setValue(value.x());
    m_y.setValue(value.y());
}

// Each axis keeps its own velocity, so retargeting mid-flight continues both components of a
// diagonal motion.
void AnimatedPoint::animateTo(QPointF target, const AnimationCurve& curve, double now) {
    m_x.animateTo(target.x(), curve, now);
    m_y.animateTo(target.y(), curve, now);
}

} // namespace mirelo
