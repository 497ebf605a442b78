// What the form browser asks of the platform's HII services, through the protocols a
// browser on real firmware would use (database, strings, configuration routing,
// device-path text), located in the current platform's handle database. A service
// that is not installed makes its helpers answer "nothing".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/device-path.h"
#include "uefi/hii-config-access.h"
#include "uefi/hii-package.h"

namespace vesk::host {

namespace browser_hii {

// Package lists registered in the HII database, in its order.
std::vector<EFI_HII_HANDLE> PackageLists();

// The list as ExportPackageLists gives it; empty when unknown or not exportable.
std::vector<uint8_t> ExportList(EFI_HII_HANDLE hii);

// The list's forms packages (each whole, header included), walked within the list's
// own length.
std::vector<std::vector<uint8_t>> FormsPackages(const std::vector<uint8_t> &list);

// The handle the list was registered with (null when none or unknown).
EFI_HANDLE DriverHandle(EFI_HII_HANDLE hii);

// The config access protocol on the list's driver handle, or null.
EFI_HII_CONFIG_ACCESS_PROTOCOL *ConfigAccess(EFI_HII_HANDLE hii);

// The list's languages ("en-US;fr-FR" split), in package order.
std::vector<std::string> Languages(EFI_HII_HANDLE hii);

// The language of `available` that best serves `wanted` (an RFC 4646 tag): an exact
// match, else the longest prefix match, else the first language that is not a
// configuration language ("x-UEFI...").
std::string BestLanguage(const std::vector<std::string> &available, const std::string &wanted);

// The text of `id` in `language` alone: empty for id 0 or a string missing in that
// language (the browser shows one language per package list, with no fallback).
std::u16string String(EFI_HII_HANDLE hii, EFI_STRING_ID id, const std::string &language);

// The ASCII value of "PlatformLang" (without its terminator), or "en-US" when unset.
std::string PlatformLanguage();

// The device path on `handle` (whole, end node included); empty when it has none.
std::vector<uint8_t> DevicePath(EFI_HANDLE handle);

// The binary path a device-path text names, through the platform's device-path-from-text
// service (whole, end node included); nullopt when the text is malformed or the service
// is missing.
std::optional<std::vector<uint8_t>> DevicePathFromText(const std::u16string &text);

// GUID=...&NAME=...&PATH=... for a storage: GUID bytes in memory order, the name as four
// hex digits per character, the device path bytes; hex digits lower case.
std::u16string ConfigHdr(const EFI_GUID &guid, const std::string &name, const std::vector<uint8_t> &devicePath);

// BlockToConfig / ConfigToBlock / RouteConfig of the routing protocol. Results are
// copied out of the pool blocks, which are freed. `status` gets the protocol's answer
// (EFI_NOT_FOUND when no routing protocol is installed).
std::optional<std::u16string> BlockToConfig(const std::u16string &request, const std::vector<uint8_t> &block,
                                            EFI_STATUS *status);
EFI_STATUS ConfigToBlock(const std::u16string &response, std::vector<uint8_t> *block);
EFI_STATUS RouteConfig(const std::u16string &configuration);
// ExtractConfig of the routing protocol: the driver serving the request's PATH answers.
std::optional<std::u16string> ExtractConfig(const std::u16string &request, EFI_STATUS *status);

// A copy of the pool string and FreePool of it (null gives empty).
std::u16string TakePoolString(CHAR16 *text);

std::u16string HexText(uint64_t value);

}  // namespace browser_hii

}  // namespace vesk::host
