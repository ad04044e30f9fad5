#pragma once

// StatusItem on a freedesktop system tray, through QSystemTrayIcon. Trays that embed the
// icon (XEmbed) report its geometry; StatusNotifier hosts do not.
//
// Qt chooses the tray's protocol once per process, when the first tray icon is made: the
// StatusNotifier protocol if a host is registered on the session bus then, else XEmbed. So the
// icon is made only once a tray is there. Where none is at construction, that is logged with
// how to reach the panel meanwhile, and the icon is made when a StatusNotifier host registers
// on the session bus or an XEmbed tray takes its selection, whichever comes first.
// Lives on the main thread; nothing of it runs after its destruction.

#include "Platform/StatusItem.h"

#include <QIcon>
#include <QString>
#include <memory>

class QSystemTrayIcon;

namespace mirelo {

class TrayArrivalWatch;

class QtStatusItem final : public StatusItem {
public:
    QtStatusItem();
    ~QtStatusItem() override;

    bool isAvailable() const override;
    void setIcon(const QIcon& icon) override;
    void setToolTip(const QString& text) override;
    void setClickHandler(std::function<void()> handler) override;
    void show() override;
    std::optional<QRectF> iconFrame() const override;

private:
    void makeTrayIcon();

    std::unique_ptr<QSystemTrayIcon> m_trayIcon;
    // Present while no tray has come yet.
    std::unique_ptr<TrayArrivalWatch> m_trayWatch;
    std::function<void()> m_clickHandler;
    QIcon m_icon;
    QString m_toolTip;
    bool m_shown = false;
};

} // namespace mirelo
