#include "Overlay/BlueCursorWidget.h"

#include "Overlay/BlueCursorSpinnerView.h"
#include "Overlay/BlueCursorView.h"
#include "Overlay/BlueCursorWaveformView.h"
#include "Overlay/CompanionBubbleStyle.h"
#include "Overlay/CompanionGlow.h"
#include "Overlay/CompanionSprites.h"
#include "Overlay/SpriteWindowCanvas.h"
#include "Support/Clock.h"

#include <QPaintDevice>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QWindow>
#include <algorithm>
#include <cmath>

namespace mirelo {

namespace {

constexpr double kDotDiameter = 13;
constexpr double kRingDiameter = 22;
constexpr double kRingLineWidth = 2;
constexpr double kRingOpacity = 0.8;
constexpr double kDotGlowOpacity = 0.75;
constexpr double kDotGlowRadius = 8;
constexpr double kDotGlowGrowth = 20;
// A window that follows the content keeps this much room around it, in steps of
// kWindowSizeStep: the companion moves that far inside it before the window moves, and the
// window is rarely resized.
constexpr int kWindowMargin = 48;
constexpr int kWindowSizeStep = 64;
// When the window moves, it goes this far ahead of the drawing in the direction the drawing
// moves, so a companion on its way crosses more of it before the window must move again.
constexpr double kWindowLead = 32;

int roundedUpToStep(int length) {
    return (length + kWindowSizeStep - 1) / kWindowSizeStep * kWindowSizeStep;
}

// `rect` moved (not resized, unless larger) to lie within `bounds`.
QRect movedInside(QRect rect, const QRect& bounds) {
    rect.moveLeft(
        std::clamp(rect.left(), bounds.left(), std::max(bounds.left(), bounds.right() - rect.width() + 1)));
    rect.moveTop(
        std::clamp(rect.top(), bounds.top(), std::max(bounds.top(), bounds.bottom() - rect.height() + 1)));
    return rect;
}

// kWindowLead points in the direction of `motion`; nothing without motion.
QPoint leadTowards(QPoint motion) {
    const double length = std::hypot(motion.x(), motion.y());
    if (length < 1) {
        return {};
    }
    return {static_cast<int>(std::lround(kWindowLead * motion.x() / length)),
            static_cast<int>(std::lround(kWindowLead * motion.y() / length))};
}

double dotGlowRadius(double scale) {
    return (scale - 1) * kDotGlowGrowth + kDotGlowRadius;
}

QRect dotExtent(double scale) {
    const double radius = dotGlowRadius(scale);
    const double half =
        (kRingDiameter / 2 + kRingLineWidth + CompanionGlow::reach(radius)) * std::max(scale, 0.0);
    return CompanionSprites::extentAround(half, half);
}

void paintDot(SpriteCanvas& canvas, const BlueCursorFrame& frame) {
    if (frame.dotOpacity <= 0 || frame.dotScale <= 0) {
        return;
    }
    const double scale = frame.dotScale;
    const QByteArray key = "dot:" + QByteArray::number(scale);
    canvas.drawSprite(frame.dotPosition, frame.dotOpacity, key, dotExtent(scale), [scale](QPainter& p) {
        p.scale(scale, scale);
        QPainterPath dot;
        dot.addEllipse(QPointF(0, 0), kDotDiameter / 2, kDotDiameter / 2);
        QPainterPath circle;
        circle.addEllipse(QPointF(0, 0), kRingDiameter / 2, kRingDiameter / 2);
        QPainterPathStroker stroker;
        stroker.setWidth(kRingLineWidth);
        stroker.setCapStyle(Qt::FlatCap);
        stroker.setJoinStyle(Qt::MiterJoin);
        stroker.setMiterLimit(10);
        const QPainterPath ring = stroker.createStroke(circle);

        const QColor color = CompanionBubbleStyle::cursorColor();
        QColor glow = color;
        glow.setAlphaF(kDotGlowOpacity);
        // Below a scale of 0.6 the glow's radius would be negative: no glow then.
        CompanionGlow::paint(p, dot.united(ring), glow, dotGlowRadius(scale));

        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(dot, color);
        QColor ringColor = color;
        ringColor.setAlphaF(kRingOpacity);
        p.fillPath(ring, ringColor);
    });
}

} // namespace

BlueCursorWidget::BlueCursorWidget(BlueCursorView& view, QWidget* parent)
    : QWidget(parent)
    , m_view(view) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    m_paintedFrame = m_view.frameAt(Clock::current().now());
    connect(&m_view, &BlueCursorView::frameDue, this, &BlueCursorWidget::renderFrame);
}

BlueCursorWidget::~BlueCursorWidget() = default;

void BlueCursorWidget::followContentInside(QWidget& host, std::unique_ptr<SpriteWindow> ownWindow) {
    m_followsContent = true;
    if (ownWindow != nullptr) {
        const double ratio = host.devicePixelRatioF();
        m_ownWindow = std::make_unique<SpriteWindowCanvas>(
            std::move(ownWindow), ratio, CompanionSprites::budgetBytes(m_view.screenFrame().size(), ratio));
        resize(1, 1);
        placeFor(m_paintedFrame, {});
        m_ownWindow->setGeometry(QRect(m_origin, size()));
        showInOwnWindow(rect().translated(m_origin));
        return;
    }
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                   Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    host.winId();
    winId();
    windowHandle()->setParent(host.windowHandle());
    resize(1, 1);
    placeFor(m_paintedFrame, {});
    windowHandle()->setPosition(m_origin);
}

QPoint BlueCursorWidget::placeFor(const BlueCursorFrame& frame, const QRect& drawnBefore) {
    const QRect screen(QPoint(0, 0), m_view.screenFrame().size().toSize());
    const QRect needed = paintedRegion(frame).boundingRect() & screen;
    // The window stays put while what is drawn fits inside it, and the companion moves by
    // repainting inside: moving a window costs the X server and the compositor a repaint of
    // all it covered and covers, a repaint inside only the companion's old and new place.
    // Once the drawing reaches the edge the window is placed on it again, with room to spare
    // and more of it ahead of the drawing than behind.
    // With nothing left to draw it stays where it is, and what it showed is cleared there.
    QRect placement = movedInside(QRect(m_origin, size()), screen);
    if (!needed.isEmpty() && !placement.contains(needed)) {
        const QSize room(std::min(roundedUpToStep(needed.width() + 2 * kWindowMargin), screen.width()),
                         std::min(roundedUpToStep(needed.height() + 2 * kWindowMargin), screen.height()));
        placement = QRect(QPoint(), room);
        const QPoint motion = drawnBefore.isEmpty() ? QPoint() : needed.center() - drawnBefore.center();
        placement.moveCenter(needed.center() + leadTowards(motion));
        placement = movedInside(placement, screen);
    }
    const QPoint moved = placement.topLeft() - m_origin;
    const bool resized = placement.size() != size();
    m_origin = placement.topLeft();
    if (resized) {
        resize(placement.size());
    }
    if (m_ownWindow != nullptr) {
        if (moved != QPoint() || resized) {
            m_ownWindow->setGeometry(placement);
        }
    } else if (moved != QPoint()) {
        windowHandle()->setPosition(m_origin);
    }
    return moved;
}

void BlueCursorWidget::renderFrame() {
    BlueCursorFrame frame = m_view.frameAt(Clock::current().now());
    if (frame == m_paintedFrame) {
        return;
    }
    QRegion before = paintedRegion(m_paintedFrame);
    const QSize sizeBefore = size();
    if (m_followsContent) {
        // What the window showed moved with it.
        before.translate(placeFor(frame, before.boundingRect()));
    }
    const QRegion changed = before + paintedRegion(frame);
    m_paintedFrame = std::move(frame);
    if (m_ownWindow != nullptr) {
        // A window that changed size was cleared: all of it is painted again.
        showInOwnWindow(size() != sizeBefore ? rect().translated(m_origin) : changed);
        return;
    }
    // Painted now rather than posted: this runs once per tick already, and a posted update
    // would cost the event loop another wake-up.
    repaint(changed.translated(-m_origin));
}

QRegion BlueCursorWidget::paintedRegion(const BlueCursorFrame& frame) {
    QRegion region;
    if (frame.dotOpacity > 0) {
        region += CompanionSprites::bounds(frame.dotPosition, dotExtent(frame.dotScale));
    }
    if (frame.waveformOpacity > 0) {
        region += BlueCursorWaveformView::paintedBounds(frame.waveformPosition);
    }
    if (frame.spinnerOpacity > 0) {
        region += BlueCursorSpinnerView::paintedBounds(frame.spinnerPosition);
    }
    for (const auto& bubble : frame.bubbles) {
        region += CompanionBubbleStyle::paintedBounds(bubble);
    }
    return region;
}

void BlueCursorWidget::paintFrame(QPainter& painter, const BlueCursorFrame& frame) {
    const double ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    PainterSpriteCanvas canvas(painter, CompanionSprites::budgetBytes(frame.screenSize, ratio));
    paintFrame(canvas, frame);
}

void BlueCursorWidget::paintFrame(SpriteCanvas& canvas, const BlueCursorFrame& frame) {
    for (const auto& bubble : frame.bubbles) {
        CompanionBubbleStyle::paint(canvas, bubble);
    }
    const QColor color = CompanionBubbleStyle::cursorColor();
    paintDot(canvas, frame);
    BlueCursorWaveformView(frame.audioPowerLevel, color)
        .paint(canvas, frame.waveformPosition, frame.waveformOpacity, frame.waveformTime);
    BlueCursorSpinnerView(color).paint(canvas, frame.spinnerPosition, frame.spinnerOpacity,
                                       frame.spinnerAngle);
}

void BlueCursorWidget::showInOwnWindow(const QRegion& region) {
    const QRegion inWindow = region.translated(-m_origin) & rect();
    if (inWindow.isEmpty()) {
        return;
    }
    m_ownWindow->beginFrame(m_origin);
    paintFrame(*m_ownWindow, m_paintedFrame);
    m_ownWindow->endFrame(inWindow);
}

void BlueCursorWidget::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setClipRegion(event->region());
    painter.translate(-m_origin);
    paintFrame(painter, m_paintedFrame);
}

} // namespace mirelo
