// A controller's form: the child handle the form belongs to, its package list titled with
// the interface's MAC, and taking both back.
#include "support/hii-strings.h"
#include "support/memory.h"
#include "support/platform-binding.h"
#include "vlan-config/vlan-config.h"
#include "vlan-config/vlan-packages.h"

namespace {

// "VLAN Configuration (MAC:", the MAC text and ")" with its terminator; a part that does
// not fit is left out whole.
constexpr UINTN TITLE_CHARACTERS = 91;
// The prefix takes 24 characters, the suffix 1 and the terminator 1, so 91 - 26 = 65 characters
// remain for the MAC text.
constexpr CHAR16 TITLE_PREFIX[] = u"VLAN Configuration (MAC:";
constexpr CHAR16 TITLE_SUFFIX[] = u")";

#pragma pack(push, 1)
// Packed because device path nodes follow each other without alignment: 4 bytes of header and 16
// of GUID give 20, stored in the header as the length bytes {20, 0}.
struct VendorNode {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
#pragma pack(pop)
static_assert(sizeof(VendorNode) == 20, "a hardware vendor node is 20 bytes");

constexpr VendorNode FormSetVendorNode = {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VendorNode), 0}},
                                          VLAN_FORMSET_GUID};

}  // namespace

// Steps back from the embedded FormAccess to the context around it. The signature is read only
// after that step, so This must point into readable memory laid out as a context; a mismatch
// yields null.
VlanControllerContext *ContextFromFormAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  auto *Context = reinterpret_cast<VlanControllerContext *>(reinterpret_cast<UINTN>(This) -
                                                            __builtin_offsetof(VlanControllerContext, FormAccess));
  return Context->Signature == VLAN_CONTEXT_SIGNATURE ? Context : nullptr;
}

// Each resource is recorded in the context as soon as it is obtained, and an error returns without
// undoing anything. The caller must then discard the form, as Start does through DiscardVlanForm.
EFI_STATUS PublishVlanForm(VlanControllerContext *Context) {
  EFI_BOOT_SERVICES *BootServices = PlatformBinding.BootServices;
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Utilities = PlatformBinding.DevicePathUtilities;
  Context->ChildPath = Utilities->AppendDeviceNode(Context->ControllerPath, &FormSetVendorNode.Header);
  if (Context->ChildPath == nullptr) return EFI_OUT_OF_RESOURCES;

  // A null handle asks the firmware to create a new one. It is copied to the context only after
  // success, so a non-null Context->Child means both protocols are installed.
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = BootServices->InstallMultipleProtocolInterfaces(
      &Child, &EFI_DEVICE_PATH_PROTOCOL_GUID, Context->ChildPath, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
      &Context->FormAccess, static_cast<const EFI_GUID *>(nullptr));
  if (EFI_ERROR(Status)) return Status;
  Context->Child = Child;

  VOID *Service = nullptr;
  // Records the child as a user of the controller's service. This link is what makes the firmware
  // list the child in Stop's ChildHandleBuffer.
  Status = BootServices->OpenProtocol(Context->Controller, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &Service,
                                      Context->BindingHandle, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) return Status;

  Context->PackageListHandle = RegisterPackages(&VLAN_FORMSET_GUID, Child, vlan_packages::VlanStringsBlock.Data,
                                                vlan_packages::VlanFormsBlock.Data, nullptr);
  if (Context->PackageListHandle == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_SIMPLE_NETWORK_MODE Scratch;
  const EFI_SIMPLE_NETWORK_MODE *Mode = nullptr;
  Status = ReadInterfaceAddress(Context, &Scratch, &Mode);
  if (EFI_ERROR(Status)) return Status;
  // The text stays with the context until WithdrawVlanForm frees it.
  Context->MacText = BuildMacText(Mode, HandleDevicePath(Context->Controller));
  if (Context->MacText == nullptr) return EFI_OUT_OF_RESOURCES;

  CHAR16 Title[TITLE_CHARACTERS];
  WideStringCopy(Title, TITLE_CHARACTERS, TITLE_PREFIX);
  WideStringAppend(Title, TITLE_CHARACTERS, Context->MacText);
  WideStringAppend(Title, TITLE_CHARACTERS, TITLE_SUFFIX);
  PutString(Context->PackageListHandle, VLAN_STR_FORM_SET_HELP, Title);
  PutString(Context->PackageListHandle, VLAN_STR_FORM_HELP, Title);
  return EFI_SUCCESS;
}

// Undoes PublishVlanForm, closing the child's open first. If that close fails, nothing has been
// changed yet, and DiscardVlanForm can still remove the child itself.
EFI_STATUS WithdrawVlanForm(VlanControllerContext *Context) {
  EFI_BOOT_SERVICES *BootServices = PlatformBinding.BootServices;
  EFI_STATUS Status = BootServices->CloseProtocol(Context->Controller, &EFI_VLAN_CONFIG_PROTOCOL_GUID,
                                                  Context->BindingHandle, Context->Child);
  if (EFI_ERROR(Status)) return Status;

  if (Context->Child != nullptr) {
    Status = BootServices->UninstallMultipleProtocolInterfaces(
        Context->Child, &EFI_DEVICE_PATH_PROTOCOL_GUID, Context->ChildPath, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
        &Context->FormAccess, static_cast<const EFI_GUID *>(nullptr));
    if (EFI_ERROR(Status)) {
      // Keep the child as it was, so that a later Stop can try again.
      VOID *Service = nullptr;
      BootServices->OpenProtocol(Context->Controller, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &Service, Context->BindingHandle,
                                 Context->Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      return Status;
    }
    // Clearing Child tells a later Stop that the form is already withdrawn. The path is freed only
    // now because it was the child's installed device path until the uninstall succeeded.
    Context->Child = nullptr;
    PoolFree(Context->ChildPath);
    Context->ChildPath = nullptr;
  }

  PoolFree(Context->MacText);
  Context->MacText = nullptr;
  // Publication can fail before the packages are registered, so there may be no list to remove.
  if (Context->PackageListHandle != nullptr) {
    PlatformBinding.HiiDatabase->RemovePackageList(PlatformBinding.HiiDatabase, Context->PackageListHandle);
    Context->PackageListHandle = nullptr;
  }
  return EFI_SUCCESS;
}
