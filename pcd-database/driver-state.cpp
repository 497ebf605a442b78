// The driver's module-wide state, its lock and the token facts every operation shares.
#include "pcd-database/pcd-driver.h"

#include "support/platform-binding.h"

// Zero at load time: no constructor runs before the entry point.
PcdDriverState PcdDriver = {};

VOID AcquireDatabaseLock() {
  // Nothing that runs with the lock held takes it again, so one saved level is enough.
  EFI_TPL previous = PlatformBinding.BootServices->RaiseTPL(TPL_NOTIFY);
  PcdDriver.DatabaseLock.SavedTpl = previous;
  PcdDriver.DatabaseLock.Taken = TRUE;
}

VOID ReleaseDatabaseLock() {
  EFI_TPL previous = PcdDriver.DatabaseLock.SavedTpl;
  PcdDriver.DatabaseLock.Taken = FALSE;
  PcdDriver.DatabaseLock.SavedTpl = TPL_APPLICATION;
  PlatformBinding.BootServices->RestoreTPL(previous);
}

BOOLEAN IsPlainToken(UINTN TokenNumber) {
  if (TokenNumber == 0) return FALSE;
  if (TokenNumber <= PcdDriver.PeiPlainCount) return TRUE;
  return TokenNumber > PcdDriver.PeiTokenCount &&
         TokenNumber <= PcdDriver.PeiTokenCount + PcdDriver.DxePlainCount;
}

UINTN TokenValueCapacity(UINTN TokenNumber) {
  PcdTokenLocation location;
  if (!FindTokenEntry(&PcdDriver.Databases, TokenNumber, &location)) return 0;
  UINT32 sizeCode = TokenSizeCode(location.Entry);
  if (sizeCode != 0) return sizeCode;
  UINTN size = 0;
  UINTN maximumSize = 0;
  ReadPointerSize(&PcdDriver.Databases, TokenNumber, &size, &maximumSize);
  return maximumSize;
}
