#pragma once

// Whether the X11 display can be reached, asked before anything of Qt starts: Qt ends the
// whole program when it cannot open its display. Threading: any.

#include <QByteArray>
#include <QString>
#include <optional>

namespace mirelo {

// One line saying why the display named `displayName` (empty: the one in DISPLAY) cannot
// be reached; nothing when it can.
std::optional<QString> x11DisplayProblem(const QByteArray& displayName = {});

} // namespace mirelo
