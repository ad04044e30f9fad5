// The program's tray icon alone, for the screenshot tests: shows the status item with the
// program's icon in the tray of $DISPLAY and prints "shown X Y W H" (the icon's place on the
// root window) once the tray has embedded and exposed it, then stays until killed.

#include "Panel/StatusBarIcon.h"
#include "Platform/GlobalCoordinates.h"
#include "Platform/Linux/QtStatusItem.h"

#include <QApplication>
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
} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    mirelo::QtStatusItem item;
    item.setIcon(mirelo::makeStatusBarIcon());
    item.show();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        const auto frame = item.iconFrame();
        if (!frame || !isTrayIconExposed()) {
            return;
        }
        poll.stop();
        const QRect place = mirelo::topLeftRectFromGlobal(*frame, mirelo::primaryScreenHeight()).toRect();
        std::printf("shown %d %d %d %d\n", place.x(), place.y(), place.width(), place.height());
        std::fflush(stdout);
    });
    poll.start(50);
    return app.exec();
}
