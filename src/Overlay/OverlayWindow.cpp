/*
 * A frameless, always-on-top overlay window that is transparent to input and covers one screen. It
 * owns the hosted view and the widget that paints it. The geometry is converted from global y-up
 * coordinates to top-left screen coordinates. setContentView and removeContentView swap the view
 * and widget as a pair.
 */
#include "Overlay/OverlayWindow.h"

#include "Overlay/BlueCursorView.h"
#include "Overlay/BlueCursorWidget.h"
#include "Platform/GlobalCoordinates.h"
#include "Platform/SpriteWindow.h"

namespace mirelo {

OverlayWindow::OverlayWindow(const QRectF& screenFrame)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput |
                           Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The window itself draws nothing, so it needs no pixel buffer the size of the screen;
    // the companion draws in a small window inside it.
    setAttribute(Qt::WA_PaintOnScreen);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Mirelo overlay"));
    // The global frame has y pointing up, so it is flipped against the primary screen's height.
    setGeometry(topLeftRectFromGlobal(screenFrame, primaryScreenHeight()).toRect());
}

OverlayWindow::~OverlayWindow() {
    removeContentView();
}

void OverlayWindow::setContentView(std::unique_ptr<BlueCursorView> view, SpriteWindows* spriteWindows) {
    // Any previous companion ends before the new one is hosted.
    removeContentView();
    m_view = std::move(view);
    // The widget is built over *m_view, so the view must outlive it; removeContentView deletes the
    // widget before resetting the view.
    m_widget = new BlueCursorWidget(*m_view);
    m_widget->followContentInside(*this, spriteWindows != nullptr ? spriteWindows->create(quintptr(winId()))
                                                                  : nullptr);
    // A widget that draws in a sprite window of its own is not shown as a Qt child.
    if (!m_widget->drawsInOwnWindow()) {
        m_widget->show();
    }
}

void OverlayWindow::removeContentView() {
    if (m_view == nullptr) {
        return;
    }
    // The view is told that it disappears while its widget still exists.
    m_view->handleDisappear();
    delete m_widget;
    m_widget = nullptr;
    m_view.reset();
}

QPaintEngine* OverlayWindow::paintEngine() const {
    return nullptr;
}

void OverlayWindow::orderFront() {
    show();
    raise();
}

} // namespace mirelo
