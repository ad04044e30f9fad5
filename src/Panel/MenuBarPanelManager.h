#pragma once

// MenuBarPanelManager: the tray icon and the floating panel under it, whose content is
// CompanionPanelView. A click on the icon toggles the panel; it closes on
// "brisolDismissPanel" and on a click into another program (0.3 s later, and while a
// permission is missing only if this program is active then; a click on the panel or on one
// of its menus is not outside). An opening asked for before the core has started (the icon
// is up before it) waits for the start. Each opening fetches the assistant profiles again. Where the
// tray says where its icon is, the panel opens centred 4 points below it (above it when the
// icon is in the lower half of its screen). Where it does not (StatusNotifier hosts), a click
// opens it beside the click point, on the far side from the bar's edge; an opening without a
// click at the top right of the work area of the pointer's screen. It is always kept inside
// the screen (PanelPlacement.h). A click on the icon shows a panel that was minimised.
//
// While a compositing manager runs, the window has transparent room around the content for
// its shadow, which lets clicks through; without one it is the content alone, opaque.
//
// Lives on the main thread. The panel is made at the first opening and kept. The global
// click monitor exists only while the panel is open; its handler and the notification
// observer and the compositing handler never run after the manager is destroyed.

#include "Panel/CompanionPanelView.h"
#include "Platform/GlobalInputMonitor.h"
#include "Platform/ScreenLayout.h"
#include "Support/Task.h"

#include <QObject>
#include <QRectF>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace mirelo {

class CompanionPanelState;
class CompositingMonitor;
class StatusItem;
class WindowInputShape;
class WindowTaskbarExclusion;

struct MenuBarPanelDependencies {
    StatusItem* statusItem = nullptr;
    ScreenLayout* screenLayout = nullptr;
    // A fresh global input source for each opening of the panel.
    std::function<std::unique_ptr<GlobalInputMonitor>()> makeClickOutsideMonitor;
    // Whether one of this program's windows has the keyboard.
    std::function<bool()> isApplicationActive;
    CompanionPanelServices panelServices;
    // Optional: without it a compositing manager counts as running.
    CompositingMonitor* compositingMonitor = nullptr;
    // Optional: without it the whole window takes clicks.
    WindowInputShape* windowInputShape = nullptr;
    // Optional: without it the window manager decides whether the panel has a taskbar button.
    WindowTaskbarExclusion* windowTaskbarExclusion = nullptr;
};

// The floating window that holds the panel's content: frameless, translucent, above other
// windows, out of the task bar, able to take the keyboard. Composited, it leaves room around
// the content for the content's shadow and shows the content's round corners; otherwise
// (where transparent pixels would show black) it is the content alone, square and opaque.
class KeyablePanel : public QWidget {
    Q_OBJECT
public:
    // Room for the shadow (20 points blur, 10 down) around the content.
    static constexpr QMargins kShadowMargins{20, 10, 20, 30};

    explicit KeyablePanel(CompanionPanelView* content);
    CompanionPanelView* content() const { return m_content; }

    bool isComposited() const { return m_composited; }
    void setComposited(bool composited);
    // kShadowMargins while composited, none otherwise.
    QMargins shadowMargins() const;
    // Where the content is drawn, in the window's coordinates: the part that takes clicks.
    QRegion contentRegion() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CompanionPanelView* m_content;
    bool m_composited = true;
};

class MenuBarPanelManager : public QObject {
    Q_OBJECT
public:
    static constexpr double kPanelWidth = 320;
    static constexpr double kPanelHeight = 380;

    MenuBarPanelManager(CompanionPanelState& core, MenuBarPanelDependencies dependencies,
                        QObject* parent = nullptr);
    ~MenuBarPanelManager() override;

    // Opens the panel 0.3 s from now.
    void showPanelAfterLaunchDelay();
    void statusItemClicked();
    void showPanel();
    void hidePanel();

    // Shown and not minimised.
    bool isPanelVisible() const;
    // The content's frame in the program's global space (y upward).
    QRectF panelFrame() const { return m_panelFrame; }
    KeyablePanel* panel() const { return m_panel.get(); }
    bool hasClickOutsideMonitor() const { return m_clickOutsideMonitor != nullptr; }

signals:
    void panelVisibilityChanged(bool visible);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createStatusItem();
    void createPanel();
    double panelContentHeight() const;
    void positionPanelBelowStatusItem();
    void placePanel(double height);
    void setPanelFrame(const QRectF& frame);
    void applyInputShape();
    void adoptWindowFocus();
    void followContentHeight();
    void followCompositing(bool running);
    void installClickOutsideMonitor();
    void removeClickOutsideMonitor();
    void handleClickOutside(const GlobalInputEvent& event);
    bool isClickOnPanel(const GlobalInputEvent& event) const;
    bool isPanelPopup(const QWidget& widget) const;

    CompanionPanelState& m_core;
    MenuBarPanelDependencies m_dependencies;
    std::unique_ptr<KeyablePanel> m_panel;
    std::unique_ptr<GlobalInputMonitor> m_clickOutsideMonitor;
    QRectF m_panelFrame;
    // What the open panel is placed by: the icon's frame, else the click, else the screen
    // chosen at opening.
    std::optional<QRectF> m_anchorIcon;
    std::optional<ScreenDescription> m_anchorScreen;
    // Where the pointer was at the click that opened the panel.
    std::optional<QPointF> m_anchorClick;
    // Times of the latest presses Qt delivered into the panel's menus (see isClickOnPanel).
    std::array<quint64, 8> m_popupPressTimes{};
    std::size_t m_nextPopupPress = 0;
    Task<void> m_profileFetch;
    // Counts the openings of a closed or minimised panel.
    quint64 m_openings = 0;
    // An opening asked for before the core had started, made when it starts.
    bool m_opensWhenStarted = false;
};

} // namespace mirelo
