#include "Panel/MenuBarPanelManager.h"

#include "Companion/CompanionDefaults.h"
#include "Companion/CompanionPanelState.h"
#include "Panel/PanelPalette.h"
#include "Panel/PanelPlacement.h"
#include "Panel/StatusBarIcon.h"
#include "Platform/CompositingMonitor.h"
#include "Platform/GlobalCoordinates.h"
#include "Platform/StatusItem.h"
#include "Platform/WindowInputShape.h"
#include "Platform/WindowTaskbarExclusion.h"
#include "Support/Clock.h"
#include "Support/NotificationCenter.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

namespace mirelo {

namespace {
constexpr double kLaunchPanelDelaySeconds = 0.3;
constexpr double kClickOutsideDelaySeconds = 0.3;
constexpr double kContentCornerRadius = 12;

// Two soft black shadows under the content's rounded rectangle, each drawn as layers that
// fade out over its blur radius.
void drawContentShadow(QPainter& painter, const QRectF& content, double opacity, double radius,
                       double offsetDown) {
    constexpr int kLayers = 10;
    const QRectF shadow = content.translated(0, offsetDown);
    for (int layer = kLayers; layer >= 1; --layer) {
        const double spread = radius * layer / kLayers;
        QPainterPath path;
        path.addRoundedRect(shadow.adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2),
                            kContentCornerRadius + spread / 2, kContentCornerRadius + spread / 2);
        painter.fillPath(path, QColor(0, 0, 0, int(255 * opacity / kLayers * 0.9)));
    }
}
} // namespace

KeyablePanel::KeyablePanel(CompanionPanelView* content)
    : QWidget(nullptr,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint)
    , m_content(content) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Mirelo"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kShadowMargins);
    layout->setSpacing(0);
    // The manager sizes the window from the content's height at the panel's width; the
    // layout's own minimum, taken from narrower guesses of the wrapping labels, would make the
    // window taller than that.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->addWidget(content);
}

void KeyablePanel::setComposited(bool composited) {
    if (composited == m_composited) {
        return;
    }
    m_composited = composited;
    layout()->setContentsMargins(shadowMargins());
    // Now, so that the window's minimum size already allows the new geometry.
    layout()->activate();
    update();
}

QMargins KeyablePanel::shadowMargins() const {
    return m_composited ? kShadowMargins : QMargins();
}

QRegion KeyablePanel::contentRegion() const {
    const QRect content = rect().marginsRemoved(shadowMargins());
    if (!m_composited) {
        return content;
    }
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(content), kContentCornerRadius, kContentCornerRadius);
    return QRegion(rounded.toFillPolygon().toPolygon());
}

void KeyablePanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!m_composited) {
        // Beneath the content's round corners, which would otherwise show black.
        painter.fillRect(rect(), PanelPalette::background());
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF content = QRectF(rect()).marginsRemoved(QMarginsF(kShadowMargins));
    drawContentShadow(painter, content, 0.5, 20, 10);
    drawContentShadow(painter, content, 0.3, 4, 2);
}

MenuBarPanelManager::MenuBarPanelManager(CompanionPanelState& core, MenuBarPanelDependencies dependencies,
                                         QObject* parent)
    : QObject(parent)
    , m_core(core)
    , m_dependencies(std::move(dependencies)) {
    createStatusItem();
    connect(&m_core, &CompanionPanelState::isStartedChanged, this, [this] {
        if (m_core.isStarted() && m_opensWhenStarted) {
            showPanel();
        }
    });
    m_dependencies.panelServices.notificationCenter->addObserver(kDismissPanelNotification, this,
                                                                 [this] { hidePanel(); });
    if (m_dependencies.compositingMonitor != nullptr) {
        connect(m_dependencies.compositingMonitor, &CompositingMonitor::compositingManagerRunningChanged,
                this, &MenuBarPanelManager::followCompositing);
    }
}

MenuBarPanelManager::~MenuBarPanelManager() {
    removeClickOutsideMonitor();
    // The panel's own events while it goes must not reach the filter, which reads the panel.
    qApp->removeEventFilter(this);
    m_panel.reset();
}

void MenuBarPanelManager::createStatusItem() {
    auto& item = *m_dependencies.statusItem;
    item.setIcon(makeStatusBarIcon());
    item.setToolTip(QStringLiteral("Mirelo"));
    QPointer<MenuBarPanelManager> self(this);
    item.setClickHandler([self] {
        if (self) {
            self->statusItemClicked();
        }
    });
    item.show();
}

void MenuBarPanelManager::showPanelAfterLaunchDelay() {
    Clock::current().runAfter(kLaunchPanelDelaySeconds, this, [this] { showPanel(); });
}

void MenuBarPanelManager::statusItemClicked() {
    if (isPanelVisible() || m_opensWhenStarted) {
        hidePanel();
    } else {
        // A host that does not say where the icon is asks for the click while the pointer is
        // on the icon.
        m_anchorClick = m_dependencies.screenLayout->mouseLocation();
        showPanel();
    }
}

bool MenuBarPanelManager::isPanelVisible() const {
    return m_panel && m_panel->isVisible() && !m_panel->isMinimized();
}

void MenuBarPanelManager::showPanel() {
    // The icon is up before the core has started. Until then the core's state would show the
    // wrong stage and the panel's buttons would act on a core that is not running: the opening
    // waits for the start.
    m_opensWhenStarted = !m_core.isStarted();
    if (m_opensWhenStarted) {
        return;
    }
    if (!m_panel) {
        createPanel();
    }
    const bool wasVisible = isPanelVisible();
    positionPanelBelowStatusItem();
    if (m_dependencies.windowTaskbarExclusion != nullptr) {
        m_dependencies.windowTaskbarExclusion->excludeFromTaskbar(quintptr(m_panel->winId()));
    }
    // Minimised by the window manager (with no taskbar button to bring it back), the panel
    // comes back with a click on the icon.
    m_panel->setWindowState(m_panel->windowState() & ~Qt::WindowMinimized);
    m_panel->show();
    m_panel->raise();
    m_panel->activateWindow();
    installClickOutsideMonitor();
    m_profileFetch = m_core.fetchAssistantProfiles();
    if (!wasVisible) {
        ++m_openings;
        emit panelVisibilityChanged(true);
    }
}

void MenuBarPanelManager::hidePanel() {
    m_opensWhenStarted = false;
    m_anchorClick.reset();
    const bool wasVisible = isPanelVisible();
    if (m_panel) {
        m_panel->hide();
    }
    removeClickOutsideMonitor();
    if (wasVisible) {
        emit panelVisibilityChanged(false);
    }
}

void MenuBarPanelManager::createPanel() {
    auto* content = new CompanionPanelView(m_core, m_dependencies.panelServices);
    m_panel = std::make_unique<KeyablePanel>(content);
    m_panel->setComposited(m_dependencies.compositingMonitor == nullptr ||
                           m_dependencies.compositingMonitor->isCompositingManagerRunning());
    connect(content, &CompanionPanelView::contentEvaluated, this, &MenuBarPanelManager::followContentHeight);
    qApp->installEventFilter(this);
}

double MenuBarPanelManager::panelContentHeight() const {
    return m_panel->content() ? m_panel->content()->fittingHeight() : kPanelHeight;
}

void MenuBarPanelManager::positionPanelBelowStatusItem() {
    m_anchorIcon = m_dependencies.statusItem->iconFrame();
    m_anchorScreen.reset();
    if (!m_anchorIcon && !m_anchorClick) {
        // The tray does not say where the icon is: the top right of the work area under the
        // pointer, where tray icons usually sit.
        const auto screens = m_dependencies.screenLayout->screens();
        if (screens.isEmpty()) {
            return;
        }
        const QPointF pointer = m_dependencies.screenLayout->mouseLocation();
        const auto underPointer = std::find_if(screens.begin(), screens.end(), [pointer](const auto& screen) {
            return frameContainsPoint(screen.frame, pointer);
        });
        m_anchorScreen = underPointer != screens.end() ? *underPointer : screens.first();
    }
    placePanel(panelContentHeight());
}

void MenuBarPanelManager::placePanel(double height) {
    const QSizeF size(kPanelWidth, height);
    const QMarginsF margins(m_panel->shadowMargins());
    if (m_anchorIcon) {
        setPanelFrame(
            panelFrameNearStatusItem(*m_anchorIcon, size, m_dependencies.screenLayout->screens(), margins));
    } else if (m_anchorClick) {
        setPanelFrame(
            panelFrameAtClickPoint(*m_anchorClick, size, m_dependencies.screenLayout->screens(), margins));
    } else if (m_anchorScreen) {
        setPanelFrame(panelFrameAtTopRightOfWorkArea(*m_anchorScreen, size, margins));
    }
}

void MenuBarPanelManager::setPanelFrame(const QRectF& frame) {
    m_panelFrame = frame;
    const QRect content = topLeftRectFromGlobal(frame, primaryScreenHeight()).toAlignedRect();
    m_panel->setGeometry(content.marginsAdded(m_panel->shadowMargins()));
    applyInputShape();
}

void MenuBarPanelManager::applyInputShape() {
    if (m_dependencies.windowInputShape == nullptr) {
        return;
    }
    const double ratio = m_panel->devicePixelRatioF();
    m_dependencies.windowInputShape->setInputRegion(
        quintptr(m_panel->winId()), QTransform::fromScale(ratio, ratio).map(m_panel->contentRegion()));
}

void MenuBarPanelManager::followContentHeight() {
    // Content that grows while the panel is open (an error message, a new stage) keeps the
    // panel's edge at the icon where it is.
    if (!isPanelVisible()) {
        return;
    }
    const double height = m_panel->content()->fittingHeight();
    if (height == m_panelFrame.height()) {
        return;
    }
    placePanel(height);
}

void MenuBarPanelManager::followCompositing(bool running) {
    if (!m_panel || running == m_panel->isComposited()) {
        return;
    }
    m_panel->setComposited(running);
    if (isPanelVisible()) {
        // The window gains or loses the room around the content.
        placePanel(m_panelFrame.height());
    }
}

void MenuBarPanelManager::installClickOutsideMonitor() {
    removeClickOutsideMonitor();
    if (!m_dependencies.makeClickOutsideMonitor) {
        return;
    }
    auto monitor = m_dependencies.makeClickOutsideMonitor();
    QPointer<MenuBarPanelManager> self(this);
    const quint64 mask = eventMaskBit(GlobalInputEventType::leftMouseDown) |
                         eventMaskBit(GlobalInputEventType::rightMouseDown);
    if (!monitor || !monitor->open(mask, [self](const GlobalInputEvent& event) {
            if (self) {
                self->handleClickOutside(event);
            }
        })) {
        return;
    }
    if (!monitor->attachToEventLoop()) {
        monitor->close();
        return;
    }
    m_clickOutsideMonitor = std::move(monitor);
}

void MenuBarPanelManager::removeClickOutsideMonitor() {
    if (m_clickOutsideMonitor) {
        m_clickOutsideMonitor->detachFromEventLoop();
        m_clickOutsideMonitor->close();
        m_clickOutsideMonitor.reset();
    }
}

bool MenuBarPanelManager::isPanelPopup(const QWidget& widget) const {
    if (!widget.isWindow() || widget.windowType() != Qt::Popup) {
        return false;
    }
    for (const QWidget* parent = widget.parentWidget(); parent != nullptr; parent = parent->parentWidget()) {
        if (parent == m_panel.get()) {
            return true;
        }
    }
    return false;
}

bool MenuBarPanelManager::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Expose && m_panel &&
        watched == static_cast<QObject*>(m_panel->windowHandle()) && m_panel->windowHandle()->isExposed()) {
        // A window manager that frames the window copies its input shape to the frame only when
        // told of a change while it manages the window, which it does only from the showing.
        applyInputShape();
        adoptWindowFocus();
    }
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        const auto& widget = static_cast<const QWidget&>(*watched);
        const auto& press = static_cast<const QMouseEvent&>(*event);
        if (isPanelPopup(widget) && widget.rect().contains(press.position().toPoint())) {
            m_popupPressTimes[m_nextPopupPress] = press.timestamp();
            m_nextPopupPress = (m_nextPopupPress + 1) % m_popupPressTimes.size();
        }
    }
    return QObject::eventFilter(watched, event);
}

void MenuBarPanelManager::adoptWindowFocus() {
    // Hidden and shown again before Qt gave up the window's focus (it waits a moment for the
    // focus to come back), the window is still Qt's focus window while the widgets dropped it
    // as the active window on the hiding. The window manager's focus then comes back to a
    // window Qt thinks focused already, nothing tells the widgets, and the panel shows without
    // the keyboard: they follow the window here.
    if (QGuiApplication::focusWindow() == m_panel->windowHandle() &&
        QApplication::activeWindow() != m_panel.get()) {
        QApplication::setActiveWindow(m_panel.get());
    }
}

bool MenuBarPanelManager::isClickOnPanel(const GlobalInputEvent& event) const {
    const QPointF pointer = m_dependencies.screenLayout->mouseLocation();
    if (frameContainsPoint(m_panelFrame, pointer)) {
        return true;
    }
    // The global monitor sees the clicks on this program's own windows too. One on a menu of
    // the panel (which may reach below the panel's frame) is found either way round: if Qt
    // has not handled the press yet, the menu is still open under the pointer; if it has (and
    // perhaps closed the menu on the release), it noted the press's time.
    const QPoint topLeftPointer = topLeftPointFromGlobal(pointer, primaryScreenHeight()).toPoint();
    for (const QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && isPanelPopup(*widget) && widget->geometry().contains(topLeftPointer)) {
            return true;
        }
    }
    return event.timestamp != 0 && std::find(m_popupPressTimes.begin(), m_popupPressTimes.end(),
                                             event.timestamp) != m_popupPressTimes.end();
}

void MenuBarPanelManager::handleClickOutside(const GlobalInputEvent& event) {
    if (!m_panel || isClickOnPanel(event)) {
        return;
    }
    // A click before the panel was opened again (the click on the icon that brings back a
    // minimised panel, which the monitor of the earlier opening still sees) does not close it.
    Clock::current().runAfter(kClickOutsideDelaySeconds, this, [this, opening = m_openings] {
        if (!isPanelVisible() || opening != m_openings) {
            return;
        }
        // While a permission is missing the panel stays over the program the user went to
        // (to grant it there), unless this program is active again.
        if (m_core.allPermissionsGranted() ||
            (m_dependencies.isApplicationActive && m_dependencies.isApplicationActive())) {
            hidePanel();
        }
    });
}

} // namespace mirelo
