// Everything in one include, for code that needs most of the definitions.
#pragma once

#include "base.h"
#include "boot-services.h"
#include "device-path.h"
#include "driver-binding.h"
#include "loaded-image.h"
#include "runtime-services.h"
#include "status.h"
#include "system-table.h"
