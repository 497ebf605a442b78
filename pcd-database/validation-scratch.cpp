// The driver lends validation pool memory, so the pool's accounting and fault injection
// cover it like every other allocation of the driver.
#include "pcd-database/pcd-driver.h"
#include "support/memory.h"

const PcdValidationScratch PoolValidationScratch = {PoolAllocate, PoolFree};
