// The form's callbacks: entering the list form, adding a VLAN and removing the marked ones.
// Each works on the browser's uncommitted copy of "VlanNvData" and hands it back with the
// fields it consumed cleared.
#include "support/config-strings.h"
#include "support/memory.h"
#include "support/platform-binding.h"
#include "vlan-config/vlan-config.h"

namespace {

// No VLAN has this id: a NewVlanId still holding it after the read means the browser
// reported nothing (the exchange failed).
constexpr UINT16 UNREAD_VLAN_ID = 0xFFFF;

// The handle of the VLAN device the service brought up for VlanId (the controller's path
// plus a VLAN node), else the controller itself.
EFI_HANDLE VlanDeviceOrController(const VlanControllerContext *Context, UINT16 VlanId) {
  EFI_HANDLE Target = Context->Controller;
  EFI_DEVICE_PATH_PROTOCOL *ControllerPath = HandleDevicePath(Context->Controller);
  if (ControllerPath == nullptr) return Target;
  const VLAN_DEVICE_PATH Node = {{MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {sizeof(VLAN_DEVICE_PATH), 0}}, VlanId};
  EFI_DEVICE_PATH_PROTOCOL *VlanPath =
      PlatformBinding.DevicePathUtilities->AppendDeviceNode(ControllerPath, &Node.Header);
  if (VlanPath == nullptr) return Target;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = VlanPath;
  EFI_HANDLE Found = nullptr;
  PlatformBinding.BootServices->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &Remaining, &Found);
  // Only a handle whose path is the whole VLAN path is the VLAN device.
  if (Found != nullptr && Remaining != nullptr && Remaining->Type == END_DEVICE_PATH_TYPE &&
      Remaining->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
    Target = Found;
  }
  PoolFree(VlanPath);
  return Target;
}

VOID AddVlan(VlanControllerContext *Context, VlanNvData *Data) {
  // Without the browser's values there is nothing to add (a zeroed block would otherwise
  // create VLAN 0); and unless the service took the VLAN, neither the list nor the devices
  // changed.
  if (Data->NewVlanId != UNREAD_VLAN_ID &&
      !EFI_ERROR(Context->VlanService->Set(Context->VlanService, Data->NewVlanId, Data->NewPriority))) {
    RefreshVlanList(Context);
    PlatformBinding.BootServices->ConnectController(VlanDeviceOrController(Context, Data->NewVlanId), nullptr, nullptr,
                                                    TRUE);
  }
  Data->NewVlanId = 0;
  Data->NewPriority = 0;
}

VOID RemoveMarkedVlans(VlanControllerContext *Context, VlanNvData *Data) {
  for (UINTN Index = 0; Index < Context->ListedCount; ++Index) {
    if (Data->RemoveSelected[Index] != 0) Context->VlanService->Remove(Context->VlanService, Context->ListedIds[Index]);
  }
  RefreshVlanList(Context);
  // With no VLAN left the interface carries untagged traffic again.
  if (Context->ListedCount == 0) {
    PlatformBinding.BootServices->ConnectController(Context->Controller, nullptr, nullptr, TRUE);
  }
  MemoryZero(Data->RemoveSelected, sizeof Data->RemoveSelected);
}

}  // namespace

EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN || Action == EFI_BROWSER_ACTION_FORM_CLOSE) return EFI_SUCCESS;
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  VlanControllerContext *Context = ContextFromFormAccess(This);
  if (Context == nullptr) return EFI_INVALID_PARAMETER;

  auto *Data = static_cast<VlanNvData *>(PoolAllocateZeroed(sizeof(VlanNvData)));
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  Data->NewVlanId = UNREAD_VLAN_ID;
  ReadBrowserStorage(&VLAN_FORMSET_GUID, VLAN_STORAGE_NAME, sizeof *Data, reinterpret_cast<UINT8 *>(Data));
  const BOOLEAN Read = Data->NewVlanId != UNREAD_VLAN_ID;

  BOOLEAN Apply = FALSE;
  if (Action == EFI_BROWSER_ACTION_CHANGED) {
    if (QuestionId == QID_ADD_VLAN) {
      AddVlan(Context, Data);
      Apply = TRUE;
    } else if (QuestionId == QID_REMOVE_VLANS) {
      RemoveMarkedVlans(Context, Data);
      Apply = TRUE;
    }
  } else if (QuestionId == QID_ENTER_LIST) {
    RefreshVlanList(Context);
  }
  if (Apply && ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;

  // What the browser holds is replaced only by what was read from it.
  if (Read) {
    WriteBrowserStorage(&VLAN_FORMSET_GUID, VLAN_STORAGE_NAME, sizeof *Data, reinterpret_cast<const UINT8 *>(Data));
  }
  PoolFree(Data);
  return EFI_SUCCESS;
}
