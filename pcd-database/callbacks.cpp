// Set callbacks: one list per global token number, each function at most once, in
// registration order.
#include "pcd-database/pcd-driver.h"
#include "support/memory.h"

namespace {

PcdListLink *ListOf(UINTN tokenNumber) {
  UINTN slot = 0;
  if (PcdDriver.SetCallbackTable == nullptr || !TokenSlot(tokenNumber, &slot)) return nullptr;
  return &PcdDriver.SetCallbackTable[slot];
}

CallbackNode *FindNode(PcdListLink *head, EFI_PCD_PROTOCOL_CALLBACK function) {
  for (PcdListLink *link = head->Forward; link != head; link = link->Forward) {
    auto *node = reinterpret_cast<CallbackNode *>(link);
    if (node->Function == function) return node;
  }
  return nullptr;
}

// The token a registration names: a number within the space when a GUID is given, else a
// global number.
UINTN RegistrationToken(const EFI_GUID *guid, UINTN number) {
  return guid != nullptr ? MapGuidToken(guid, (UINT32)number) : number;
}

}  // namespace

VOID InvokeSetCallbacks(UINTN tokenNumber, const EFI_GUID *guid, UINTN callbackToken,
                        const VOID *data, UINTN size) {
  PcdListLink *head = ListOf(tokenNumber);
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
    function(guid, callbackToken, const_cast<VOID *>(data), size);
  }
}

namespace {

// Registers (add TRUE) or cancels one set callback of the token a registration names,
// under the lock. Registering a function already there changes nothing; cancelling one
// that is not there is refused.
EFI_STATUS ChangeCallback(const EFI_GUID *guid, UINTN number, EFI_PCD_PROTOCOL_CALLBACK function, BOOLEAN add) {
  if (function == nullptr) return EFI_INVALID_PARAMETER;
  AcquireDatabaseLock();
  EFI_STATUS status = EFI_NOT_FOUND;
  PcdListLink *head = ListOf(RegistrationToken(guid, number));
  if (head != nullptr) {
    CallbackNode *node = FindNode(head, function);
    status = add || node != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    if (!add && node != nullptr) {
      node->Link.Backward->Forward = node->Link.Forward;
      node->Link.Forward->Backward = node->Link.Backward;
      PoolFree(node);
    } else if (add && node == nullptr) {
      node = static_cast<CallbackNode *>(PoolAllocate(sizeof(CallbackNode)));
      if (node == nullptr) {
        status = EFI_OUT_OF_RESOURCES;
      } else {
        node->Function = function;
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
