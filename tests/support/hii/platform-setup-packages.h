// The platform setup driver's own package blocks, checked here as the builders' proof on
// packages whose every byte is fixed.
#pragma once

#include "platform-setup/settings-packages.h"

namespace platform_setup_packages {
using namespace settings_packages;
}  // namespace platform_setup_packages
