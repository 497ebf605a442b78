// The values that outlive a boot: the PCD's setup variable "VeskSetup", which holds the
// variable-backed tokens, and the platform-setup driver's "PlatformConfig", which holds
// the resolution it hands to the PCD at start-up. On U-Boot both live in its variable
// store, which it keeps in a file on the system partition (ubootefi.var).
//
// Every boot reports what it found before anything is written, then writes; the second
// of two boots over the same disk thus shows what the first one left.
#include "support/memory.h"
#include "support/platform-binding.h"
#include "tools/firmware-probe/probe.h"
#include "uefi/pcd.h"
#include "uefi/runtime-services.h"

namespace {

constexpr EFI_GUID SETUP_VARIABLE_GUID = {0xE4B7D6C5, 0x3A29, 0x4F18, {0xB0, 0xE7, 0x9C, 0x8D, 0x7E, 0x6F, 0x5A, 0x41}};
constexpr EFI_GUID SETTINGS_FORMSET_GUID = {
    0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};
constexpr UINT32 NON_VOLATILE_BOOT_RUNTIME = 7;
// What the probe stores: not the tokens' defaults (800 by 600), so that the hand-over shows.
constexpr UINT32 STORED_WIDTH = 1024;
constexpr UINT32 STORED_HEIGHT = 768;

}  // namespace

VOID ReportVariable(const CHAR8 *What, const CHAR16 *Name, const EFI_GUID *Vendor) {
  UINT8 Data[64];
  UINTN Size = sizeof Data;
  UINT32 Attributes = 0;
  EFI_STATUS Status = PlatformBinding.RuntimeServices->GetVariable(Name, Vendor, &Attributes, &Size, Data);
  LineBuilder Line;
  LineStart(&Line);
  LineAdd(&Line, "%avariable %s: %r", What, Name, Status);
  if (!EFI_ERROR(Status)) {
    LineAdd(&Line, ", attributes 0x%X, %d bytes ", (UINTN)Attributes, Size);
    for (UINTN I = 0; I < Size; ++I) LineAdd(&Line, "%02X", (UINTN)Data[I]);
  }
  LineEnd(&Line);
}

VOID ReportSetupVariable(const CHAR8 *What) { ReportVariable(What, u"VeskSetup", &SETUP_VARIABLE_GUID); }

VOID ReportStoredValues() {
  ReportSetupVariable("stored at start: ");
  ReportVariable("stored at start: ", u"PlatformConfig", &SETTINGS_FORMSET_GUID);
  VOID *Interface = nullptr;
  if (EFI_ERROR(PlatformBinding.BootServices->LocateProtocol(&PCD_NATIVE_PROTOCOL_GUID, nullptr, &Interface))) {
    Say("stored at start: no PCD protocol");
    return;
  }
  auto *Native = static_cast<PCD_NATIVE_PROTOCOL *>(Interface);
  // The setup variable's tokens, read through the PCD driver from the store.
  Say("stored at start: pcd token 29 reads %d, token 31 reads %d", (UINTN)Native->TokenGet16(29),
      (UINTN)Native->TokenGet32(31));
  LineBuilder Line;
  LineStart(&Line);
  LineAdd(&Line, "stored at start: pcd token 56 reads ");
  const auto *Codes = static_cast<const UINT8 *>(Native->TokenGetPtr(56));
  if (Codes == nullptr) {
    LineAdd(&Line, "(nothing)");
  } else {
    AddPcdBytes(&Line, Codes, Native->TokenGetSize(56));
  }
  LineEnd(&Line);
  // What the platform-setup driver handed over from PlatformConfig when it started.
  Say("stored at start: pcd tokens 37 38 43 44 53 read %d %d %d %d %d", (UINTN)Native->TokenGet32(37),
      (UINTN)Native->TokenGet32(38), (UINTN)Native->TokenGet32(43), (UINTN)Native->TokenGet32(44),
      (UINTN)Native->TokenGet8(53));
}

VOID StoreResolution() {
  // The record the platform-setup driver's form commits: width and height, 32 bits each.
  UINT8 Record[8];
  StoreLe32(Record, STORED_WIDTH);
  StoreLe32(Record + 4, STORED_HEIGHT);
  EFI_STATUS Status = PlatformBinding.RuntimeServices->SetVariable(u"PlatformConfig", &SETTINGS_FORMSET_GUID,
                                                                   NON_VOLATILE_BOOT_RUNTIME, sizeof Record, Record);
  Say("store PlatformConfig %dx%d for the next boot: %r", (UINTN)STORED_WIDTH, (UINTN)STORED_HEIGHT, Status);
  ReportVariable("", u"PlatformConfig", &SETTINGS_FORMSET_GUID);
}
