#pragma once

// Paints one BlueCursorView: the bubbles, the dot with its ring, the waveform and the
// spinner, each with its glow. Nothing else: the window is invisible to the mouse by its
// input shape, so it needs no near-invisible fill to catch events (which an 8-bit backing
// store would round to nothing anyway, at the cost of blending it on every repaint). It takes a frame at
// every tick of its view's follow timer and repaints only the parts of the screen where the frame changed.
// Lives on the main thread, inside the overlay window of its view's screen; it must not
// outlive its view.

#include "Overlay/BlueCursorFrame.h"

#include <QRegion>
#include <QWidget>

namespace mirelo {

class BlueCursorView;

class BlueCursorWidget : public QWidget {
    Q_OBJECT

public:
    explicit BlueCursorWidget(BlueCursorView& view, QWidget* parent = nullptr);
    ~BlueCursorWidget() override;

    // The frame on screen (as of the view's last tick).
    const BlueCursorFrame& paintedFrame() const { return m_paintedFrame; }

    // The parts of the screen `frame` touches.
    static QRegion paintedRegion(const BlueCursorFrame& frame);
    static void paintFrame(QPainter& painter, const BlueCursorFrame& frame);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void renderFrame();

    BlueCursorView& m_view;
    BlueCursorFrame m_paintedFrame;
};

} // namespace mirelo
