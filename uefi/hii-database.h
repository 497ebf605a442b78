// EFI_HII_DATABASE_PROTOCOL: the registry of HII package lists.
#pragma once

#include "hii-package.h"
#include "status.h"

// Declares the binary interface to the HII database: a protocol GUID, the function pointer types,
// and the table that gathers those pointers. The service calls take the table itself as their
// first argument, This. A package list enters through NewPackageList, which passes back an
// EFI_HII_HANDLE; that handle is then the key for updating, removing and exporting the list and
// for finding its driver handle. Notifications use a different key, the EFI_HANDLE given out at
// registration and handed back to unregister.
inline constexpr EFI_GUID EFI_HII_DATABASE_PROTOCOL_GUID = {
    0xEF9FC172, 0xA1B2, 0x4693, {0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42}};

// Event group signalled when the current keyboard layout changes.
inline constexpr EFI_GUID EFI_HII_SET_KEYBOARD_LAYOUT_EVENT_GUID = {
    0x14982A4F, 0xB0ED, 0x45B8, {0xA8, 0x11, 0x5A, 0x7A, 0x9B, 0xC2, 0x32, 0xDF}};

// UINTN wide while the macros below are 32-bit unsigned, so convert a macro before complementing
// it: ~0x1U widens to 0x00000000FFFFFFFE and would clear the upper half of a 64-bit mask.
typedef UINTN EFI_HII_DATABASE_NOTIFY_TYPE;
#define EFI_HII_DATABASE_NOTIFY_NEW_PACK 0x00000001U
#define EFI_HII_DATABASE_NOTIFY_REMOVE_PACK 0x00000002U
#define EFI_HII_DATABASE_NOTIFY_EXPORT_PACK 0x00000004U
#define EFI_HII_DATABASE_NOTIFY_ADD_PACK 0x00000008U

// Keyboard layouts are not used by this firmware; the record is opaque.
struct EFI_HII_KEYBOARD_LAYOUT;

// Package points at a byte-packed header, so its length must be taken with HiiPackageLength.
// Handle names the list that the package belongs to.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NOTIFY)(UINT8 PackageType, const EFI_GUID *PackageGuid,
                                                    const EFI_HII_PACKAGE_HEADER *Package, EFI_HII_HANDLE Handle,
                                                    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);

// Declared ahead of its definition because the pointer types name the table and the table is in
// turn built from them.
struct EFI_HII_DATABASE_PROTOCOL;

// There is no size argument: the extent of the input comes from PackageList->PackageLength alone,
// so that field must be right before the call.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NEW_PACK)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                      const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                                      EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REMOVE_PACK)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle);
// Returns no new handle, so the caller goes on using the one it passed in.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UPDATE_PACK)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                         const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
// HandleBufferLength is in bytes.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_LIST_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                        const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                                        EFI_HII_HANDLE *Handle);
// BufferSize is in and out: capacity on entry, bytes needed or written on return. By UEFI
// convention a caller may ask with a short buffer, allocate on EFI_BUFFER_TOO_SMALL, then call
// again.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_EXPORT_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                          UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REGISTER_NOTIFY)(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                             const EFI_GUID *PackageGuid,
                                                             EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                                             EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                                             EFI_HANDLE *NotifyHandle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UNREGISTER_NOTIFY)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                               EFI_HANDLE NotificationHandle);
// Lengths in the keyboard calls are UINT16, not the UINTN used above, so the caller's variable
// must be 16 bits wide.
typedef EFI_STATUS(EFIAPI *EFI_HII_FIND_KEYBOARD_LAYOUTS)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                          UINT16 *KeyGuidBufferLength, EFI_GUID *KeyGuidBuffer);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_KEYBOARD_LAYOUT)(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid,
                                                        UINT16 *KeyboardLayoutLength,
                                                        EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_KEYBOARD_LAYOUT)(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_GET_PACK_HANDLE)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                             EFI_HII_HANDLE PackageListHandle,
                                                             EFI_HANDLE *DriverHandle);

// Callers reach each service by its offset in this table, so the member order is part of the
// interface: inserting or swapping entries would send existing callers to the wrong function.
struct EFI_HII_DATABASE_PROTOCOL {
  EFI_HII_DATABASE_NEW_PACK NewPackageList;
  EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;
  EFI_HII_DATABASE_UPDATE_PACK UpdatePackageList;
  EFI_HII_DATABASE_LIST_PACKS ListPackageLists;
  EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;
  EFI_HII_DATABASE_REGISTER_NOTIFY RegisterPackageNotify;
  EFI_HII_DATABASE_UNREGISTER_NOTIFY UnregisterPackageNotify;
  EFI_HII_FIND_KEYBOARD_LAYOUTS FindKeyboardLayouts;
  EFI_HII_GET_KEYBOARD_LAYOUT GetKeyboardLayout;
  EFI_HII_SET_KEYBOARD_LAYOUT SetKeyboardLayout;
  EFI_HII_DATABASE_GET_PACK_HANDLE GetPackageListHandle;
};
// Eleven pointers of 8 bytes make 88, so these checks hold only for 64-bit targets.
EFI_ASSERT_SIZE(EFI_HII_DATABASE_PROTOCOL, 88);
// Four pointers come before this member, 4 * 8 = 32; ten come before the last one, 10 * 8 = 80.
EFI_ASSERT_OFFSET(EFI_HII_DATABASE_PROTOCOL, ExportPackageLists, 32);
EFI_ASSERT_OFFSET(EFI_HII_DATABASE_PROTOCOL, GetPackageListHandle, 80);
