/*
 * Returns the global PlatformBinding to a freshly value-initialised record.
 */
#include "support/platform-binding.h"

VOID ResetPlatformBinding() { PlatformBinding = PlatformBindingRecord{}; }
