#pragma once

// Paints one BlueCursorView: the near-invisible fill, the bubbles, the dot with its ring,
// the waveform and the spinner, each with its glow. It repaints only the parts of the
// screen where the drawn frame changed, and runs its frame timer only while something
// moves, so a still companion costs nothing. Lives on the main thread, inside the overlay
// window of its view's screen; it must not outlive its view.

#include "Overlay/BlueCursorFrame.h"
#include "Support/Clock.h"

#include <QRegion>
#include <QWidget>

namespace mirelo {

class BlueCursorView;

class BlueCursorWidget : public QWidget {
    Q_OBJECT

public:
    explicit BlueCursorWidget(BlueCursorView& view, QWidget* parent = nullptr);
    ~BlueCursorWidget() override;

    // The frame on screen (after the last frame tick).
    const BlueCursorFrame& paintedFrame() const { return m_paintedFrame; }
    bool isFrameTimerRunning() const { return m_frameTimer.isActive(); }

    // The parts of the screen `frame` touches.
    static QRegion paintedRegion(const BlueCursorFrame& frame);
    static void paintFrame(QPainter& painter, const BlueCursorFrame& frame, const QRect& area);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void startFrames();
    void renderFrame();

    BlueCursorView& m_view;
    BlueCursorFrame m_paintedFrame;
    TimerHandle m_frameTimer;
};

} // namespace mirelo
