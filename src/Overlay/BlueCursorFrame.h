#pragma once

// Everything the cursor companion draws at one moment, in view space (points, y down).
// BlueCursorView produces it, BlueCursorWidget paints it; two equal frames look the same, so
// a frame equal to the last one painted needs no repaint. A plain value type.

#include <QPointF>
#include <QSizeF>
#include <QString>
#include <vector>

namespace mirelo {

struct BlueCursorBubbleFrame {
    QString text;
    QPointF center;
    QSizeF size;
    double opacity = 1;
    double scale = 1;
    double glowOpacity = 0.55;
    double glowRadius = 6;
    // A reply wraps within its width; the other bubbles are one line.
    bool wrapsText = false;

    friend bool operator==(const BlueCursorBubbleFrame&, const BlueCursorBubbleFrame&) = default;
};

struct BlueCursorFrame {
    QSizeF screenSize;

    QPointF dotPosition;
    double dotScale = 1;
    double dotOpacity = 0;

    QPointF waveformPosition;
    double waveformOpacity = 0;
    double audioPowerLevel = 0;
    // Seconds; the bars' wobble phase.
    double waveformTime = 0;

    QPointF spinnerPosition;
    double spinnerOpacity = 0;
    // Radians.
    double spinnerAngle = 0;

    // Back to front.
    std::vector<BlueCursorBubbleFrame> bubbles;

    friend bool operator==(const BlueCursorFrame&, const BlueCursorFrame&) = default;
};

} // namespace mirelo
