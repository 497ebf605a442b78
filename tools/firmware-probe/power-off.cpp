// Turning the machine off at the end of the run.
//
// Where the firmware publishes ACPI tables the probe powers off as an operating system
// does: the sleep type of the \_S5 object of the DSDT, with the sleep-enable bit, into
// the FADT's PM1a control block. U-Boot's ResetSystem shutdown on the qemu x86 board
// spins forever without turning the machine off, and it never returns, so the probe
// cannot ask it first and fall back after. Without usable tables (the simulator has
// none) the request goes to ResetSystem.
#include "support/memory.h"
#include "support/platform-binding.h"
#include "tools/firmware-probe/probe.h"
#include "uefi/runtime-services.h"

namespace {

constexpr EFI_GUID ACPI_20_TABLE_GUID = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
constexpr EFI_GUID ACPI_10_TABLE_GUID = {0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

constexpr UINTN TABLE_HEADER_SIZE = 36;
// No table the probe reads is near this; a larger length means broken tables.
constexpr UINT32 LARGEST_TABLE = 1u << 20;
constexpr UINT16 SLEEP_ENABLE = 1u << 13;
constexpr UINT8 AML_PACKAGE_OP = 0x12;
constexpr UINT8 AML_BYTE_PREFIX = 0x0A;
constexpr UINT8 AML_ZERO_OP = 0x00;
constexpr UINT8 AML_ONE_OP = 0x01;

const UINT8 *At(UINT64 Address) { return reinterpret_cast<const UINT8 *>((UINTN)Address); }

// The table at Address when it carries Signature and a sane length; Length receives it.
const UINT8 *Table(UINT64 Address, const CHAR8 *Signature, UINT32 *Length) {
  if (Address == 0) return nullptr;
  const UINT8 *T = At(Address);
  if (MemoryCompare(T, Signature, 4) != 0) return nullptr;
  *Length = LoadLe32(T + 4);
  if (*Length < TABLE_HEADER_SIZE || *Length > LARGEST_TABLE) return nullptr;
  return T;
}

// The FADT through the XSDT (8-byte entries) or the RSDT (4-byte entries) of the RSDP.
const UINT8 *FindFadt(const UINT8 *Rsdp, UINT32 *FadtLength) {
  if (MemoryCompare(Rsdp, "RSD PTR ", 8) != 0) return nullptr;
  UINT32 Length = 0;
  const UINT8 *Root = Rsdp[15] >= 2 ? Table(LoadLe64(Rsdp + 24), "XSDT", &Length) : nullptr;
  UINTN EntrySize = 8;
  if (Root == nullptr) {
    Root = Table(LoadLe32(Rsdp + 16), "RSDT", &Length);
    EntrySize = 4;
  }
  if (Root == nullptr) return nullptr;
  for (UINTN Offset = TABLE_HEADER_SIZE; Offset + EntrySize <= Length; Offset += EntrySize) {
    const UINT64 Entry = EntrySize == 8 ? LoadLe64(Root + Offset) : LoadLe32(Root + Offset);
    const UINT8 *Fadt = Table(Entry, "FACP", FadtLength);
    if (Fadt != nullptr) return Fadt;
  }
  return nullptr;
}

// The first value of the \_S5 package: SLP_TYPa. FALSE when the DSDT has no such object.
BOOLEAN FindSleepType(const UINT8 *Dsdt, UINT32 Length, UINT16 *SleepType) {
  for (UINT32 I = TABLE_HEADER_SIZE; I + 8 <= Length; ++I) {
    if (MemoryCompare(Dsdt + I, "_S5_", 4) != 0 || Dsdt[I + 4] != AML_PACKAGE_OP) continue;
    // The package length takes 1 to 4 bytes (the top two bits of the first give the
    // count of those that follow), then the element count, then the first element.
    UINT32 Element = I + 5 + 1 + (Dsdt[I + 5] >> 6) + 1;
    if (Element + 2 > Length) return FALSE;
    if (Dsdt[Element] == AML_BYTE_PREFIX) {
      *SleepType = Dsdt[Element + 1];
    } else if (Dsdt[Element] == AML_ZERO_OP || Dsdt[Element] == AML_ONE_OP) {
      *SleepType = Dsdt[Element];
    } else {
      return FALSE;
    }
    return TRUE;
  }
  return FALSE;
}

VOID WritePort16(UINT16 Port, UINT16 Value) { __asm__ volatile("outw %0, %1" : : "a"(Value), "Nd"(Port)); }

// Powers off through ACPI; returns when the tables do not allow it.
VOID AcpiPowerOff() {
  const EFI_SYSTEM_TABLE *System = PlatformBinding.SystemTable;
  const UINT8 *Rsdp = nullptr;
  const EFI_GUID *const Guids[] = {&ACPI_20_TABLE_GUID, &ACPI_10_TABLE_GUID};
  for (const EFI_GUID *Guid : Guids) {
    for (UINTN I = 0; I < System->NumberOfTableEntries && Rsdp == nullptr; ++I) {
      if (GuidEquals(&System->ConfigurationTable[I].VendorGuid, Guid)) {
        Rsdp = static_cast<const UINT8 *>(System->ConfigurationTable[I].VendorTable);
      }
    }
  }
  if (Rsdp == nullptr) return;
  UINT32 FadtLength = 0;
  const UINT8 *Fadt = FindFadt(Rsdp, &FadtLength);
  if (Fadt == nullptr || FadtLength < 68) return;
  const UINT32 ControlBlock = LoadLe32(Fadt + 64);  // PM1a_CNT_BLK, an I/O port
  UINT64 DsdtAddress = LoadLe32(Fadt + 40);
  if (FadtLength >= 148 && LoadLe64(Fadt + 140) != 0) DsdtAddress = LoadLe64(Fadt + 140);  // X_DSDT
  UINT32 DsdtLength = 0;
  const UINT8 *Dsdt = Table(DsdtAddress, "DSDT", &DsdtLength);
  UINT16 SleepType = 0;
  if (ControlBlock == 0 || ControlBlock > 0xFFFF || Dsdt == nullptr || !FindSleepType(Dsdt, DsdtLength, &SleepType)) {
    return;
  }
  WritePort16((UINT16)ControlBlock, (UINT16)((SleepType & 7) << 10) | SLEEP_ENABLE);
  // The machine is off at once; if not, the firmware's own request follows.
  for (UINTN Spin = 0; Spin < 1000000; ++Spin) __asm__ volatile("pause");
}

}  // namespace

VOID PowerOff() {
  AcpiPowerOff();
  PlatformBinding.RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  for (;;) {
  }
}
