// The platform's HII database: EFI_HII_DATABASE_PROTOCOL over package lists held in host
// memory, and the host-side view the form browser and tests use.
//
// Every list is stored as its packages (each a complete package, header included) in
// order, without the end package; export adds the list header and the end package back.
// A list registered with a driver handle that carries a device path gets a device-path
// package holding a copy of that path, as the protocol requires.
//
// Each list has a change counter that moves whenever its packages change (update, and
// string changes through the string protocol), so a browser can tell that a form set it
// parsed is stale.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "host/helpers/protocol-record.h"
#include "uefi/hii-database.h"

namespace vesk::host {

class Platform;

class HiiDatabase {
 public:
  explicit HiiDatabase(Platform &platform);
  HiiDatabase(const HiiDatabase &) = delete;
  HiiDatabase &operator=(const HiiDatabase &) = delete;

  EFI_HII_DATABASE_PROTOCOL *Protocol() { return &binding_.protocol; }
  Platform &OwnerPlatform() { return platform_; }

  // ---- Host view ---------------------------------------------------------------------
  std::vector<EFI_HII_HANDLE> Handles() const;  // registration order
  bool Contains(EFI_HII_HANDLE handle) const;
  uint64_t ChangeCount(EFI_HII_HANDLE handle) const;  // 0 for an unknown handle
  EFI_HANDLE DriverHandle(EFI_HII_HANDLE handle) const;
  EFI_GUID PackageListGuid(EFI_HII_HANDLE handle) const;
  // Packages of the list in order; `type` EFI_HII_PACKAGE_TYPE_ALL gives all of them.
  std::vector<std::vector<uint8_t>> Packages(EFI_HII_HANDLE handle, uint8_t type = EFI_HII_PACKAGE_TYPE_ALL) const;
  // The list as ExportPackageLists writes it: header, packages, end package. Empty for
  // an unknown handle.
  std::vector<uint8_t> ExportList(EFI_HII_HANDLE handle) const;

  // Same rules as NewPackageList; `list` must hold PackageLength readable bytes.
  EFI_STATUS AddPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE driverHandle, EFI_HII_HANDLE *handle);

  // For the string protocol: the list's packages to rewrite in place, and the
  // notification that they were rewritten. Null for an unknown handle.
  std::vector<std::vector<uint8_t>> *MutablePackages(EFI_HII_HANDLE handle);
  void MarkChanged(EFI_HII_HANDLE handle);

 private:
  using Binding = ProtocolRecord<EFI_HII_DATABASE_PROTOCOL, HiiDatabase>;
  struct List {
    EFI_GUID guid{};
    EFI_HANDLE driverHandle = nullptr;
    std::vector<std::vector<uint8_t>> packages;
    uint64_t changes = 0;
  };
  struct Notification {
    uint8_t packageType = 0;
    bool hasGuid = false;
    EFI_GUID guid{};
    EFI_HII_DATABASE_NOTIFY function = nullptr;
    EFI_HII_DATABASE_NOTIFY_TYPE types = 0;
  };

  static HiiDatabase &From(const EFI_HII_DATABASE_PROTOCOL *protocol);
  List *Find(EFI_HII_HANDLE handle);
  const List *Find(EFI_HII_HANDLE handle) const;
  void Notify(EFI_HII_DATABASE_NOTIFY_TYPE type, EFI_HII_HANDLE handle, const std::vector<uint8_t> &package);
  void NotifyAll(EFI_HII_DATABASE_NOTIFY_TYPE type, EFI_HII_HANDLE handle);

  static EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                          const EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle,
                                          EFI_HII_HANDLE *Handle);
  static EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle);
  static EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                             const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
  static EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                            const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                            EFI_HII_HANDLE *Handle);
  static EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                              UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer);
  static EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                 const EFI_GUID *PackageGuid, EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                                 EFI_HII_DATABASE_NOTIFY_TYPE NotifyType, EFI_HANDLE *NotifyHandle);
  static EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This,
                                                   EFI_HANDLE NotificationHandle);
  static EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *This, UINT16 *KeyGuidBufferLength,
                                               EFI_GUID *KeyGuidBuffer);
  static EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid,
                                             UINT16 *KeyboardLayoutLength, EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
  static EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid);
  static EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE PackageListHandle,
                                                EFI_HANDLE *DriverHandle);

  Binding binding_;
  Platform &platform_;
  // Handles and notification handles are synthetic values that are never reused, so a
  // stale one is refused rather than aliasing a newer list.
  uint64_t nextSerial_ = 1;
  std::vector<EFI_HII_HANDLE> order_;
  std::map<EFI_HII_HANDLE, List> lists_;
  std::map<EFI_HANDLE, Notification> notifications_;
};

}  // namespace vesk::host
