/*
 * Creates the panel on its first show, places it near the pointer within the visible frame of the
 * pointer's screen, and keeps it there with a repeating timer that motion reports restart. While
 * the panel is shown, a global click monitor and an application-wide event filter hide it on
 * clicks outside and on Escape. Showing takes the keyboard; hiding either gives it back or leaves
 * it where a click put it. Positions are worked out in global coordinates and turned into top-left
 * window positions only when the panel moves.
 */
#include "Overlay/TextInputPanelManager.h"

#include "Overlay/TextInputBubbleView.h"
#include "Overlay/TextInputKeyablePanel.h"
#include "Platform/GlobalCoordinates.h"
#include "Platform/GlobalInputMonitor.h"
#include "Platform/KeyboardFocus.h"
#include "Platform/PointerTracker.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <algorithm>

namespace mirelo {

TextInputPanelManager::TextInputPanelManager(std::function<void(const QString&)> onSubmitText,
                                             ScreenLayout& screenLayout, PointerTracker& pointerTracker,
                                             std::unique_ptr<GlobalInputMonitor> clickMonitor,
                                             KeyboardFocus& keyboardFocus, QObject* parent)
    : QObject(parent)
    , m_onSubmitText(std::move(onSubmitText))
    , m_screenLayout(screenLayout)
    , m_pointerTracker(pointerTracker)
    , m_keyboardFocus(keyboardFocus)
    , m_clickMonitor(std::move(clickMonitor)) {}

TextInputPanelManager::~TextInputPanelManager() {
    // Stops the timer and drops the click monitor and the event filter, so none of them calls into
    // the manager once it is gone.
    stopCursorTracking();
    removeClickOutsideMonitor();
    removeEscapeKeyMonitor();
}

QPointF TextInputPanelManager::panelOriginNearCursor(QPointF pointer, QSizeF panelSize,
                                                     const QList<ScreenDescription>& screens) {
    const double width = panelSize.width();
    const double height = panelSize.height();
    double x = pointer.x() + kCursorOffsetX;
    // In global coordinates, y up, the panel's origin is its bottom-left corner, so it first goes
    // to the right of the pointer and below it.
    double y = pointer.y() - kCursorOffsetY - height;
    if (screens.isEmpty()) {
        // Without screens, the first placement is returned unclamped.
        return {x, y};
    }
    const auto underPointer = std::find_if(screens.cbegin(), screens.cend(), [pointer](const auto& screen) {
        return frameContainsPoint(screen.frame, pointer);
    });
    // The screen under the pointer, or the first one listed when the pointer lies on none.
    const QRectF visible = (underPointer != screens.cend() ? *underPointer : screens.first()).visibleFrame;
    const double minX = visible.x();
    const double maxX = visible.x() + visible.width();
    const double minY = visible.y();
    const double maxY = visible.y() + visible.height();
    if (maxX < x + width) {
        // Flipped to the pointer's left when the right edge would pass the visible area.
        x = pointer.x() - kCursorOffsetX - width;
    }
    if (y < minY) {
        // Flipped above the pointer when it would fall below the visible area.
        y = pointer.y() + kCursorOffsetY;
    }
    // The upper bound first: a panel larger than the area keeps to its left and bottom edges.
    x = std::max(minX, std::min(x, maxX - width));
    y = std::max(minY, std::min(y, maxY - height));
    return {x, y};
}

bool TextInputPanelManager::isPanelShown() const {
    return m_panel != nullptr && m_panel->isVisible();
}

QRectF TextInputPanelManager::panelFrame() const {
    if (m_panel == nullptr) {
        return {};
    }
    // The widget geometry is top-left based; converting it gives a frame that can be compared with
    // pointer locations.
    return globalRectFromTopLeft(QRectF(m_panel->geometry()), primaryScreenHeight());
}

void TextInputPanelManager::showPanel() {
    if (m_panel == nullptr) {
        createPanel();
    }
    if (m_panel == nullptr) {
        return;
    }
    // Placed before it is shown, so it first appears beside the pointer.
    positionPanelNearCursor(m_screenLayout.mouseLocation());
    m_panel->show();
    m_panel->raise();
    // winId also creates the native window if there is none yet.
    m_keyboardFocus.takeKeyboardFocus(m_panel->winId());
    startCursorTracking();
    // Removing first keeps a repeated show from opening the monitor twice; the escape monitor does
    // the same inside its own install.
    removeClickOutsideMonitor();
    installClickOutsideMonitor();
    installEscapeKeyMonitor();
}

void TextInputPanelManager::hidePanel() {
    hide(KeyboardAfterHiding::giveBack);
}

void TextInputPanelManager::hide(KeyboardAfterHiding keyboard) {
    stopCursorTracking();
    removeClickOutsideMonitor();
    removeEscapeKeyMonitor();
    if (m_panel == nullptr) {
        return;
    }
    if (keyboard == KeyboardAfterHiding::giveBack) {
        m_keyboardFocus.returnKeyboardFocus(m_panel->winId());
    } else {
        m_keyboardFocus.forgetPreviousFocus();
    }
    m_panel->hide();
}

void TextInputPanelManager::createPanel() {
    auto panel = std::make_unique<TextInputKeyablePanel>();
    // The dismiss callback checks the guard, so it does nothing once the manager is gone.
    QPointer<TextInputPanelManager> weakSelf(this);
    auto* bubble = new TextInputBubbleView(m_onSubmitText, [weakSelf] {
        if (weakSelf) {
            weakSelf->hidePanel();
        }
    });
    panel->setContentView(bubble);
    m_panel = std::move(panel);
    m_bubbleView = bubble;
    // Sized this once, to the content as it is now (an empty field).
    const QSize fitting = bubble->sizeHint();
    // At least kMinimumPanelWidth wide, however narrow the empty field's hint is.
    m_panel->resize(std::max(static_cast<int>(kMinimumPanelWidth), fitting.width()), fitting.height());
}

void TextInputPanelManager::positionPanelNearCursor(QPointF pointer) {
    const QSizeF size = m_panel->size();
    const QPointF origin = panelOriginNearCursor(pointer, size, m_screenLayout.screens());
    // Converted to a top-left frame and rounded to whole points before moving.
    const QRectF frame = topLeftRectFromGlobal(QRectF(origin, size), primaryScreenHeight());
    const QPoint topLeft(qRound(frame.x()), qRound(frame.y()));
    // Moved only on a real change, so an unchanged tick causes no window move.
    if (m_panel->pos() != topLeft) {
        m_panel->move(topLeft);
    }
}

void TextInputPanelManager::startCursorTracking() {
    stopCursorTracking();
    // The current reading becomes the baseline, so the first tick moves the panel only if the
    // tracker reports a change.
    m_lastTrackedPointer = m_pointerTracker.globalLocation();
    m_pointerMotionConnection = connect(&m_pointerTracker, &PointerTracker::pointerMayHaveMoved, this,
                                        [this] { resumeCursorTracking(); });
    resumeCursorTracking();
}

void TextInputPanelManager::stopCursorTracking() {
    m_cursorTrackingTimer.cancel();
    disconnect(m_pointerMotionConnection);
    m_pointerMotionConnection = {};
}

void TextInputPanelManager::resumeCursorTracking() {
    // Motion reports that arrive while the timer runs do not stack further timers.
    if (!m_cursorTrackingTimer.isActive()) {
        m_cursorTrackingTimer =
            Clock::current().scheduleRepeating(kTrackingInterval, [this] { trackCursor(); });
    }
}

void TextInputPanelManager::trackCursor() {
    if (!isPanelShown()) {
        return;
    }
    // Only the tracker's own changes move the panel: a stale first reading after a warp
    // must not pull it away from where the show put it.
    const QPointF pointer = m_pointerTracker.globalLocation();
    if (pointer != m_lastTrackedPointer) {
        m_lastTrackedPointer = pointer;
        positionPanelNearCursor(pointer);
        return;
    }
    // Where motion is reported, a still pointer lets the timer rest until the next report.
    if (m_pointerTracker.notifiesMotion()) {
        // pointerMayHaveMoved restarts it through resumeCursorTracking; without motion reports,
        // the timer keeps polling.
        m_cursorTrackingTimer.cancel();
    }
}

void TextInputPanelManager::installClickOutsideMonitor() {
    if (m_clickMonitor == nullptr) {
        // Without a monitor, clicks outside never hide the panel.
        return;
    }
    QPointer<TextInputPanelManager> weakSelf(this);
    const quint64 mask = eventMaskBit(GlobalInputEventType::leftMouseDown) |
                         eventMaskBit(GlobalInputEventType::rightMouseDown);
    if (!m_clickMonitor->open(mask, [weakSelf](const GlobalInputEvent&) {
            if (weakSelf) {
                weakSelf->handleClickOutside();
            }
        })) {
        return;
    }
    if (!m_clickMonitor->attachToEventLoop()) {
        m_clickMonitor->close();
        // A monitor that opened but could not join the event loop is closed again and not marked
        // as installed.
        return;
    }
    // Set only after both steps succeed, so removal closes only a monitor that is open.
    m_isClickOutsideMonitorInstalled = true;
}

void TextInputPanelManager::removeClickOutsideMonitor() {
    if (!m_isClickOutsideMonitorInstalled) {
        return;
    }
    m_clickMonitor->close();
    m_isClickOutsideMonitorInstalled = false;
}

void TextInputPanelManager::installEscapeKeyMonitor() {
    removeEscapeKeyMonitor();
    QCoreApplication::instance()->installEventFilter(this);
    m_isEscapeKeyMonitorInstalled = true;
}

void TextInputPanelManager::removeEscapeKeyMonitor() {
    if (!m_isEscapeKeyMonitorInstalled) {
        return;
    }
    QCoreApplication::instance()->removeEventFilter(this);
    m_isEscapeKeyMonitorInstalled = false;
}

bool TextInputPanelManager::eventFilter(QObject* watched, QEvent* event) {
    // While the filter is installed, every Escape key press the program receives is taken here,
    // whichever object it was sent to.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        // Consumed here, so neither the field nor anything else sees it; the panel hides
        // just after.
        Clock::current().runAfter(0, this, [this] { hidePanel(); });
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void TextInputPanelManager::handleClickOutside() {
    // The pointer where it is now, not where the event says.
    if (!isPanelShown() || frameContainsPoint(panelFrame(), m_screenLayout.mouseLocation())) {
        return;
    }
    // The click puts the keyboard where it went; giving it back first would undo that.
    Clock::current().runAfter(0, this, [this] { hide(KeyboardAfterHiding::leave); });
}

} // namespace mirelo
