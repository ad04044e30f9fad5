#pragma once

// What capturing the screens without our own windows needs of the X server: the Composite
// extension from 0.2 on (window pixmaps) and the RENDER extension. Threading: any, with a
// connection the caller does not use elsewhere at the same time.

#include <QString>
#include <optional>

struct xcb_connection_t;

namespace mirelo {

// Why screens cannot be captured over `connection`; nothing when they can.
std::optional<QString> missingCaptureExtension(xcb_connection_t* connection);

} // namespace mirelo
