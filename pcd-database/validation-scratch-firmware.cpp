/*
 * Takes and returns validation's scratch blocks straight from the pool.
 */
#include "pcd-database/pcd-validation.h"
#include "support/memory.h"

VOID *PcdValidationScratchAllocate(UINTN size) { return PoolAllocate(size); }

VOID PcdValidationScratchFree(VOID *block) { PoolFree(block); }
