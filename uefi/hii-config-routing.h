// EFI_HII_CONFIG_ROUTING_PROTOCOL: configuration strings between callers and the drivers
// that own the storage, and conversion between configuration strings and byte blocks.
//
// Results are allocated from boot-services pool and belong to the caller (FreePool).
// Progress points into the caller's input string.
#pragma once

#include "device-path.h"
#include "hii-package.h"
#include "status.h"

// Lays out the table that passes configuration text between a caller and the drivers.
// ExtractConfig, ExportConfig and RouteConfig reach the drivers' settings, while BlockToConfig and
// ConfigToBlock only translate between text and a byte buffer given by the caller, which lets a
// driver with a plain structure serve its own requests. GetAltConfig picks one configuration out
// of a longer response string.
inline constexpr EFI_GUID EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID = {
    0x587E72D7, 0xCC50, 0x4F79, {0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F}};

struct EFI_HII_CONFIG_ROUTING_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_HII_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *Request,
                                                   EFI_STRING *Progress, EFI_STRING *Results);
// Takes no request: it gathers the settings of the drivers as a whole, unlike ExtractConfig, which
// answers a named list.
typedef EFI_STATUS(EFIAPI *EFI_HII_EXPORT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTE_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                 const CHAR16 *Configuration, EFI_STRING *Progress);
// For a request element OFFSET=4&WIDTH=2 over bytes 34 12 (hex) at offset 4 of Block, the output
// gains VALUE=1234: the number is written with its highest byte first.
typedef EFI_STATUS(EFIAPI *EFI_HII_BLOCK_TO_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                    const CHAR16 *ConfigRequest, const UINT8 *Block, UINTN BlockSize,
                                                    EFI_STRING *Config, EFI_STRING *Progress);
// BlockSize is a pointer because it carries the buffer's size in and a result out.
typedef EFI_STATUS(EFIAPI *EFI_HII_CONFIG_TO_BLOCK)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                    const CHAR16 *ConfigResp, UINT8 *Block, UINTN *BlockSize,
                                                    EFI_STRING *Progress);
// A null Guid, Name or DevicePath matches any value for that part of the routing header.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_ALT_CFG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigResp,
                                                const EFI_GUID *Guid, const CHAR16 *Name,
                                                const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const CHAR16 *AltCfgId,
                                                EFI_STRING *AltCfgResp);

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_HII_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_EXPORT_CONFIG ExportConfig;
  EFI_HII_ROUTE_CONFIG RouteConfig;
  EFI_HII_BLOCK_TO_CONFIG BlockToConfig;
  EFI_HII_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_GET_ALT_CFG GetAltConfig;
};
EFI_ASSERT_SIZE(EFI_HII_CONFIG_ROUTING_PROTOCOL, 48);
EFI_ASSERT_OFFSET(EFI_HII_CONFIG_ROUTING_PROTOCOL, BlockToConfig, 24);
EFI_ASSERT_OFFSET(EFI_HII_CONFIG_ROUTING_PROTOCOL, ConfigToBlock, 32);
