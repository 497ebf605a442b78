// The two texts of each listed record: its title (driver name, and controller name for a
// controller or child record) and its detail (status text and the driver's messages).
#include "health-manager/health-manager.h"
#include "support/hii-strings.h"
#include "support/memory.h"
#include "support/print.h"
#include "uefi/driver-binding.h"

namespace {

// Asked in this order: the RFC 4646 protocol, then the ISO 639-2 one.
const EFI_GUID *const NAME_PROTOCOLS[] = {&EFI_COMPONENT_NAME2_PROTOCOL_GUID, &EFI_COMPONENT_NAME_PROTOCOL_GUID};

constexpr UINTN ENTRY_TEXT_BYTES = ENTRY_TEXT_CHARACTERS * sizeof(CHAR16);

// A copy of a name another driver handed out (its own text is never kept or freed), of
// no more than a title can show: the text is another driver's and need not end soon.
CHAR16 *CopyName(const CHAR16 *Name) {
  const UINTN Length = WideStringLengthBounded(Name, ENTRY_TEXT_CHARACTERS - 1);
  auto *Copy = static_cast<CHAR16 *>(PoolAllocateZeroed((Length + 1) * sizeof(CHAR16)));
  if (Copy != nullptr) MemoryCopy(Copy, Name, Length * sizeof(CHAR16));
  return Copy;
}

// The driver's name (Controller false) or the name of the record's controller or child
// (Controller true), through the RFC 4646 protocol, else through the ISO 639-2 one; null
// when neither answers. One loop serves both names.
CHAR16 *NameCopy(const HealthRecord *Record, BOOLEAN Controller) {
  for (const EFI_GUID *Protocol : NAME_PROTOCOLS) {
    CHAR16 *Name = nullptr;
    const EFI_STATUS Status = QueryComponentName(Protocol, Record->DriverHandle, Controller, Record->ControllerHandle,
                                                 Record->ChildHandle, &Name);
    if (!EFI_ERROR(Status) && Name != nullptr) return CopyName(Name);
  }
  return nullptr;
}

}  // namespace

EFI_STRING_ID StatusTextId(EFI_DRIVER_HEALTH_STATUS HealthStatus) {
  // The five texts other than "healthy" follow the statuses' own order.
  constexpr UINT32 OFFSET = STR_REPAIR_REQUIRED - EfiDriverHealthStatusRepairRequired;
  static_assert(STR_CONFIGURATION_REQUIRED == EfiDriverHealthStatusConfigurationRequired + OFFSET &&
                    STR_FAILED == EfiDriverHealthStatusFailed + OFFSET &&
                    STR_RECONNECT_REQUIRED == EfiDriverHealthStatusReconnectRequired + OFFSET &&
                    STR_REBOOT_REQUIRED == EfiDriverHealthStatusRebootRequired + OFFSET,
                "status texts out of the statuses' order");
  const UINT32 Status = (UINT32)HealthStatus;
  if (Status < EfiDriverHealthStatusRepairRequired || Status > EfiDriverHealthStatusRebootRequired) return STR_HEALTHY;
  return (EFI_STRING_ID)(Status + OFFSET);
}

EFI_STRING_ID BuildEntryTitle(const HealthRecord *Record) {
  CHAR16 Buffer[ENTRY_TEXT_CHARACTERS];
  CHAR16 *DriverName = NameCopy(Record, FALSE);
  if (DriverName == nullptr) DriverName = DevicePathText(Record->DriverHandle);

  // One call for both forms: the driver-only title is the last directive of the
  // two-name format, and takes only the first argument.
  const CHAR16 *const TwoNames = u"%s    %s";
  const CHAR16 *Format = TwoNames + 6;
  CHAR16 *ControllerName = nullptr;
  if (Record->ControllerHandle != nullptr) {
    Format = TwoNames;
    ControllerName = NameCopy(Record, TRUE);
    if (ControllerName == nullptr) {
      ControllerName = DevicePathText(Record->ChildHandle != nullptr ? Record->ChildHandle : Record->ControllerHandle);
    }
  }
  FormatWide(Buffer, ENTRY_TEXT_BYTES, Format, DriverName, ControllerName);
  PoolFree(DriverName);
  PoolFree(ControllerName);
  return PutString(HealthHiiHandle, 0, Buffer);
}

EFI_STRING_ID BuildEntryDetail(const HealthRecord *Record) {
  CHAR16 Buffer[ENTRY_TEXT_CHARACTERS];
  CHAR16 *Status = FetchString(HealthHiiHandle, StatusTextId(Record->HealthStatus));
  UINTN Length = FormatWide(Buffer, ENTRY_TEXT_BYTES, u"%s\n", Status);
  PoolFree(Status);

  if (Record->MessageList != nullptr) {
    // The list is another driver's: the walk ends where the text is full, whether or not
    // the list's end came yet (what would follow could not be shown anyway).
    for (const EFI_DRIVER_HEALTH_HII_MESSAGE *Message = Record->MessageList;
         Length < ENTRY_TEXT_CHARACTERS - 1 && Message->HiiHandle != nullptr; Message++) {
      CHAR16 *Text = FetchString(Message->HiiHandle, Message->StringId);
      Length += FormatWide(Buffer + Length, (ENTRY_TEXT_CHARACTERS - Length) * sizeof(CHAR16), u"\n%s", Text);
      PoolFree(Text);
    }
  }
  return PutString(HealthHiiHandle, 0, Buffer);
}
