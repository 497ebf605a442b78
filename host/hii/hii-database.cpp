// EFI_HII_DATABASE_PROTOCOL of the simulated platform.
#include "host/hii/hii-database.h"

#include "host/core/core.h"
#include "host/core/member-trace.h"

#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "host/core/platform.h"
#include "host/device-path/device-path-utils.h"
#include "host/hii/hii-package-list-check.h"
#include "support/memory.h"

namespace vesk::host {

namespace {

// Keeps HII package lists in host memory and serves them through static EFI_HII_DATABASE_PROTOCOL
// entry points, which get back to their object through From. SplitPackageList cuts an incoming
// list into packages, lists_ holds them by handle with order_ recording registration order, and
// ExportList joins them up again. Adding, updating, removing and exporting run registered
// callbacks through Notify. Those callbacks may re-enter the database, so loops that call out walk
// copies, and lists are looked up again by handle afterwards. A handle must be in both lists_ and
// order_ or in neither.
constexpr size_t kListHeader = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr size_t kPackageHeader = sizeof(EFI_HII_PACKAGE_HEADER);
constexpr uintptr_t kHiiHandleBase = 0x4849490000000000ULL;     // "HII"
constexpr uintptr_t kNotifyHandleBase = 0x4E4F540000000000ULL;  // "NOT"

// The header packs a 24-bit length and then the type, so the type is byte 3. The package must hold
// at least a full header, which SplitPackageList ensures for what it stores.
uint8_t PackageType(const std::vector<uint8_t> &package) { return package[3]; }

// The size test keeps PackageGuidOf from reading past a GUID-type package that is too short: 4
// header bytes plus a 16-byte GUID need at least 20.
bool IsGuidPackage(const std::vector<uint8_t> &package) {
  return PackageType(package) == EFI_HII_PACKAGE_TYPE_GUID && package.size() >= kPackageHeader + sizeof(EFI_GUID);
}

EFI_GUID PackageGuidOf(const std::vector<uint8_t> &package) {
  EFI_GUID g{};
  if (IsGuidPackage(package)) std::memcpy(&g, package.data() + kPackageHeader, sizeof g);
  return g;
}

// Replacement key of a package: its type, plus its GUID for GUID packages.
struct PackageKey {
  uint8_t type;
  EFI_GUID guid;
  // memcmp gives an order that serves only to make the key usable in a std::set; it says nothing
  // about how GUIDs sort as text.
  bool operator<(const PackageKey &o) const {
    if (type != o.type) return type < o.type;
    return std::memcmp(&guid, &o.guid, sizeof guid) < 0;
  }
};

PackageKey KeyOf(const std::vector<uint8_t> &package) { return {PackageType(package), PackageGuidOf(package)}; }

}  // namespace

// The protocol functions are static, so `owner` must be set before the interface is handed out: it
// is how From finds this object.
HiiDatabase::HiiDatabase(Platform &platform) : binding_{}, platform_(platform) {
  binding_.owner = this;
  EFI_HII_DATABASE_PROTOCOL &p = binding_.protocol;
  p.NewPackageList = NewPackageList;
  p.RemovePackageList = RemovePackageList;
  p.UpdatePackageList = UpdatePackageList;
  p.ListPackageLists = ListPackageLists;
  p.ExportPackageLists = ExportPackageLists;
  p.RegisterPackageNotify = RegisterPackageNotify;
  p.UnregisterPackageNotify = UnregisterPackageNotify;
  p.FindKeyboardLayouts = FindKeyboardLayouts;
  p.GetKeyboardLayout = GetKeyboardLayout;
  p.SetKeyboardLayout = SetKeyboardLayout;
  p.GetPackageListHandle = GetPackageListHandle;
}

HiiDatabase &HiiDatabase::From(const EFI_HII_DATABASE_PROTOCOL *protocol) { return *Binding::OwnerOf(protocol); }

HiiDatabase::List *HiiDatabase::Find(EFI_HII_HANDLE handle) {
  auto it = lists_.find(handle);
  return it == lists_.end() ? nullptr : &it->second;
}

const HiiDatabase::List *HiiDatabase::Find(EFI_HII_HANDLE handle) const {
  auto it = lists_.find(handle);
  return it == lists_.end() ? nullptr : &it->second;
}

std::vector<EFI_HII_HANDLE> HiiDatabase::Handles() const { return order_; }
bool HiiDatabase::Contains(EFI_HII_HANDLE handle) const { return Find(handle) != nullptr; }

// A list that was never changed also reports 0, so use Contains to tell it from an unknown handle.
uint64_t HiiDatabase::ChangeCount(EFI_HII_HANDLE handle) const {
  const List *list = Find(handle);
  return list == nullptr ? 0 : list->changes;
}

EFI_HANDLE HiiDatabase::DriverHandle(EFI_HII_HANDLE handle) const {
  const List *list = Find(handle);
  return list == nullptr ? nullptr : list->driverHandle;
}

EFI_GUID HiiDatabase::PackageListGuid(EFI_HII_HANDLE handle) const {
  const List *list = Find(handle);
  return list == nullptr ? EFI_GUID{} : list->guid;
}

std::vector<std::vector<uint8_t>> HiiDatabase::Packages(EFI_HII_HANDLE handle, uint8_t type) const {
  std::vector<std::vector<uint8_t>> out;
  const List *list = Find(handle);
  if (list == nullptr) return out;
  for (const auto &package : list->packages) {
    if (type == EFI_HII_PACKAGE_TYPE_ALL || PackageType(package) == type) out.push_back(package);
  }
  return out;
}

std::vector<uint8_t> HiiDatabase::ExportList(EFI_HII_HANDLE handle) const {
  const List *list = Find(handle);
  if (list == nullptr) return {};
  // The length field covers the list header, all packages and the end package. A list without
  // packages therefore exports as 20 + 4 = 24 bytes.
  size_t total = kListHeader + kPackageHeader;
  for (const auto &package : list->packages) total += package.size();
  std::vector<uint8_t> out(kListHeader);
  out.reserve(total);
  EFI_HII_PACKAGE_LIST_HEADER header{list->guid, static_cast<UINT32>(total)};
  std::memcpy(out.data(), &header, sizeof header);
  for (const auto &package : list->packages) out.insert(out.end(), package.begin(), package.end());
  EFI_HII_PACKAGE_HEADER end = HiiPackageHeader(EFI_HII_PACKAGE_END, kPackageHeader);
  const auto *endBytes = reinterpret_cast<const uint8_t *>(&end);
  out.insert(out.end(), endBytes, endBytes + kPackageHeader);
  return out;
}

// The pointer leads into the stored list and dangles once that list is removed. Rewriting through
// it does not move the change counter; the caller has to call MarkChanged as well.
std::vector<std::vector<uint8_t>> *HiiDatabase::MutablePackages(EFI_HII_HANDLE handle) {
  List *list = Find(handle);
  return list == nullptr ? nullptr : &list->packages;
}

void HiiDatabase::MarkChanged(EFI_HII_HANDLE handle) {
  if (List *list = Find(handle)) ++list->changes;
}

void HiiDatabase::Notify(EFI_HII_DATABASE_NOTIFY_TYPE type, EFI_HII_HANDLE handle,
                         const std::vector<uint8_t> &package) {
  // A notification function may register, unregister or change lists: work from a copy
  // of the registrations and of the package.
  std::vector<Notification> matching;
  for (const auto &[key, n] : notifications_) {
    // `types` is a bit mask, so one registration can cover several events, while the package type
    // must match exactly.
    if ((n.types & type) == 0 || n.packageType != PackageType(package)) continue;
    if (n.hasGuid && !GuidEquals(n.guid, PackageGuidOf(package))) continue;
    matching.push_back(n);
  }
  if (matching.empty()) return;
  std::vector<uint8_t> copy = package;
  EFI_GUID guid = PackageGuidOf(copy);
  for (const auto &n : matching) {
    // Because `matching` was fixed beforehand, a registration added by one of these callbacks is
    // not called for this package. The GUID argument is null unless the package really carries
    // one.
    n.function(PackageType(copy), IsGuidPackage(copy) ? &guid : nullptr,
               reinterpret_cast<const EFI_HII_PACKAGE_HEADER *>(copy.data()), handle, type);
  }
}

void HiiDatabase::NotifyAll(EFI_HII_DATABASE_NOTIFY_TYPE type, EFI_HII_HANDLE handle) {
  if (notifications_.empty()) return;
  List *list = Find(handle);
  if (list == nullptr) return;
  // Callbacks may rewrite or remove the list, which would invalidate iteration over the stored
  // vector. The early return above spares this copy when nobody is registered.
  std::vector<std::vector<uint8_t>> packages = list->packages;
  for (const auto &package : packages) Notify(type, handle, package);
}

// Copies everything out of `list`, so the caller may free it afterwards. Nothing is stored and no
// serial is used up until the whole list has been split successfully.
EFI_STATUS HiiDatabase::AddPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE driverHandle,
                                       EFI_HII_HANDLE *handle) {
  if (list == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  List record;
  record.guid = list->PackageListGuid;
  record.driverHandle = driverHandle;
  if (!SplitPackageList(reinterpret_cast<const uint8_t *>(list), list->PackageLength, &record.packages)) {
    return EFI_INVALID_PARAMETER;
  }
  if (driverHandle != nullptr) {
    auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        platform_.GetInterface(driverHandle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    std::vector<uint8_t> bytes = DevicePathBytes(path);
    // A driver handle that yields no path bytes is still accepted; the list then simply gets no
    // extra package. Otherwise the path goes in as the last package, its length counting the
    // 4-byte header.
    if (!bytes.empty()) {
      std::vector<uint8_t> package(kPackageHeader);
      EFI_HII_PACKAGE_HEADER header =
          HiiPackageHeader(EFI_HII_PACKAGE_DEVICE_PATH, static_cast<uint32_t>(kPackageHeader + bytes.size()));
      std::memcpy(package.data(), &header, sizeof header);
      package.insert(package.end(), bytes.begin(), bytes.end());
      record.packages.push_back(std::move(package));
    }
  }
  // List and notification handles draw on the same serial but have different bases. Serial 1 gives
  // the list handle 0x4849490000000010.
  auto value = reinterpret_cast<EFI_HII_HANDLE>(kHiiHandleBase + 16 * nextSerial_++);
  lists_.emplace(value, std::move(record));
  order_.push_back(value);
  *handle = value;
  // Runs last, so a callback can already look up, export or even remove the new list by its
  // handle.
  NotifyAll(EFI_HII_DATABASE_NOTIFY_NEW_PACK, value);
  return EFI_SUCCESS;
}

// How the trace shows the calls an image makes to these members.
namespace {
using K = internal::TraceKind;
constexpr internal::MemberTrace kNewPackageList = internal::Member(
    "HiiDatabase.NewPackageList", internal::TraceResult::kStatus,
    {{"This", K::kPointer}, {"PackageList", K::kPointer}, {"DriverHandle", K::kHandle}, {"Handle", K::kPointerOut}});
constexpr internal::MemberTrace kRemovePackageList = internal::Member(
    "HiiDatabase.RemovePackageList", internal::TraceResult::kStatus, {{"This", K::kPointer}, {"Handle", K::kPointer}});
constexpr internal::MemberTrace kUpdatePackageList =
    internal::Member("HiiDatabase.UpdatePackageList", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"Handle", K::kPointer}, {"PackageList", K::kPointer}});
constexpr internal::MemberTrace kListPackageLists =
    internal::Member("HiiDatabase.ListPackageLists", internal::TraceResult::kStatus,
                     {{"This", K::kPointer},
                      {"PackageType", K::kHex},
                      {"PackageGuid", K::kGuid},
                      {"HandleBufferLength", K::kCountInOut},
                      {"Handle", K::kPointer}});
constexpr internal::MemberTrace kExportPackageLists = internal::Member(
    "HiiDatabase.ExportPackageLists", internal::TraceResult::kStatus,
    {{"This", K::kPointer}, {"Handle", K::kPointer}, {"BufferSize", K::kCountInOut}, {"Buffer", K::kPointer}});
constexpr internal::MemberTrace kRegisterPackageNotify =
    internal::Member("HiiDatabase.RegisterPackageNotify", internal::TraceResult::kStatus,
                     {{"This", K::kPointer},
                      {"PackageType", K::kHex},
                      {"PackageGuid", K::kGuid},
                      {"PackageNotifyFn", K::kPointer},
                      {"NotifyType", K::kHex},
                      {"NotifyHandle", K::kPointerOut}});
constexpr internal::MemberTrace kUnregisterPackageNotify =
    internal::Member("HiiDatabase.UnregisterPackageNotify", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"NotificationHandle", K::kPointer}});
constexpr internal::MemberTrace kFindKeyboardLayouts =
    internal::Member("HiiDatabase.FindKeyboardLayouts", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"KeyGuidBufferLength", K::kU16InOut}, {"KeyGuidBuffer", K::kPointer}});
constexpr internal::MemberTrace kGetKeyboardLayout =
    internal::Member("HiiDatabase.GetKeyboardLayout", internal::TraceResult::kStatus,
                     {{"This", K::kPointer},
                      {"KeyGuid", K::kGuid},
                      {"KeyboardLayoutLength", K::kU16InOut},
                      {"KeyboardLayout", K::kPointer}});
constexpr internal::MemberTrace kSetKeyboardLayout = internal::Member(
    "HiiDatabase.SetKeyboardLayout", internal::TraceResult::kStatus, {{"This", K::kPointer}, {"KeyGuid", K::kGuid}});
constexpr internal::MemberTrace kGetPackageListHandle =
    internal::Member("HiiDatabase.GetPackageListHandle", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"PackageListHandle", K::kPointer}, {"DriverHandle", K::kHandleOut}});
}  // namespace

EFI_STATUS EFIAPI HiiDatabase::NewPackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                              const EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle,
                                              EFI_HII_HANDLE *Handle) {
  return internal::TraceMember<kNewPackageList>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("NewPackageList", internal::kAtMostNotify);
        return From(This).AddPackageList(PackageList, DriverHandle, Handle);
      },
      This, PackageList, DriverHandle, Handle);
}

EFI_STATUS EFIAPI HiiDatabase::RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  return internal::TraceMember<kRemovePackageList>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("RemovePackageList", internal::kAtMostNotify);
        HiiDatabase &self = From(This);
        if (self.Find(Handle) == nullptr) return EFI_NOT_FOUND;
        self.NotifyAll(EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, Handle);
        self.lists_.erase(Handle);
        std::erase(self.order_, Handle);
        return EFI_SUCCESS;
      },
      This, Handle);
}

EFI_STATUS EFIAPI HiiDatabase::UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                 const EFI_HII_PACKAGE_LIST_HEADER *PackageList) {
  return internal::TraceMember<kUpdatePackageList>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("UpdatePackageList", internal::kAtMostNotify);
        HiiDatabase &self = From(This);
        if (PackageList == nullptr) return EFI_INVALID_PARAMETER;
        if (self.Find(Handle) == nullptr) return EFI_NOT_FOUND;
        std::vector<std::vector<uint8_t>> incoming;
        if (!SplitPackageList(reinterpret_cast<const uint8_t *>(PackageList), PackageList->PackageLength, &incoming)) {
          return EFI_INVALID_PARAMETER;
        }
        // The incoming packages of each kind, in list order: found once, not per kind.
        std::map<PackageKey, std::vector<size_t>> replaced;
        for (size_t i = 0; i < incoming.size(); ++i) replaced[KeyOf(incoming[i])].push_back(i);

        // Packages of a replaced kind are removed (and announced) before anything is added.
        std::vector<std::vector<uint8_t>> removed;
        for (const auto &package : self.Find(Handle)->packages) {
          if (replaced.count(KeyOf(package)) != 0) removed.push_back(package);
        }
        for (const auto &package : removed) self.Notify(EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, Handle, package);

        List *list = self.Find(Handle);
        if (list == nullptr) return EFI_NOT_FOUND;  // a notification removed the list
        // The new packages of a kind take the place of the first old package of that kind, so
        // an update leaves the order of the other packages alone; new kinds go at the end.
        std::vector<std::vector<uint8_t>> result;
        std::set<PackageKey> placed;
        auto place = [&](const PackageKey &key) {
          if (!placed.insert(key).second) return;
          for (size_t i : replaced.at(key)) result.push_back(incoming[i]);
        };
        for (auto &package : list->packages) {
          PackageKey key = KeyOf(package);
          if (replaced.count(key) != 0) {
            place(key);
          } else {
            result.push_back(std::move(package));
          }
        }
        for (const auto &package : incoming) place(KeyOf(package));
        list->packages = std::move(result);
        ++list->changes;
        for (const auto &package : incoming) self.Notify(EFI_HII_DATABASE_NOTIFY_ADD_PACK, Handle, package);
        return EFI_SUCCESS;
      },
      This, Handle, PackageList);
}

EFI_STATUS EFIAPI HiiDatabase::ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                                EFI_HII_HANDLE *Handle) {
  return internal::TraceMember<kListPackageLists>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("ListPackageLists", internal::kAtMostNotify);
        HiiDatabase &self = From(This);
        if (HandleBufferLength == nullptr) return EFI_INVALID_PARAMETER;
        if (*HandleBufferLength != 0 && Handle == nullptr) return EFI_INVALID_PARAMETER;
        if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) return EFI_INVALID_PARAMETER;
        std::vector<EFI_HII_HANDLE> matches;
        for (EFI_HII_HANDLE h : self.order_) {
          const List &list = self.lists_.at(h);
          bool match = PackageType == EFI_HII_PACKAGE_TYPE_ALL;
          for (const auto &package : list.packages) {
            if (match) break;
            if (::vesk::host::PackageType(package) != PackageType) continue;
            match = PackageType != EFI_HII_PACKAGE_TYPE_GUID || GuidEquals(PackageGuidOf(package), *PackageGuid);
          }
          if (match) matches.push_back(h);
        }
        if (matches.empty()) return EFI_NOT_FOUND;
        UINTN needed = matches.size() * sizeof(EFI_HII_HANDLE);
        if (*HandleBufferLength < needed) {
          *HandleBufferLength = needed;
          return EFI_BUFFER_TOO_SMALL;
        }
        std::memcpy(Handle, matches.data(), needed);
        *HandleBufferLength = needed;
        return EFI_SUCCESS;
      },
      This, PackageType, PackageGuid, HandleBufferLength, Handle);
}

EFI_STATUS EFIAPI HiiDatabase::ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                  UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  return internal::TraceMember<kExportPackageLists>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("ExportPackageLists", internal::kAtMostNotify);
        HiiDatabase &self = From(This);
        if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
        if (*BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
        if (Handle != nullptr && self.Find(Handle) == nullptr) return EFI_NOT_FOUND;
        std::vector<EFI_HII_HANDLE> handles = Handle != nullptr ? std::vector<EFI_HII_HANDLE>{Handle} : self.order_;
        // Export notifications may update a list before it is copied.
        for (EFI_HII_HANDLE h : handles) self.NotifyAll(EFI_HII_DATABASE_NOTIFY_EXPORT_PACK, h);
        std::vector<uint8_t> all;
        for (EFI_HII_HANDLE h : handles) {
          std::vector<uint8_t> one = self.ExportList(h);
          all.insert(all.end(), one.begin(), one.end());
        }
        if (*BufferSize < all.size()) {
          *BufferSize = all.size();
          return EFI_BUFFER_TOO_SMALL;
        }
        if (!all.empty()) std::memcpy(Buffer, all.data(), all.size());
        *BufferSize = all.size();
        return EFI_SUCCESS;
      },
      This, Handle, BufferSize, Buffer);
}

EFI_STATUS EFIAPI HiiDatabase::RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                     const EFI_GUID *PackageGuid,
                                                     EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                                     EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                                     EFI_HANDLE *NotifyHandle) {
  return internal::TraceMember<kRegisterPackageNotify>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("RegisterPackageNotify", internal::kAtMostNotify);
        HiiDatabase &self = From(This);
        constexpr EFI_HII_DATABASE_NOTIFY_TYPE kAll =
            EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_REMOVE_PACK |
            EFI_HII_DATABASE_NOTIFY_EXPORT_PACK | EFI_HII_DATABASE_NOTIFY_ADD_PACK;
        if (NotifyHandle == nullptr || PackageNotifyFn == nullptr) return EFI_INVALID_PARAMETER;
        if (NotifyType == 0 || (NotifyType & ~kAll) != 0) return EFI_INVALID_PARAMETER;
        if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) return EFI_INVALID_PARAMETER;
        Notification n;
        n.packageType = PackageType;
        n.hasGuid = PackageGuid != nullptr;
        if (PackageGuid != nullptr) n.guid = *PackageGuid;
        n.function = PackageNotifyFn;
        n.types = NotifyType;
        auto key = reinterpret_cast<EFI_HANDLE>(kNotifyHandleBase + 16 * self.nextSerial_++);
        self.notifications_.emplace(key, n);
        *NotifyHandle = key;
        return EFI_SUCCESS;
      },
      This, PackageType, PackageGuid, PackageNotifyFn, NotifyType, NotifyHandle);
}

EFI_STATUS EFIAPI HiiDatabase::UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This,
                                                       EFI_HANDLE NotificationHandle) {
  return internal::TraceMember<kUnregisterPackageNotify>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("UnregisterPackageNotify", internal::kAtMostNotify);
        return From(This).notifications_.erase(NotificationHandle) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
      },
      This, NotificationHandle);
}

// No keyboard layout packages are supported by this platform.
EFI_STATUS EFIAPI HiiDatabase::FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *This, UINT16 *KeyGuidBufferLength,
                                                   EFI_GUID *KeyGuidBuffer) {
  return internal::TraceMember<kFindKeyboardLayouts>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("FindKeyboardLayouts", internal::kAtMostNotify);
        if (KeyGuidBufferLength == nullptr) return EFI_INVALID_PARAMETER;
        if (*KeyGuidBufferLength != 0 && KeyGuidBuffer == nullptr) return EFI_INVALID_PARAMETER;
        return EFI_NOT_FOUND;
      },
      This, KeyGuidBufferLength, KeyGuidBuffer);
}

EFI_STATUS EFIAPI HiiDatabase::GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid,
                                                 UINT16 *KeyboardLayoutLength,
                                                 EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout) {
  return internal::TraceMember<kGetKeyboardLayout>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("GetKeyboardLayout", internal::kAtMostNotify);
        if (KeyboardLayoutLength == nullptr) return EFI_INVALID_PARAMETER;
        if (*KeyboardLayoutLength != 0 && KeyboardLayout == nullptr) return EFI_INVALID_PARAMETER;
        return EFI_NOT_FOUND;
      },
      This, KeyGuid, KeyboardLayoutLength, KeyboardLayout);
}

EFI_STATUS EFIAPI HiiDatabase::SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid) {
  return internal::TraceMember<kSetKeyboardLayout>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("SetKeyboardLayout", internal::kAtMostNotify);
        return KeyGuid == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
      },
      This, KeyGuid);
}

EFI_STATUS EFIAPI HiiDatabase::GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This,
                                                    EFI_HII_HANDLE PackageListHandle, EFI_HANDLE *DriverHandle) {
  return internal::TraceMember<kGetPackageListHandle>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        internal::CheckServiceLevel("GetPackageListHandle", internal::kAtMostNotify);
        HiiDatabase &self = From(This);
        if (DriverHandle == nullptr) return EFI_INVALID_PARAMETER;
        const List *list = self.Find(PackageListHandle);
        if (list == nullptr) return EFI_INVALID_PARAMETER;
        *DriverHandle = list->driverHandle;
        return EFI_SUCCESS;
      },
      This, PackageListHandle, DriverHandle);
}

}  // namespace vesk::host
