#include "Panel/MenuBarPanelManager.h"

#include "Companion/CompanionManager.h"
#include "Panel/StatusBarIcon.h"
#include "Platform/GlobalCoordinates.h"
#include "Platform/GlobalInputMonitor.h"
#include "Platform/ScreenLayout.h"
#include "Platform/StatusItem.h"
#include "Support/Clock.h"
#include "Support/NotificationCenter.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace mirelo {

namespace {
constexpr double kLaunchPanelDelaySeconds = 0.3;
constexpr double kClickOutsideDelaySeconds = 0.3;
constexpr double kGapBelowStatusItem = 4;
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
    layout->addWidget(content);
}

void KeyablePanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF content = QRectF(rect()).marginsRemoved(QMarginsF(kShadowMargins));
    drawContentShadow(painter, content, 0.5, 20, 10);
    drawContentShadow(painter, content, 0.3, 4, 2);
}

MenuBarPanelManager::MenuBarPanelManager(CompanionManager& companionManager,
                                         MenuBarPanelDependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_companionManager(companionManager)
    , m_dependencies(std::move(dependencies)) {
    createStatusItem();
    NotificationCenter::defaultCenter().addObserver(kDismissPanelNotification, this, [this] { hidePanel(); });
}

MenuBarPanelManager::~MenuBarPanelManager() {
    removeClickOutsideMonitor();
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
    if (isPanelVisible()) {
        hidePanel();
    } else {
        showPanel();
    }
}

bool MenuBarPanelManager::isPanelVisible() const {
    return m_panel && m_panel->isVisible();
}

void MenuBarPanelManager::showPanel() {
    if (!m_panel) {
        createPanel();
    }
    const bool wasVisible = m_panel->isVisible();
    positionPanelBelowStatusItem();
    m_panel->show();
    m_panel->raise();
    m_panel->activateWindow();
    installClickOutsideMonitor();
    m_profileFetch = m_companionManager.fetchAssistantProfiles();
    if (!wasVisible) {
        emit panelVisibilityChanged(true);
    }
}

void MenuBarPanelManager::hidePanel() {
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
    auto* content = new CompanionPanelView(m_companionManager, m_dependencies.panelServices);
    m_panel = std::make_unique<KeyablePanel>(content);
    connect(content, &CompanionPanelView::contentEvaluated, this, &MenuBarPanelManager::followContentHeight);
}

void MenuBarPanelManager::positionPanelBelowStatusItem() {
    const double height = m_panel->content() ? m_panel->content()->fittingHeight() : kPanelHeight;
    if (const auto icon = m_dependencies.statusItem->iconFrame()) {
        setPanelFrame(QRectF(icon->center().x() - kPanelWidth / 2, icon->top() - height - kGapBelowStatusItem,
                             kPanelWidth, height));
        return;
    }
    // The tray does not say where the icon is: the top right of the work area under the
    // pointer, where tray icons usually sit.
    const auto screens = m_dependencies.screenLayout->screens();
    if (screens.isEmpty()) {
        return;
    }
    const QPointF pointer = m_dependencies.screenLayout->mouseLocation();
    QRectF area = screens.first().visibleFrame;
    for (const auto& screen : screens) {
        if (frameContainsPoint(screen.frame, pointer)) {
            area = screen.visibleFrame;
            break;
        }
    }
    // In the global space y grows upward: the top edge is the rectangle's bottom() value.
    setPanelFrame(QRectF(area.right() - kPanelWidth - kGapBelowStatusItem,
                         area.bottom() - height - kGapBelowStatusItem, kPanelWidth, height));
}

void MenuBarPanelManager::setPanelFrame(const QRectF& frame) {
    m_panelFrame = frame;
    const QRect content = topLeftRectFromGlobal(frame, primaryScreenHeight()).toAlignedRect();
    m_panel->setGeometry(content.marginsAdded(KeyablePanel::kShadowMargins));
}

void MenuBarPanelManager::followContentHeight() {
    // Content that grows while the panel is open (an error message, a new stage) keeps the
    // panel's top edge where it is.
    if (!isPanelVisible()) {
        return;
    }
    const double height = m_panel->content()->fittingHeight();
    if (height == m_panelFrame.height()) {
        return;
    }
    const double top = m_panelFrame.bottom();
    setPanelFrame(QRectF(m_panelFrame.x(), top - height, kPanelWidth, height));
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
    if (!monitor || !monitor->open(mask, [self](const GlobalInputEvent&) {
            if (self) {
                self->handleClickOutside();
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

void MenuBarPanelManager::handleClickOutside() {
    if (!m_panel) {
        return;
    }
    if (frameContainsPoint(m_panelFrame, m_dependencies.screenLayout->mouseLocation())) {
        return;
    }
    Clock::current().runAfter(kClickOutsideDelaySeconds, this, [this] {
        if (!isPanelVisible()) {
            return;
        }
        // While a permission is missing the panel stays over the program the user went to
        // (to grant it there), unless this program is active again.
        if (m_companionManager.allPermissionsGranted() ||
            (m_dependencies.isApplicationActive && m_dependencies.isApplicationActive())) {
            hidePanel();
        }
    });
}

} // namespace mirelo
