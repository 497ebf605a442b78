// Set callbacks: one list per global token number, each function at most once, in
// registration order.
#include "pcd-database/pcd-driver.h"
#include "support/memory.h"

namespace {

PcdListLink *ListOf(UINTN TokenNumber) {
  UINTN slot = 0;
  if (PcdDriver.SetCallbackTable == nullptr || !TokenSlot(TokenNumber, &slot)) return nullptr;
  return &PcdDriver.SetCallbackTable[slot];
}

CallbackNode *FindNode(PcdListLink *Head, EFI_PCD_PROTOCOL_CALLBACK Function) {
  for (PcdListLink *link = Head->Forward; link != Head; link = link->Forward) {
    auto *node = reinterpret_cast<CallbackNode *>(link);
    if (node->Function == Function) return node;
  }
  return nullptr;
}

// The token a registration names: a number within the space when a GUID is given, else a
// global number.
UINTN RegistrationToken(const EFI_GUID *Guid, UINTN Number) {
  return Guid != nullptr ? MapGuidToken(Guid, (UINT32)Number) : Number;
}

}  // namespace

VOID InvokeSetCallbacks(UINTN TokenNumber, const EFI_GUID *Guid, UINTN CallbackToken, const VOID *Data, UINTN Size) {
  PcdListLink *head = ListOf(TokenNumber);
  if (head == nullptr) return;
  // No node pointer is held across a call: each step looks for the first node registered
  // after the one called last, among those registered before the walk began.
  UINT64 limit = PcdDriver.NextCallbackSerial;
  UINT64 lastCalled = 0;
  for (;;) {
    EFI_PCD_PROTOCOL_CALLBACK function = nullptr;
    for (PcdListLink *link = head->Forward; link != head; link = link->Forward) {
      auto *node = reinterpret_cast<CallbackNode *>(link);
      if (node->Serial > lastCalled && node->Serial < limit) {
        function = node->Function;
        lastCalled = node->Serial;
        break;
      }
    }
    if (function == nullptr) return;
    function(Guid, CallbackToken, const_cast<VOID *>(Data), Size);
  }
}

namespace {

// Registers (Add TRUE) or cancels one set callback of the token a registration names,
// under the lock. Registering a function already there changes nothing; cancelling one
// that is not there is refused.
EFI_STATUS ChangeCallback(const EFI_GUID *Guid, UINTN Number, EFI_PCD_PROTOCOL_CALLBACK Function, BOOLEAN Add) {
  if (Function == nullptr) return EFI_INVALID_PARAMETER;
  AcquireDatabaseLock();
  EFI_STATUS status = EFI_NOT_FOUND;
  PcdListLink *head = ListOf(RegistrationToken(Guid, Number));
  if (head != nullptr) {
    CallbackNode *node = FindNode(head, Function);
    status = Add || node != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    if (!Add && node != nullptr) {
      node->Link.Backward->Forward = node->Link.Forward;
      node->Link.Forward->Backward = node->Link.Backward;
      PoolFree(node);
    } else if (Add && node == nullptr) {
      node = static_cast<CallbackNode *>(PoolAllocate(sizeof(CallbackNode)));
      if (node == nullptr) {
        status = EFI_OUT_OF_RESOURCES;
      } else {
        node->Function = Function;
        // Serials start at 1 (set at start-up): a walk's "called last" starts at 0.
        node->Serial = PcdDriver.NextCallbackSerial++;
        node->Link.Forward = head;
        node->Link.Backward = head->Backward;
        head->Backward->Forward = &node->Link;
        head->Backward = &node->Link;
      }
    }
  }
  ReleaseDatabaseLock();
  return status;
}

}  // namespace

EFI_STATUS EFIAPI PcdCallbackOnSet(const EFI_GUID *Guid, UINTN TokenNumber,
                                   EFI_PCD_PROTOCOL_CALLBACK CallBackFunction) {
  return ChangeCallback(Guid, TokenNumber, CallBackFunction, TRUE);
}

EFI_STATUS EFIAPI PcdCancelCallback(const EFI_GUID *Guid, UINTN TokenNumber,
                                    EFI_PCD_PROTOCOL_CALLBACK CallBackFunction) {
  return ChangeCallback(Guid, TokenNumber, CallBackFunction, FALSE);
}
