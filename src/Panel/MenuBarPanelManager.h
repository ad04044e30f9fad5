#pragma once

// The tray icon (status item) and the panel under it. Observes "brisolDismissPanel" and
// closes the panel when it is posted. Lives on the main thread.

#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

namespace mirelo {

class CompanionManager;

class MenuBarPanelManager : public QObject {
    Q_OBJECT
public:
    explicit MenuBarPanelManager(CompanionManager& companionManager, QObject* parent = nullptr);
    ~MenuBarPanelManager() override;

    // Opens the panel 0.3 s from now.
    void showPanelAfterLaunchDelay();
    void showPanel();
    void hidePanel();
    bool isPanelShown() const { return m_isPanelShown; }
    QSystemTrayIcon& statusItem() { return *m_statusItem; }

signals:
    void panelShownChanged(bool shown);

private:
    CompanionManager& m_companionManager;
    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    bool m_isPanelShown = false;
};

} // namespace mirelo
