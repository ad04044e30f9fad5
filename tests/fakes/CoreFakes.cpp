// The fakes are header-only; this file gives the library its moc output.
#include "CoreFakes.h"
