#pragma once

// MenuBarPanelManager: the tray icon and the floating panel under it, whose content is
// CompanionPanelView. A click on the icon toggles the panel; it closes on
// "brisolDismissPanel" and on a click into another program (0.3 s later, and while a
// permission is missing only if this program is active then). Each opening fetches the
// assistant profiles again. Where the tray says where its icon is, the panel opens centred
// 4 points below it; elsewhere at the top right of the work area of the pointer's screen.
//
// Lives on the main thread. The panel is made at the first opening and kept. The global
// click monitor exists only while the panel is open; its handler and the notification
// observer never run after the manager is destroyed.

#include "Panel/CompanionPanelView.h"
#include "Support/Task.h"

#include <QObject>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <memory>

namespace mirelo {

class CompanionManager;
class GlobalInputMonitor;
class ScreenLayout;
class StatusItem;

struct MenuBarPanelDependencies {
    StatusItem* statusItem = nullptr;
    ScreenLayout* screenLayout = nullptr;
    // A fresh global input source for each opening of the panel.
    std::function<std::unique_ptr<GlobalInputMonitor>()> makeClickOutsideMonitor;
    // Whether one of this program's windows has the keyboard.
    std::function<bool()> isApplicationActive;
    CompanionPanelServices panelServices;
};

// The floating window that holds the panel's content: frameless, translucent, above other
// windows, out of the task bar, able to take the keyboard. It leaves room around the
// content for the content's shadow.
class KeyablePanel : public QWidget {
    Q_OBJECT
public:
    // Room for the shadow (20 points blur, 10 down) around the content.
    static constexpr QMargins kShadowMargins{20, 10, 20, 30};

    explicit KeyablePanel(CompanionPanelView* content);
    CompanionPanelView* content() const { return m_content; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CompanionPanelView* m_content;
};

class MenuBarPanelManager : public QObject {
    Q_OBJECT
public:
    static constexpr double kPanelWidth = 320;
    static constexpr double kPanelHeight = 380;

    MenuBarPanelManager(CompanionManager& companionManager, MenuBarPanelDependencies dependencies,
                        QObject* parent = nullptr);
    ~MenuBarPanelManager() override;

    // Opens the panel 0.3 s from now.
    void showPanelAfterLaunchDelay();
    void statusItemClicked();
    void showPanel();
    void hidePanel();

    bool isPanelVisible() const;
    // The content's frame in the program's global space (y upward).
    QRectF panelFrame() const { return m_panelFrame; }
    KeyablePanel* panel() const { return m_panel.get(); }
    bool hasClickOutsideMonitor() const { return m_clickOutsideMonitor != nullptr; }

signals:
    void panelVisibilityChanged(bool visible);

private:
    void createStatusItem();
    void createPanel();
    void positionPanelBelowStatusItem();
    void setPanelFrame(const QRectF& frame);
    void followContentHeight();
    void installClickOutsideMonitor();
    void removeClickOutsideMonitor();
    void handleClickOutside();

    CompanionManager& m_companionManager;
    MenuBarPanelDependencies m_dependencies;
    std::unique_ptr<KeyablePanel> m_panel;
    std::unique_ptr<GlobalInputMonitor> m_clickOutsideMonitor;
    QRectF m_panelFrame;
    Task<void> m_profileFetch;
};

} // namespace mirelo
