#include "Platform/Linux/X11QtPlatform.h"

#include <QByteArray>

namespace mirelo {

void chooseQtX11Platform() {
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Our windows are small and repainted in small pieces: the companion's every frame while
    // it moves (its old and new place, a few kilobytes). With shared memory, Qt waits for the
    // X server (a round trip, and a wake-up of its event thread) before painting over a
    // piece the last flush sent, which the next frame always does; sent over the connection
    // the pieces cost neither, and the X server less.
    qputenv("QT_XCB_NO_MITSHM", "1");
}

} // namespace mirelo
