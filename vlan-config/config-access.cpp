// The form's storage as the browser sees it: "VlanNvData" always reads back as zeros and
// takes whatever is written without keeping it. The VLANs themselves live in the VLAN
// service; the storage only carries the fields of the form between callbacks.
#include "support/config-strings.h"
#include "support/memory.h"
#include "support/platform-binding.h"
#include "vlan-config/vlan-config.h"

namespace {

constexpr CHAR16 OFFSET_KEY[] = u"OFFSET";

// Located by the first ExtractConfig and kept for the image's life.
EFI_HII_CONFIG_ROUTING_PROTOCOL *ExtractRouting = nullptr;

}  // namespace

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request, EFI_STRING *Progress,
                                EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Request);
  if (Request != nullptr && !IsRequestForStorage(Request, &VLAN_FORMSET_GUID, VLAN_STORAGE_NAME)) {
    return EFI_NOT_FOUND;
  }
  if (ExtractRouting == nullptr) {
    VOID *Interface = nullptr;
    PlatformBinding.BootServices->LocateProtocol(&EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, nullptr, &Interface);
    ExtractRouting = static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL *>(Interface);
  }
  VlanControllerContext *Context = ContextFromFormAccess(This);
  if (Context == nullptr) return EFI_INVALID_PARAMETER;
  if (ExtractRouting == nullptr) return EFI_UNSUPPORTED;

  VlanNvData Block;
  MemoryZero(&Block, sizeof Block);

  // A request naming only the storage (or none at all) asks for all of it, under the
  // header of the form's own handle.
  const BOOLEAN WholeBlock = Request == nullptr || WideStringFind(Request, OFFSET_KEY) == nullptr;
  CHAR16 *Built = nullptr;
  if (WholeBlock) {
    CHAR16 *Header = BuildConfigHdr(&VLAN_FORMSET_GUID, VLAN_STORAGE_NAME, Context->Child);
    if (Header == nullptr) return EFI_OUT_OF_RESOURCES;
    Built = BuildBlockRequest(Header, sizeof Block);
    PoolFree(Header);
    if (Built == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  const EFI_STATUS Status =
      ExtractRouting->BlockToConfig(ExtractRouting, WholeBlock ? Built : Request,
                                    reinterpret_cast<const UINT8 *>(&Block), sizeof Block, Results, Progress);
  PoolFree(Built);

  // Progress must point into the caller's string, never into the one built here.
  if (Request == nullptr) {
    *Progress = nullptr;
  } else if (WholeBlock) {
    *Progress = const_cast<EFI_STRING>(Request + WideStringLength(Request));
  }
  return Status;
}

EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                              EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Configuration);
  if (!IsRequestForStorage(Configuration, &VLAN_FORMSET_GUID, VLAN_STORAGE_NAME)) return EFI_NOT_FOUND;
  *Progress = const_cast<EFI_STRING>(Configuration + WideStringLength(Configuration));
  return EFI_SUCCESS;
}

#if !defined(VESK_FIRMWARE)
VOID ResetVlanConfigState() { ExtractRouting = nullptr; }
#endif
