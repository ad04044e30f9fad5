#pragma once

// StatusItem on a freedesktop system tray, through QSystemTrayIcon. Trays that embed the
// icon (XEmbed) report its geometry; others do not. Lives on the main thread.

#include "Platform/StatusItem.h"

#include <QSystemTrayIcon>

namespace mirelo {

class QtStatusItem final : public StatusItem {
public:
    QtStatusItem();

    bool isAvailable() const override;
    void setIcon(const QIcon& icon) override;
    void setToolTip(const QString& text) override;
    void setClickHandler(std::function<void()> handler) override;
    void show() override;
    std::optional<QRectF> iconFrame() const override;

private:
    QSystemTrayIcon m_trayIcon;
    std::function<void()> m_clickHandler;
};

} // namespace mirelo
