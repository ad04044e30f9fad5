#pragma once

// The PlatformError an exception_ptr holds, if it holds one (the program's own helper).

#include "Support/PlatformError.h"

namespace mirelo::testing {

using mirelo::platformErrorOf;

} // namespace mirelo::testing
