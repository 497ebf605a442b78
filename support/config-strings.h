// HII configuration strings: the ConfigHdr naming one of the driver's storages, matching
// incoming requests against it, whole-block requests, and the form browser's uncommitted
// copy of a storage.
//
// Conversion between configuration bodies and byte blocks is the platform's config
// routing protocol (PlatformBinding.HiiConfigRouting); the device path size comes from
// PlatformBinding.DevicePathUtilities. Every string returned is a new pool block owned by
// the caller (PoolFree) unless stated otherwise.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

// Heads strings handed to the routing protocol when only their body matters; the routing
// protocol skips a header, so its content is irrelevant, only its shape.
inline constexpr CHAR16 PlaceholderConfigHdr[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";
static_assert(sizeof(PlaceholderConfigHdr) / sizeof(CHAR16) == 56, "55 characters and the terminator");

// "GUID=<32 hex>&NAME=<4 hex per character>&PATH=<2 hex per device-path byte>", hex digits
// lower case. The GUID is written byte by byte in storage order, the name's characters
// high digit first, the device path of DriverHandle over its whole size (end node
// included); with a null DriverHandle nothing follows "PATH=". Null when DriverHandle
// carries no device path or the pool refuses.
CHAR16 *BuildConfigHdr(const EFI_GUID *FormSetGuid, const CHAR16 *StorageName, EFI_HANDLE DriverHandle);

// True when the text from StartKey up to EndKey is the same in First and Second: found
// at the first StartKey of each, up to the first EndKey after it, compared exactly (letter
// case matters). False when either key is missing from either string.
BOOLEAN ConfigSectionEquals(const CHAR16 *First, const CHAR16 *Second, const CHAR16 *StartKey, const CHAR16 *EndKey);

// True when Configuration's GUID and NAME sections are those of the storage; its PATH is
// not looked at. False when the reference header cannot be built.
BOOLEAN IsRequestForStorage(const CHAR16 *Configuration, const EFI_GUID *FormSetGuid, const CHAR16 *StorageName);

// Header followed by "&OFFSET=0&WIDTH=" and BlockSize as 16 upper-case hex digits; null
// when the pool refuses.
CHAR16 *BuildBlockRequest(const CHAR16 *Header, UINTN BlockSize);

// With Results null: the browser's current OFFSET/WIDTH/VALUE text for the storage as a
// new pool block (an empty string when the browser holds nothing for it), or null.
// With Results given: hands the text to the browser as the storage's current data and
// returns Results itself (still owned by the caller), or null when the browser refused.
// Null as well when the form browser protocol cannot be located or the pool refuses.
CHAR16 *BrowserStorageExchange(const EFI_GUID *FormSetGuid, const CHAR16 *StorageName, CHAR16 *Results);

// Fills Block (BlockSize bytes) with the fields the browser reports for the storage;
// bytes it reports nothing for keep their contents. Any failure leaves Block as it was.
VOID ReadBrowserStorage(const EFI_GUID *FormSetGuid, const CHAR16 *StorageName, UINTN BlockSize, UINT8 *Block);

// Hands the whole Block (BlockSize bytes) to the browser as the storage's current data.
// Any failure leaves the browser's data as it was.
VOID WriteBrowserStorage(const EFI_GUID *FormSetGuid, const CHAR16 *StorageName, UINTN BlockSize, const UINT8 *Block);

#if !defined(VESK_FIRMWARE)
// Host build only, for tests: forgets the form browser found by an earlier exchange, as
// in a freshly loaded image (each test builds its own platform).
VOID ResetBrowserStorageCache();
#endif
