#pragma once

// Paints one BlueCursorView: the bubbles, the dot with its ring, the waveform and the
// spinner, each with its glow. Nothing else: the window is invisible to the mouse by its
// input shape, so it needs no near-invisible fill to catch events (which an 8-bit backing
// store would round to nothing anyway, at the cost of blending it on every repaint). It takes a frame at
// every tick of its view's follow timer and repaints only the parts of the screen where the frame changed.
// It either covers the screen, or (hosted in an overlay window) is a small window of its own
// inside the host that covers what it draws with some room around it, so its pixel buffer
// stays small however large the screen is; it moves only when the drawing nears its edge.
// Hosted, it draws where it can in a SpriteWindow (pictures the window system keeps, placed
// with a few requests a frame) instead of a window Qt paints; it decides what to paint and
// where the window goes the same way for both.
// Lives on the main thread, inside the overlay window of its view's screen; it must not
// outlive its view.

#include "Overlay/BlueCursorFrame.h"

#include <QRegion>
#include <QWidget>
#include <memory>

namespace mirelo {

class BlueCursorView;
class SpriteCanvas;
class SpriteWindow;
class SpriteWindowCanvas;

class BlueCursorWidget : public QWidget {
    Q_OBJECT

public:
    explicit BlueCursorWidget(BlueCursorView& view, QWidget* parent = nullptr);
    ~BlueCursorWidget() override;

    // Turns this widget (which has no parent widget) into a window inside `host`'s window
    // that covers what the frame draws: `host` spans the view's screen and outlives it.
    // With `ownWindow` (a window inside `host` that keeps the sprites) the frames go there,
    // and this widget itself is never shown; without, Qt paints a window of its own.
    void followContentInside(QWidget& host, std::unique_ptr<SpriteWindow> ownWindow = nullptr);
    // Whether the frames go to a sprite window rather than to this widget.
    bool drawsInOwnWindow() const { return m_ownWindow != nullptr; }
    // Where this widget's top-left corner is on its screen (view space).
    QPoint origin() const { return m_origin; }

    // The frame on screen (as of the view's last tick).
    const BlueCursorFrame& paintedFrame() const { return m_paintedFrame; }

    // The parts of the screen `frame` touches.
    static QRegion paintedRegion(const BlueCursorFrame& frame);
    static void paintFrame(QPainter& painter, const BlueCursorFrame& frame);
    static void paintFrame(SpriteCanvas& canvas, const BlueCursorFrame& frame);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void renderFrame();
    // Moves and sizes the window for `frame`, drawn at `drawnBefore` until now (empty: not
    // drawn); returns how far it moved.
    QPoint placeFor(const BlueCursorFrame& frame, const QRect& drawnBefore);
    // Shows the painted frame in `region` (view space) of the sprite window.
    void showInOwnWindow(const QRegion& region);

    BlueCursorView& m_view;
    BlueCursorFrame m_paintedFrame;
    QPoint m_origin;
    bool m_followsContent = false;
    std::unique_ptr<SpriteWindowCanvas> m_ownWindow;
};

} // namespace mirelo
