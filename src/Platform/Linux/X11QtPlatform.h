#pragma once

// How Qt is to reach the X server, chosen before the QApplication is made: its xcb platform,
// and window contents sent over the X connection rather than through shared memory.
// Threading: main thread, before Qt starts.

namespace mirelo {

void chooseQtX11Platform();

} // namespace mirelo
