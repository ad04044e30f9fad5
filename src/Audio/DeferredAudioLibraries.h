#pragma once

// libmpg123 and libspeexdsp, opened on first use (an MP3 decoded, a converter made) rather
// than at start, through entry points of our own (AudioEntryPoints.cpp). Callers ask
// problem() before the first call and fail with the library's name when it cannot be had.

#include "Support/DeferredLibrary.h"

namespace mirelo {

DeferredLibrary& mpg123Library();
DeferredLibrary& speexDspLibrary();

} // namespace mirelo
