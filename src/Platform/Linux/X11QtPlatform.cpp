#include "Platform/Linux/X11QtPlatform.h"

#include <QByteArray>

namespace mirelo {

void chooseQtX11Platform() {
    qputenv("QT_QPA_PLATFORM", "xcb");
    // This pays only where Qt paints the companion, which draws in a sprite window of its own
    // wherever the X server allows one: otherwise Qt paints it every frame while it moves, a
    // few kilobytes each time, and with shared memory waits for the X server (a round trip,
    // and a wake-up of its event thread) before painting over a piece the last flush sent,
    // which the next frame always does. Measured in bench/overlay: 410 wake-ups a second
    // with shared memory against 243 without; in a sprite window no difference.
    qputenv("QT_XCB_NO_MITSHM", "1");
}

} // namespace mirelo
