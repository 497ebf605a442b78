#include "pcd-database/pcd-driver.h"

// The blocks the previous start-up allocated belonged to a platform that is gone; only
// the record is cleared.
VOID ResetPcdDriverState() { PcdDriver = PcdDriverState{}; }
