#pragma once

// The tray icon: a dot inside a ring, black on transparent, marked as a mask so that the
// desktop may tint it. Drawn separately at each size a tray asks for, so that no size is a
// blurred copy of another. Threading: main thread.

#include <QIcon>
#include <QImage>

namespace mirelo {

// The icon at `pixelSize` device pixels square.
QImage renderStatusBarIcon(int pixelSize);
// Every size trays commonly ask for (16, 22, 24 and 32 points, at scale 1 and 2).
QIcon makeStatusBarIcon();

} // namespace mirelo
