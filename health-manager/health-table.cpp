// The health table: every driver's answer about itself, its controllers and their
// children, rebuilt from scratch at each refresh.
#include "health-manager/health-manager.h"
#include "support/memory.h"
#include "support/platform-binding.h"

HealthRecord *HealthTable = nullptr;
UINTN HealthCount = 0;

namespace {

// Set when a record could not be appended during the refresh in progress: the refresh
// then keeps what it has and stops asking.
BOOLEAN TableGrowthFailed = FALSE;

// One record more at the end of *Table, zero-filled; null when the pool refuses (the
// table is then unchanged).
HealthRecord *AppendRecord(HealthRecord **Table) {
  auto *Grown = static_cast<HealthRecord *>(
      PoolReallocate(HealthCount * sizeof(HealthRecord), (HealthCount + 1) * sizeof(HealthRecord), *Table));
  if (Grown == nullptr) {
    TableGrowthFailed = TRUE;
    return nullptr;
  }
  *Table = Grown;
  return &Grown[HealthCount++];
}

VOID DiscardTable() {
  for (UINTN Index = 0; Index < HealthCount; Index++) PoolFree(HealthTable[Index].MessageList);
  PoolFree(HealthTable);
  HealthTable = nullptr;
  HealthCount = 0;
}

}  // namespace

EFI_STATUS QueryHealth(HealthRecord **Table, EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle,
                       EFI_HANDLE ChildHandle) {
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      PlatformBinding.BootServices->HandleProtocol(DriverHandle, &EFI_DRIVER_HEALTH_PROTOCOL_GUID, &Interface);
  if (EFI_ERROR(Status)) return Status;
  auto *Health = static_cast<EFI_DRIVER_HEALTH_PROTOCOL *>(Interface);

  EFI_DRIVER_HEALTH_STATUS HealthStatus = EfiDriverHealthStatusHealthy;
  if (ControllerHandle == nullptr) {
    Status = Health->GetHealthStatus(Health, nullptr, nullptr, &HealthStatus, nullptr, nullptr);
    if (EFI_ERROR(Status) || HealthStatus != EfiDriverHealthStatusHealthy) return Status;
    HealthRecord *Record = AppendRecord(Table);
    if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
    Record->HealthProtocol = Health;
    Record->DriverHandle = DriverHandle;
    Record->HealthStatus = HealthStatus;
    // A driver healthy as a whole: its controllers are not asked.
    return EFI_ABORTED;
  }

  EFI_DRIVER_HEALTH_HII_MESSAGE *MessageList = nullptr;
  EFI_HII_HANDLE FormHiiHandle = nullptr;
  Status = Health->GetHealthStatus(Health, ControllerHandle, ChildHandle, &HealthStatus, &MessageList, &FormHiiHandle);
  if (EFI_ERROR(Status)) return Status;
  HealthRecord *Record = AppendRecord(Table);
  if (Record == nullptr) {
    PoolFree(MessageList);
    return EFI_OUT_OF_RESOURCES;
  }
  Record->HealthProtocol = Health;
  Record->DriverHandle = DriverHandle;
  Record->ControllerHandle = ControllerHandle;
  Record->ChildHandle = ChildHandle;
  Record->MessageList = MessageList;
  Record->FormHiiHandle = FormHiiHandle;
  Record->HealthStatus = HealthStatus;
  return Status;
}

VOID RefreshHealthTable() {
  DiscardTable();
  TableGrowthFailed = FALSE;
  EFI_BOOT_SERVICES *BootServices = PlatformBinding.BootServices;

  UINTN DriverCount = 0;
  EFI_HANDLE *Drivers = nullptr;
  EFI_STATUS Status =
      BootServices->LocateHandleBuffer(ByProtocol, &EFI_DRIVER_HEALTH_PROTOCOL_GUID, nullptr, &DriverCount, &Drivers);
  if (EFI_ERROR(Status) || Drivers == nullptr) return;

  // Every handle of the database, fetched once per refresh at the first driver that
  // needs it; a failed fetch is tried again at the next such driver.
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  HealthRecord *Table = nullptr;
  for (UINTN D = 0; D < DriverCount && !TableGrowthFailed; D++) {
    if (EFI_ERROR(QueryHealth(&Table, Drivers[D], nullptr, nullptr))) continue;
    if (Handles == nullptr) {
      HandleCount = 0;
      if (EFI_ERROR(BootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles))) {
        Handles = nullptr;
        HandleCount = 0;
      }
    }
    for (UINTN C = 0; C < HandleCount && !TableGrowthFailed; C++) {
      if (EFI_ERROR(QueryHealth(&Table, Drivers[D], Handles[C], nullptr))) continue;
      for (UINTN K = 0; K < HandleCount && !TableGrowthFailed; K++) {
        QueryHealth(&Table, Drivers[D], Handles[C], Handles[K]);
      }
    }
  }
  PoolFree(Drivers);
  PoolFree(Handles);
  HealthTable = Table;
}
