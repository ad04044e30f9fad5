#include "Panel/MenuBarPanelManager.h"

#include "Companion/CompanionManager.h"
#include "Support/Clock.h"
#include "Support/NotificationCenter.h"

#include <QPainter>
#include <QPixmap>

namespace mirelo {

namespace {

constexpr double kLaunchPanelDelaySeconds = 0.3;

// The companion's lime dot on a transparent square.
QIcon statusItemIcon() {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xC6, 0xF4, 0x32));
    painter.drawEllipse(QRectF(14, 14, 36, 36));
    return QIcon(pixmap);
}

} // namespace

MenuBarPanelManager::MenuBarPanelManager(CompanionManager& companionManager, QObject* parent)
    : QObject(parent)
    , m_companionManager(companionManager)
    , m_statusItem(std::make_unique<QSystemTrayIcon>(statusItemIcon())) {
    m_statusItem->setToolTip(QStringLiteral("Mirelo"));
    connect(m_statusItem.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) {
                    m_isPanelShown ? hidePanel() : showPanel();
                }
            });
    m_statusItem->show();
    NotificationCenter::defaultCenter().addObserver(kDismissPanelNotification, this, [this] { hidePanel(); });
}

MenuBarPanelManager::~MenuBarPanelManager() = default;

void MenuBarPanelManager::showPanelAfterLaunchDelay() {
    Clock::current().runAfter(kLaunchPanelDelaySeconds, this, [this] { showPanel(); });
}

void MenuBarPanelManager::showPanel() {
    if (m_isPanelShown) {
        return;
    }
    m_isPanelShown = true;
    emit panelShownChanged(true);
}

void MenuBarPanelManager::hidePanel() {
    if (!m_isPanelShown) {
        return;
    }
    m_isPanelShown = false;
    emit panelShownChanged(false);
}

} // namespace mirelo
