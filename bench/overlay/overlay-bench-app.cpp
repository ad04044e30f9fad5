// The overlay as the program runs it, on every screen, with an idle companion: the process
// whose cost the overlay benchmark measures. Prints "ready" once every window is shown.

#include "../OverlayOnlyPlatform.h"
#include "Overlay/OverlayWindow.h"
#include "Platform/Linux/X11QtPlatform.h"
#include "Support/UserDefaults.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

using namespace mirelo;

int main(int argc, char** argv) {
    chooseQtX11Platform();
    QApplication app(argc, argv);
    QTemporaryDir preferences;
    UserDefaults defaults(preferences.filePath(QStringLiteral("defaults.conf")));
    UserDefaults::setStandard(&defaults);

    OverlayOnlyPlatform platform;
    CompanionManager companion(platform.dependencies());
    auto& overlay = *platform.overlay;
    overlay.setHasShownOverlayBefore(true);
    overlay.showOverlay(companion);

    QTimer::singleShot(500, [&overlay] {
        std::printf("ready %lld windows\n", static_cast<long long>(overlay.overlayWindows().size()));
        std::fflush(stdout);
    });
    const int status = QApplication::exec();
    UserDefaults::setStandard(nullptr);
    return status;
}
