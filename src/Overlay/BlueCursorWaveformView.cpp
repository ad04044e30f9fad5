#include "Overlay/BlueCursorWaveformView.h"

#include "Overlay/CompanionGlow.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace mirelo {

namespace {
constexpr double kBarWidth = 2;
constexpr double kBarSpacing = 2;
constexpr double kBarCornerRadius = 1.5;
constexpr double kRestingHeight = 3;
constexpr double kWobbleHeight = 1.5;
constexpr double kLevelHeight = 10;
// Levels up to this much are the room's own noise.
constexpr double kNoiseFloor = 0.008;
constexpr double kLevelGain = 2.85;
constexpr double kLevelExponent = 0.76;
constexpr double kGlowOpacity = 0.6;
constexpr double kGlowRadius = 6;
constexpr double kTallestBar = kRestingHeight + kWobbleHeight + kLevelHeight;
constexpr double kRowWidth =
    BlueCursorWaveformView::kBarCount * kBarWidth + (BlueCursorWaveformView::kBarCount - 1) * kBarSpacing;
} // namespace

BlueCursorWaveformView::BlueCursorWaveformView(double audioPowerLevel, QColor accentColor)
    : m_audioPowerLevel(audioPowerLevel)
    , m_accentColor(accentColor) {}

double BlueCursorWaveformView::barHeight(int index, double time) const {
    const double weight = kListeningBarProfile.at(static_cast<size_t>(index));
    const double level = m_audioPowerLevel - kNoiseFloor;
    const double amplitude = level <= 0 ? 0 : std::min(level * kLevelGain, 1.0);
    const double wobble = (std::sin(0.35 * index + 3.6 * time) + 1) * 0.5 * kWobbleHeight;
    return wobble + std::pow(amplitude, kLevelExponent) * kLevelHeight * weight + kRestingHeight;
}

QRectF BlueCursorWaveformView::paintedBounds(QPointF center) {
    const double reach = CompanionGlow::reach(kGlowRadius);
    return QRectF(center.x() - kRowWidth / 2 - reach, center.y() - kTallestBar / 2 - reach,
                  kRowWidth + 2 * reach, kTallestBar + 2 * reach);
}

void BlueCursorWaveformView::paint(QPainter& painter, QPointF center, double opacity, double time) const {
    if (opacity <= 0) {
        return;
    }
    QPainterPath bars;
    double x = center.x() - kRowWidth / 2;
    for (int i = 0; i < kBarCount; ++i) {
        const double height = barHeight(i, time);
        bars.addRoundedRect(QRectF(x, center.y() - height / 2, kBarWidth, height), kBarCornerRadius,
                            kBarCornerRadius);
        x += kBarWidth + kBarSpacing;
    }
    painter.save();
    painter.setOpacity(painter.opacity() * std::min(opacity, 1.0));
    QColor glow = m_accentColor;
    glow.setAlphaF(kGlowOpacity);
    CompanionGlow::paint(painter, bars, glow, kGlowRadius);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(bars, m_accentColor);
    painter.restore();
}

} // namespace mirelo
