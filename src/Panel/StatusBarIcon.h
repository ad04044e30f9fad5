#pragma once

// The tray icon: a dot inside a ring. Trays on this desktop do not tint icons to suit their
// bar (no XEmbed tray does, few StatusNotifier hosts do), and bars are light or dark, so the
// glyph is light with a dark outline: it shows on either. Drawn separately at each size a
// tray asks for, so that no size is a blurred copy of another. Threading: main thread.

#include <QIcon>
#include <QImage>

namespace mirelo {

// The icon at `pixelSize` device pixels square.
QImage renderStatusBarIcon(int pixelSize);
// The icon at any size a tray asks for, drawn when first asked for; it lists every size trays
// commonly ask for (16, 22, 24 and 32 points, at scale 1 and 2) as available.
QIcon makeStatusBarIcon();

} // namespace mirelo
