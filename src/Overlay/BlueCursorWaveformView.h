#pragma once

// The listening indicator: five short bars whose heights wobble gently and rise with the
// microphone level, the middle bar most. A plain value type, painted by BlueCursorWidget.

#include <QColor>
#include <QPointF>
#include <QRect>
#include <array>

namespace mirelo {

class SpriteCanvas;

class BlueCursorWaveformView {
public:
    static constexpr int kBarCount = 5;
    static constexpr std::array<double, kBarCount> kListeningBarProfile{0.4, 0.7, 1.0, 0.7, 0.4};
    // Redraws per second at most.
    static constexpr double kFramesPerSecond = 36;

    BlueCursorWaveformView(double audioPowerLevel, QColor accentColor);

    // Height of bar `index` (0-based, below kBarCount) at `time` seconds.
    double barHeight(int index, double time) const;

    // Everything painted for a row centred at `center`, glow included.
    static QRect paintedBounds(QPointF center);
    void paint(SpriteCanvas& canvas, QPointF center, double opacity, double time) const;

private:
    static QRect extent();

    double m_audioPowerLevel;
    QColor m_accentColor;
};

} // namespace mirelo
