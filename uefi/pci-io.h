// The PCI I/O protocol: what a PCI bus driver puts on each PCI controller, and what a
// PCI device driver (a network card's, say) opens in its binding's Supported. The
// platform models no PCI bus; the GUID is here so that the platform can name it.
#pragma once

#include "base.h"

inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};
