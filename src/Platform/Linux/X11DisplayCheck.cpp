#include "Platform/Linux/X11DisplayCheck.h"

#include <xcb/xcb.h>

namespace mirelo {

std::optional<QString> x11DisplayProblem(const QByteArray& displayName) {
    const QByteArray name = displayName.isEmpty() ? qgetenv("DISPLAY") : displayName;
    if (name.isEmpty()) {
        return QStringLiteral("Mirelo needs an X11 desktop session: DISPLAY is not set.");
    }
    xcb_connection_t* connection = xcb_connect(name.constData(), nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error != 0) {
        return QStringLiteral("Mirelo needs an X11 desktop session: cannot reach the X11 display \"%1\".")
            .arg(QString::fromLocal8Bit(name));
    }
    return std::nullopt;
}

} // namespace mirelo
