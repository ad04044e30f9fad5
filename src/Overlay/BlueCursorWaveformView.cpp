/*
 * Draws the listening indicator as a row of rounded bars. barHeight turns the stored microphone
 * level and a time into one bar's height. paint rounds those heights, builds a sprite key from
 * them and the colour, and gives the canvas a callback that draws the bars over their glow. extent
 * and paintedBounds give the area that drawing can touch, sized from the tallest bar the formula
 * allows and the glow's reach.
 */
#include "Overlay/BlueCursorWaveformView.h"

#include "Overlay/CompanionGlow.h"
#include "Overlay/CompanionSprites.h"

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
    // Each bar's phase is 0.35 radians behind the next, so the wobble runs along the row, between
    // 0 and kWobbleHeight.
    const double wobble = (std::sin(0.35 * index + 3.6 * time) + 1) * 0.5 * kWobbleHeight;
    return wobble + std::pow(amplitude, kLevelExponent) * kLevelHeight * weight + kRestingHeight;
}

QRect BlueCursorWaveformView::extent() {
    const double reach = CompanionGlow::reach(kGlowRadius);
    return CompanionSprites::extentAround(kRowWidth / 2 + reach, kTallestBar / 2 + reach);
}

QRect BlueCursorWaveformView::paintedBounds(QPointF center) {
    return CompanionSprites::bounds(center, extent());
}

void BlueCursorWaveformView::paint(SpriteCanvas& canvas, QPointF center, double opacity, double time) const {
    if (opacity <= 0) {
        return;
    }
    // Heights to an eighth of a point: finer steps would not show, and the sprites repeat.
    std::array<double, kBarCount> heights{};
    QByteArray key("waveform");
    for (int i = 0; i < kBarCount; ++i) {
        // For example, 9.37 becomes round(74.96) / 8 = 9.375, so frames whose heights round alike
        // share one sprite key.
        heights.at(static_cast<size_t>(i)) = std::round(barHeight(i, time) * 8) / 8;
        key += ':' + QByteArray::number(heights.at(static_cast<size_t>(i)));
    }
    key += ':' + QByteArray::number(m_accentColor.rgba());
    canvas.drawSprite(center, opacity, key, extent(), [this, &heights](QPainter& p) {
        QPainterPath bars;
        // The row is 5 × 2 + 4 × 2 = 18 points wide, so it starts at -9, centred on the sprite's
        // origin like the bars' heights.
        double x = -kRowWidth / 2;
        for (const double height : heights) {
            bars.addRoundedRect(QRectF(x, -height / 2, kBarWidth, height), kBarCornerRadius,
                                kBarCornerRadius);
            x += kBarWidth + kBarSpacing;
        }
        QColor glow = m_accentColor;
        glow.setAlphaF(kGlowOpacity);
        // The glow goes down first so the solid bars cover its inner part.
        CompanionGlow::paint(p, bars, glow, kGlowRadius);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(bars, m_accentColor);
    });
}

} // namespace mirelo
