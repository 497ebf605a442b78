// The platform's EFI_HII_CONFIG_ROUTING_PROTOCOL.
//
// BlockToConfig and ConfigToBlock convert between configuration strings and byte blocks
// (hii-config-string.h gives the syntax read and written). ExtractConfig and RouteConfig
// split a Multi string into its configurations and hand each one to the
// EFI_HII_CONFIG_ACCESS_PROTOCOL on the handle whose device path equals the header's
// PATH (with or without its end node); ExportConfig asks every such protocol for all of
// its settings. Strings handed out are boot-services pool blocks owned by the calling
// image, which frees them with FreePool.
#pragma once

#include "host/helpers/protocol-record.h"
#include "uefi/hii-config-routing.h"

namespace vesk::host {

class Platform;

class HiiConfigRouting {
 public:
  explicit HiiConfigRouting(Platform &platform);
  HiiConfigRouting(const HiiConfigRouting &) = delete;
  HiiConfigRouting &operator=(const HiiConfigRouting &) = delete;

  EFI_HII_CONFIG_ROUTING_PROTOCOL *Protocol() { return &binding_.protocol; }

 private:
  using Binding = ProtocolRecord<EFI_HII_CONFIG_ROUTING_PROTOCOL, HiiConfigRouting>;

  static HiiConfigRouting &From(const EFI_HII_CONFIG_ROUTING_PROTOCOL *protocol);

  static EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Request,
                                         EFI_STRING *Progress, EFI_STRING *Results);
  static EFI_STATUS EFIAPI ExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, EFI_STRING *Results);
  static EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Configuration,
                                       EFI_STRING *Progress);
  static EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigRequest,
                                         const UINT8 *Block, UINTN BlockSize, EFI_STRING *Config, EFI_STRING *Progress);
  static EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigResp,
                                         UINT8 *Block, UINTN *BlockSize, EFI_STRING *Progress);
  static EFI_STATUS EFIAPI GetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigResp,
                                        const EFI_GUID *Guid, const CHAR16 *Name,
                                        const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const CHAR16 *AltCfgId,
                                        EFI_STRING *AltCfgResp);

  Binding binding_;
  Platform &platform_;
};

}  // namespace vesk::host
