// The driver's module-wide state, its lock and the token facts every operation shares.
#include "pcd-database/pcd-driver.h"

#include "support/fault-report.h"
#include "support/memory.h"
#include "support/platform-binding.h"

// Zero at load time: no constructor runs before the entry point.
PcdDriverState PcdDriver = {};

VOID AcquireDatabaseLock() {
  EFI_TPL previous = PlatformBinding.BootServices->RaiseTPL(TPL_NOTIFY);
  if (PcdDriver.DatabaseLock.Taken) {
    // The outer holder's level is the one to restore in the end; this one raised from
    // TPL_NOTIFY and goes back there.
    ++PcdDriver.DatabaseLock.Nested;
    ReportFault("pcd-database-driver", "database lock taken twice");
    return;
  }
  PcdDriver.DatabaseLock.SavedTpl = previous;
  PcdDriver.DatabaseLock.Taken = TRUE;
}

VOID ReleaseDatabaseLock() {
  if (PcdDriver.DatabaseLock.Nested != 0) {
    --PcdDriver.DatabaseLock.Nested;
    PlatformBinding.BootServices->RestoreTPL(TPL_NOTIFY);
    return;
  }
  EFI_TPL previous = PcdDriver.DatabaseLock.SavedTpl;
  PcdDriver.DatabaseLock.Taken = FALSE;
  PcdDriver.DatabaseLock.SavedTpl = TPL_APPLICATION;
  PlatformBinding.BootServices->RestoreTPL(previous);
}

BOOLEAN IsPlainToken(UINTN TokenNumber) {
  if (TokenNumber == 0) return FALSE;
  if (TokenNumber <= PcdDriver.PeiPlainCount) return TRUE;
  return TokenNumber > PcdDriver.DxeTokenBase && TokenNumber <= PcdDriver.DxeTokenBase + PcdDriver.DxePlainCount;
}

BOOLEAN TokenSlot(UINTN TokenNumber, UINTN *Slot) {
  PcdTokenLocation location;
  if (!FindTokenEntry(&PcdDriver.Databases, TokenNumber, &location)) return FALSE;
  *Slot = TokenNumber <= PcdDriver.PeiTokenCount ? TokenNumber - 1
                                                 : TokenNumber - 1 - (PcdDriver.DxeTokenBase - PcdDriver.PeiTokenCount);
  return TRUE;
}

UINTN LocationCapacity(const PcdTokenLocation &Location) {
  UINT32 sizeCode = TokenSizeCode(Location.Entry);
  if (sizeCode != 0) return sizeCode;
  return LoadLe16(PointerSizeEntryAt(Location.Database, Location.EntryIndex));
}
