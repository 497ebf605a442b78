// Internal state and operations of the PCD database driver, shared by its files.
//
// The state is one module-wide record, zero at load time, filled by the entry point and
// kept until boot services end. Token numbers are global (1 .. P, then B + 1 .. B + D);
// every operation here refuses numbers no database holds instead of reading outside the
// tables.
#pragma once

#include "pcd-format/pcd-image.h"
#include "pcd-format/pcd-validation.h"
#include "uefi/base.h"
#include "uefi/pcd.h"
#include "uefi/status.h"

// A link of a circular doubly linked list; a list head is a bare link.
struct PcdListLink {
  PcdListLink *Forward;
  PcdListLink *Backward;
};

// One registered set callback. The link comes first, so a link is its node.
struct CallbackNode {
  PcdListLink Link;
  EFI_PCD_PROTOCOL_CALLBACK Function;
  // Registration order across the driver. A callback walk remembers only the serial of
  // the node it called last, never a node pointer, so a callback may cancel any node
  // (itself included) or register new ones while the walk goes on.
  UINT64 Serial;
};

struct DatabaseLockRecord {
  EFI_TPL SavedTpl;
  BOOLEAN Taken;  // recorded for a reader of a memory dump; nothing tests it
  UINTN Nested;   // acquisitions made while it was taken (never expected)
};

// Where the last GetNextToken call with a GUID left off: the entry it returned.
struct PcdSpaceWalk {
  const UINT8 *Database;  // none until a walk returned something
  EFI_GUID Space;
  UINT16 GuidIndex;
  UINT32 Entry;
  UINT32 Number;
};

struct PcdDriverState {
  PcdDatabaseSet Databases;
  // Blocks the entry point allocated, so a failed start-up can give them back.
  VOID *DxeImageBuffer;     // the raw section, allocated by the volume service
  UINT8 *EmptyPeiDatabase;  // the 80-byte stand-in when there is no hand-off

  UINTN PeiTokenCount;  // P
  UINTN DxeTokenCount;  // D
  UINTN PeiMapCount;    // Pg
  UINTN DxeMapCount;    // Dg
  UINTN TotalTokens;    // P + D
  UINTN DxeTokenBase;   // B: the number before the first DXE token (P, or more without a
                        // hand-off when the DXE image was numbered after PEI tokens)
  UINTN PeiPlainCount;  // P - Pg
  UINTN DxePlainCount;  // D - Dg
  BOOLEAN PeiMapEmpty;
  BOOLEAN DxeMapEmpty;
  BOOLEAN PeiDatabaseEmpty;

  const EFI_GUID **TokenSpaceList;  // room for Pg + Dg pointers into the GUID tables
  UINTN TokenSpaceCount;            // Pg + Dg until built, then the distinct spaces
  BOOLEAN SpaceListDistinct;        // no GUID is in the list twice
  UINTN SpaceWalkPosition;          // the list entry GetNextTokenSpace returned last
  PcdSpaceWalk TokenWalk;
  UINT8 MapPairsChecked;          // 0 not yet, 1 every (space, number) pair once, 2 not
  PcdListLink *SetCallbackTable;  // P + D list heads, head n - 1 for token n
  UINT64 NextCallbackSerial;

  EFI_HANDLE ProtocolHandle;
  EFI_EVENT ReadOnlyEvent;
  VOID *ReadOnlyRegistration;
  UINT64 MappedAreaBase;
  DatabaseLockRecord DatabaseLock;
};

extern PcdDriverState PcdDriver;

// The four protocol tables (protocol-tables.cpp).
extern PCD_NATIVE_PROTOCOL PcdNativeProtocol;
extern EFI_PCD_PROTOCOL PcdPiProtocol;
extern PCD_NATIVE_INFO_PROTOCOL PcdNativeInfoProtocol;
extern EFI_GET_PCD_INFO_PROTOCOL PcdGetInfoProtocol;

// Validation's scratch memory: the pool (validation-scratch.cpp).
extern const PcdValidationScratch PoolValidationScratch;

// ---- Lock (driver-state.cpp) --------------------------------------------------------
// A raise to TPL_NOTIFY and back to the level it raised from. Never taken twice on a path;
// if it is (a platform service that calls back into the driver), the inner release keeps
// TPL_NOTIFY and the outer one still restores the caller's level, and the fault is
// reported (support/fault-report.h).
VOID AcquireDatabaseLock();
VOID ReleaseDatabaseLock();

// ---- Token facts (driver-state.cpp) -----------------------------------------------
// Whether n is a plain token (reachable by number only): 1 .. P - Pg or B + 1 .. B + D - Dg.
BOOLEAN IsPlainToken(UINTN TokenNumber);
// The 0-based place of token n among the P + D tokens (PEI first); FALSE when no database
// holds n.
BOOLEAN TokenSlot(UINTN TokenNumber, UINTN *Slot);
// How many bytes a located token's item (or its value in the pool or the mapped area, or
// its default buffer) holds: the size code, or MaximumSize for a pointer token.
UINTN LocationCapacity(const PcdTokenLocation &Location);

// ---- Variable-backed values (variable-values.cpp) ----------------------------------
// Refreshes the located token's default value buffer from its variable when the variable
// can be read and is long enough, and returns the buffer. ExpectedSize: the width of a
// typed read (never more than the token's capacity), 0 for a pointer read. Lock held.
UINT8 *LoadVariableValue(const PcdTokenLocation &Location, const VariableBinding &Binding, UINTN ExpectedSize);
// Writes DataSize bytes at the binding's ValueOffset of its variable, creating the
// variable from every bound token's default when it does not exist. Lock held.
EFI_STATUS StoreVariableValue(UINT8 *Database, UINT32 Entry, const VariableBinding &Binding, const VOID *Data,
                              UINTN DataSize);
// The size of a variable made from the defaults of every token bound to (guid, name); with
// a buffer (zero-filled by the caller, at least that size) the defaults are laid out in it.
UINTN BuildVariableDefaults(const EFI_GUID *Guid, const UINT8 *Name, UINT8 *Buffer);
// Notification function: hands the variables of read-only tokens to the platform.
VOID EFIAPI ProtectReadOnlyVariables(EFI_EVENT Event, VOID *Context);

// The variable name (UTF-16 in the string pool, any alignment) and vendor GUID of a binding.
const UINT8 *BindingVariableName(UINT8 *Database, const VariableBinding &Binding);
const EFI_GUID *BindingVendorGuid(const UINT8 *Database, const VariableBinding &Binding);
UINT8 *BindingDefaultBuffer(UINT8 *Database, UINT32 Entry, const VariableBinding &Binding);

// ---- Token access (token-access.cpp) -----------------------------------------------
// The global number of (guid, number), PEI database first; 0 when neither holds it.
UINTN MapGuidToken(const EFI_GUID *Guid, UINT32 Number);
// Pointer to the value; null for an invalid number or storage kind.
VOID *ReadToken(UINTN TokenNumber, UINTN ExpectedSize);
EFI_STATUS WriteToken(UINTN TokenNumber, const VOID *Data, UINTN *Size, BOOLEAN IsPointer);
EFI_STATUS WriteGuidToken(UINT32 Number, const EFI_GUID *Guid, const VOID *Data, UINTN *Size, BOOLEAN IsPointer);

// ---- Callbacks (callbacks.cpp) -----------------------------------------------------
// Calls the callbacks of token n in registration order, without the lock. Callbacks
// registered during the walk are not called for this write; callbacks cancelled during
// it and not yet called are not called.
VOID InvokeSetCallbacks(UINTN TokenNumber, const EFI_GUID *Guid, UINTN CallbackToken, const VOID *Data, UINTN Size);

// ---- Protocol entry points --------------------------------------------------------
VOID EFIAPI PcdSetSku(UINTN SkuId);
UINT8 EFIAPI PcdTokenGet8(UINTN TokenNumber);
UINT16 EFIAPI PcdTokenGet16(UINTN TokenNumber);
UINT32 EFIAPI PcdTokenGet32(UINTN TokenNumber);
UINT64 EFIAPI PcdTokenGet64(UINTN TokenNumber);
VOID *EFIAPI PcdTokenGetPtr(UINTN TokenNumber);
UINTN EFIAPI PcdTokenGetSize(UINTN TokenNumber);
UINT8 EFIAPI PcdGet8(const EFI_GUID *Guid, UINTN TokenNumber);
UINT16 EFIAPI PcdGet16(const EFI_GUID *Guid, UINTN TokenNumber);
UINT32 EFIAPI PcdGet32(const EFI_GUID *Guid, UINTN TokenNumber);
UINT64 EFIAPI PcdGet64(const EFI_GUID *Guid, UINTN TokenNumber);
VOID *EFIAPI PcdGetPtr(const EFI_GUID *Guid, UINTN TokenNumber);
UINTN EFIAPI PcdGetSize(const EFI_GUID *Guid, UINTN TokenNumber);
EFI_STATUS EFIAPI PcdTokenSet8(UINTN TokenNumber, UINT8 Value);
EFI_STATUS EFIAPI PcdTokenSet16(UINTN TokenNumber, UINT16 Value);
EFI_STATUS EFIAPI PcdTokenSet32(UINTN TokenNumber, UINT32 Value);
EFI_STATUS EFIAPI PcdTokenSet64(UINTN TokenNumber, UINT64 Value);
EFI_STATUS EFIAPI PcdTokenSetPtr(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
EFI_STATUS EFIAPI PcdSet8(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
EFI_STATUS EFIAPI PcdSet16(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
EFI_STATUS EFIAPI PcdSet32(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
EFI_STATUS EFIAPI PcdSet64(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
EFI_STATUS EFIAPI PcdSetPtr(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
EFI_STATUS EFIAPI PcdCallbackOnSet(const EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
EFI_STATUS EFIAPI PcdCancelCallback(const EFI_GUID *Guid, UINTN TokenNumber,
                                    EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
EFI_STATUS EFIAPI PcdGetNextToken(const EFI_GUID *Guid, UINTN *TokenNumber);
EFI_STATUS EFIAPI PcdGetNextTokenSpace(const EFI_GUID **Guid);
EFI_STATUS EFIAPI PcdTokenGetInfo(UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
EFI_STATUS EFIAPI PcdGetInfo(const EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
UINTN EFIAPI PcdGetSku();

// ---- Start-up (entry.cpp) ----------------------------------------------------------
EFI_STATUS StartPcdDriver(EFI_HANDLE ImageHandle);

// The first GUID extension HOB named guid at or after hob, or null. The walk ends at the
// end-of-list HOB, at a HOB too short to be one, and at EndOfList when it is not null.
const UINT8 *FindGuidHob(const UINT8 *Hob, const UINT8 *EndOfList, const EFI_GUID *Guid);
// The HOB after hob (hob + its length).
const UINT8 *NextHob(const UINT8 *Hob);
// Where the HOB list ends, from its PHIT HOB; null when the list does not start with one.
const UINT8 *HobListEnd(const UINT8 *HobList);

#if !defined(VESK_FIRMWARE)
// Host build only: one test process starts the driver many times, on fresh platforms.
VOID ResetPcdDriverState();
#endif
