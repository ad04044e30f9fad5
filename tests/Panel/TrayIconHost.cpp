// The program's tray icon alone, for the tests on desktops of their own: shows the status item
// with the program's icon in the tray of $DISPLAY and prints "shown X Y W H SCREEN" (the
// icon's place in Qt's top-left logical space and the name of the screen Qt has there, "-"
// for none) once the tray has embedded and exposed it, then stays until killed.
// With --panel the icon opens the tray panel over a fake core, as the program does; at each
// opening it prints "panel X Y W H WINDOW" (the content's place in the same space and the
// panel's X window) and at each closing "hidden". Trays that do not say where the icon is (StatusNotifier hosts) print
// "shown - - - - -".

#include "Panel/MenuBarPanelManager.h"
#include "Panel/StatusBarIcon.h"
#include "PanelTestSupport.h"
#include "Platform/GlobalCoordinates.h"
#include "Platform/Linux/QtStatusItem.h"
#include "Platform/Linux/X11CompositingMonitor.h"
#include "Platform/Linux/X11ScreenLayout.h"
#include "Platform/Linux/X11WindowTaskbarExclusion.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cstdio>

namespace {
bool isTrayIconExposed() {
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("QSystemTrayIconSys")) {
            return widget->windowHandle() != nullptr && widget->windowHandle()->isExposed();
        }
    }
    return false;
}

void print(const QByteArray& line) {
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

QByteArray place(const QRect& rect) {
    return QByteArray::number(rect.x()) + ' ' + QByteArray::number(rect.y()) + ' ' +
           QByteArray::number(rect.width()) + ' ' + QByteArray::number(rect.height());
}
} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    const bool withPanel = app.arguments().contains(QStringLiteral("--panel"));
    mirelo::QtStatusItem item;
    mirelo::X11ScreenLayout screens;
    mirelo::X11WindowTaskbarExclusion taskbar;
    mirelo::X11CompositingMonitor compositing;
    std::unique_ptr<mirelo::testing::FakeCorePanelHarness> core;
    std::unique_ptr<mirelo::MenuBarPanelManager> panels;
    if (withPanel) {
        core = std::make_unique<mirelo::testing::FakeCorePanelHarness>(mirelo::testing::PanelState(true, true, true));
        mirelo::MenuBarPanelDependencies dependencies;
        dependencies.statusItem = &item;
        dependencies.screenLayout = &screens;
        dependencies.panelServices = core->services();
        dependencies.windowTaskbarExclusion = &taskbar;
        dependencies.compositingMonitor = &compositing;
        panels = std::make_unique<mirelo::MenuBarPanelManager>(core->core, dependencies);
        QObject::connect(panels.get(), &mirelo::MenuBarPanelManager::panelVisibilityChanged, &app,
                         [&panels](bool visible) {
                             const QRect content =
                                 mirelo::topLeftRectFromGlobal(panels->panelFrame(), mirelo::primaryScreenHeight())
                                     .toRect();
                             print(visible ? "panel " + place(content) + ' ' +
                                                 QByteArray::number(quintptr(panels->panel()->winId()))
                                           : QByteArray("hidden"));
                         });
    } else {
        item.setIcon(mirelo::makeStatusBarIcon());
        item.show();
    }
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (!item.isAvailable()) {
            return;
        }
        const auto frame = item.iconFrame();
        if (!frame && QDBusConnection::sessionBus().interface()->isServiceRegistered(
                          QStringLiteral("org.kde.StatusNotifierWatcher"))) {
            // A StatusNotifier host: the item is registered once the tray is there.
            poll.stop();
            print("shown - - - - -");
            return;
        }
        if (!frame || !isTrayIconExposed()) {
            return;
        }
        poll.stop();
        const QRect icon = mirelo::topLeftRectFromGlobal(*frame, mirelo::primaryScreenHeight()).toRect();
        const QScreen* screen = QGuiApplication::screenAt(icon.center());
        print("shown " + place(icon) + ' ' + (screen != nullptr ? screen->name().toUtf8() : QByteArray("-")));
    });
    poll.start(50);
    return app.exec();
}
