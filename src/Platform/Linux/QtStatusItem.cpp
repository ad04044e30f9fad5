#include "Platform/Linux/QtStatusItem.h"

#include "Platform/GlobalCoordinates.h"

namespace mirelo {

QtStatusItem::QtStatusItem() {
    QObject::connect(&m_trayIcon, &QSystemTrayIcon::activated, &m_trayIcon,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger && m_clickHandler) {
                             m_clickHandler();
                         }
                     });
}

bool QtStatusItem::isAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtStatusItem::setIcon(const QIcon& icon) {
    m_trayIcon.setIcon(icon);
}

void QtStatusItem::setToolTip(const QString& text) {
    m_trayIcon.setToolTip(text);
}

void QtStatusItem::setClickHandler(std::function<void()> handler) {
    m_clickHandler = std::move(handler);
}

void QtStatusItem::show() {
    m_trayIcon.show();
}

std::optional<QRectF> QtStatusItem::iconFrame() const {
    const QRect geometry = m_trayIcon.geometry();
    if (geometry.isEmpty()) {
        return std::nullopt;
    }
    return globalRectFromTopLeft(QRectF(geometry), primaryScreenHeight());
}

} // namespace mirelo
