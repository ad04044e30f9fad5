#pragma once

// libcurl, opened at the first request rather than at start (see CurlEntryPoints.cpp).

#include "Support/DeferredLibrary.h"

namespace mirelo {

DeferredLibrary& curlLibrary();

} // namespace mirelo
