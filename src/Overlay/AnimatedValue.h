#pragma once

// A number that the companion draws and that moves towards its target: at once, along an
// easing curve, or with a damped spring given by its response (the period of the undamped
// spring, seconds) and its damping fraction. Springs are solved in closed form, so the value
// at any time is exact whatever the frame rate, and a new target keeps the current velocity.
// Times are seconds of the clock seam, passed in by the caller. A plain value type.

#include <QEasingCurve>
#include <QPointF>
#include <variant>

namespace mirelo {

struct SpringCurve {
    double response = 0.55;
    double dampingFraction = 0.825;
};

struct EaseCurve {
    double duration = 0.35;
    QEasingCurve curve;

    static EaseCurve easeIn(double duration);
    static EaseCurve easeOut(double duration);
    static EaseCurve linear(double duration);
};

using AnimationCurve = std::variant<SpringCurve, EaseCurve>;

class AnimatedValue {
public:
    // `restThreshold`: how close to rest (in the value's own unit) counts as settled.
    explicit AnimatedValue(double value = 0, double restThreshold = 1e-3);

    // Jumps to `value` and stops any motion.
    void setValue(double value);
    void animateTo(double target, const AnimationCurve& curve, double now);

    double target() const { return m_target; }
    double valueAt(double now) const;
    bool isAnimating(double now) const;

private:
    double velocityAt(double now) const;
    // Displacement from the target and its velocity, `elapsed` seconds into the spring.
    void springState(double elapsed, double& displacement, double& velocity) const;

    double m_target = 0;
    double m_restThreshold = 1e-3;
    double m_start = 0;
    double m_from = 0;         // ease: start value; spring: start displacement from target
    double m_fromVelocity = 0; // spring only
    std::variant<std::monostate, SpringCurve, EaseCurve> m_curve;
};

// Two AnimatedValues moving together.
class AnimatedPoint {
public:
    explicit AnimatedPoint(QPointF value = {}, double restThreshold = 0.01);

    void setValue(QPointF value);
    void animateTo(QPointF target, const AnimationCurve& curve, double now);

    QPointF target() const { return {m_x.target(), m_y.target()}; }
    QPointF valueAt(double now) const { return {m_x.valueAt(now), m_y.valueAt(now)}; }
    bool isAnimating(double now) const { return m_x.isAnimating(now) || m_y.isAnimating(now); }

private:
    AnimatedValue m_x;
    AnimatedValue m_y;
};

} // namespace mirelo
