#pragma once

// One overlay window over a whole screen: frameless, translucent, invisible to the mouse
// (clicks, scrolls and hovering reach the windows beneath), above every window including
// full-screen ones, never focused and never activating the program. It hosts one cursor
// companion (its view and the widget painting it). The window paints nothing itself: the
// widget draws in a small window inside it that covers only what the companion draws, and where
// that moves away the window system clears the window (see WindowBackground). Lives on
// the main thread; windows are never reused.

#include <QRectF>
#include <QWidget>
#include <memory>

namespace mirelo {

class BlueCursorView;
class BlueCursorWidget;
class SpriteWindows;

class OverlayWindow : public QWidget {
    Q_OBJECT

public:
    // Over `screenFrame`, a screen's frame in global coordinates (y up).
    explicit OverlayWindow(const QRectF& screenFrame);
    ~OverlayWindow() override;

    // Hosts `view` (the window takes it) with a widget painting it in a small window inside
    // this one: a sprite window from `spriteWindows` where it can make one, else a Qt window.
    void setContentView(std::unique_ptr<BlueCursorView> view, SpriteWindows* spriteWindows = nullptr);
    // Ends the hosted companion (it disappears) and removes it.
    void removeContentView();

    BlueCursorView* contentView() const { return m_view.get(); }
    BlueCursorWidget* contentWidget() const { return m_widget; }

    // Shows the window on top of everything without activating it.
    void orderFront();

protected:
    QPaintEngine* paintEngine() const override;

private:
    std::unique_ptr<BlueCursorView> m_view;
    BlueCursorWidget* m_widget = nullptr;
};

} // namespace mirelo
