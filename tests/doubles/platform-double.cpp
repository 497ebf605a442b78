/*
 * Stands in for the boot services with an in-memory handle database, a tracked pool and chosen
 * failures. A call through the table enters a free function, which records it, in most services
 * checks for an injected status, and then works on the current double, since the services get no
 * context argument. Handles, their protocols and their opens live in records the double owns.
 * Buffers handed to callers come from the same tracked pool as AllocatePool, so they are released
 * with FreePool and are subject to the same allocation failures.
 */
#include "tests/doubles/platform-double.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "support/fault-report.h"
#include "support/memory.h"
#include "tests/doubles/refusals.h"

namespace vesk::test {
namespace {

// The most recently constructed double; each one remembers its predecessor, so they nest like a
// stack.
PlatformDouble *current = nullptr;

PlatformDouble &P() { return PlatformDouble::Current(); }

// Only boot services data is accepted. Failures come from the allocation counters in Allocate, not
// from the table of statuses that Fail sets.
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  P().Record({"AllocatePool"});
  if (type != EfiBootServicesData) return EFI_INVALID_PARAMETER;
  return P().Allocate(size, buffer);
}

EFI_STATUS EFIAPI FreePool(VOID *buffer) {
  P().Record({"FreePool"});
  return P().Free(buffer);
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface) {
  // Recorded before any check, so calls that are refused or made to fail appear in the call list
  // as well.
  P().Record({"HandleProtocol", handle, guid});
  EFI_STATUS status;
  if (P().Failing("HandleProtocol", &status)) return status;
  if (guid == nullptr || interface == nullptr || !P().IsHandle(handle)) return EFI_INVALID_PARAMETER;
  // Presence is tested separately from the interface pointer, because a protocol may be installed
  // with a null interface and must still be found.
  if (!P().Has(handle, *guid)) {
    *interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  *interface = P().Interface(handle, *guid);
  return EFI_SUCCESS;
}

// The oldest live handle carrying the protocol wins. When there is none, the caller's output is
// left untouched.
EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *guid, VOID *registration, VOID **interface) {
  P().Record({"LocateProtocol", nullptr, guid});
  void *found = P().First(*guid);
  if (found == nullptr) return EFI_NOT_FOUND;
  *interface = found;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *guid, VOID *interface) {
  P().Record({"UninstallProtocolInterface", handle, guid});
  EFI_STATUS status;
  if (P().Failing("UninstallProtocolInterface", &status)) return status;
  return P().Uninstall(handle, *guid, interface);
}

// Changes nothing in the database: opens and protocols stay as they are after a success. A request
// for a single child is refused.
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  Call call{"DisconnectController", controller};
  call.agent = driver;
  P().Record(call);
  EFI_STATUS status;
  if (P().Failing("DisconnectController", &status)) return status;
  return child == nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *key, UINTN *count,
                                     EFI_HANDLE **buffer) {
  P().Record({"LocateHandleBuffer", nullptr, guid});
  EFI_STATUS status;
  if (P().Failing("LocateHandleBuffer", &status)) return status;
  if (type != AllHandles || count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> handles = P().Handles();
  if (handles.empty()) return EFI_NOT_FOUND;
  void *block = nullptr;
  // The array is a pool block the caller must free. It counts as an allocation, so a countdown set
  // by the test can make this call fail.
  status = P().Allocate(handles.size() * sizeof(EFI_HANDLE), &block);
  if (EFI_ERROR(status)) return status;
  std::memcpy(block, handles.data(), handles.size() * sizeof(EFI_HANDLE));
  *count = handles.size();
  *buffer = static_cast<EFI_HANDLE *>(block);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallMultiple(EFI_HANDLE *handle, ...) {
  P().Record({"InstallMultipleProtocolInterfaces", handle != nullptr ? *handle : nullptr});
  EFI_STATUS status;
  if (P().Failing("InstallMultipleProtocolInterfaces", &status)) return status;
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  // EFIAPI functions use the Microsoft calling convention, so the arguments must be read with the
  // matching va_list kind; the ordinary one would follow the other convention.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  for (;;) {
    const EFI_GUID *guid = __builtin_va_arg(args, const EFI_GUID *);
    // A null GUID ends the list and has no interface after it, so the loop must stop before
    // reading another argument.
    if (guid == nullptr) break;
    pairs.emplace_back(guid, __builtin_va_arg(args, void *));
  }
  __builtin_ms_va_end(args);
  // All or nothing, as the real service.
  for (auto &[guid, interface] : pairs) {
    if (*handle != nullptr && P().Has(*handle, *guid)) return EFI_INVALID_PARAMETER;
  }
  // With a null handle the first pair creates it and stores it through the pointer, and the
  // remaining pairs then land on that same handle.
  for (auto &[guid, interface] : pairs) P().Install(handle, *guid, interface);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  P().Record({"ProtocolsPerHandle", handle});
  EFI_STATUS status;
  if (P().Failing("ProtocolsPerHandle", &status)) return status;
  return P().ProtocolsOf(handle, buffer, count);
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *guid,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **buffer, UINTN *count) {
  P().Record({"OpenProtocolInformation", handle, guid});
  EFI_STATUS status;
  if (P().Failing("OpenProtocolInformation", &status)) return status;
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  return P().OpensOf(handle, *guid, buffer, count);
}

}  // namespace

PlatformDouble::PlatformDouble() : previous_(current) {
  // From here on the service functions reach this object, and the tables point at its own members,
  // so it has to stay at one address.
  current = this;
  // Every slot refuses until a service is given below.
  FillWithRefusals(&boot_);
  FillWithRefusals(&runtime_);
  runtime_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  boot_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  // These assignments must follow the fill, which would otherwise put refusals back over them.
  boot_.AllocatePool = AllocatePool;
  boot_.FreePool = FreePool;
  boot_.HandleProtocol = HandleProtocol;
  boot_.LocateProtocol = LocateProtocol;
  boot_.UninstallProtocolInterface = UninstallProtocolInterface;
  boot_.DisconnectController = DisconnectController;
  boot_.ProtocolsPerHandle = ProtocolsPerHandle;
  boot_.OpenProtocolInformation = OpenProtocolInformation;
  boot_.LocateHandleBuffer = LocateHandleBuffer;
  boot_.InstallMultipleProtocolInterfaces = InstallMultiple;
  system_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_.BootServices = &boot_;
  system_.RuntimeServices = &runtime_;
}

// Releases blocks the test never freed as well as the records of handles already gone. Nested
// doubles must be destroyed in reverse order of construction, because each restores its own
// predecessor.
PlatformDouble::~PlatformDouble() {
  for (auto &[block, size] : blocks_) std::free(block);
  for (Handle *handle : handles_) delete handle;
  current = previous_;
}

// Requires a living double; there is no check for null.
PlatformDouble &PlatformDouble::Current() { return *current; }

// The handle is used unchecked and must belong to this double. Each call appends a separate record
// with an open count of 1, so adding the same agent twice gives two records. Without a matching
// protocol nothing is added.
void PlatformDouble::AddOpen(EFI_HANDLE handle, const EFI_GUID &guid, EFI_HANDLE agent, UINT32 attributes) {
  for (Entry &e : static_cast<Handle *>(handle)->protocols) {
    if (GuidEquals(e.guid, guid)) e.opens.push_back({agent, handle, attributes, 1});
  }
}

EFI_STATUS PlatformDouble::ProtocolsOf(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  if (!IsHandle(handle) || buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  auto &protocols = static_cast<Handle *>(handle)->protocols;
  void *block = nullptr;
  EFI_STATUS status = Allocate(protocols.size() * sizeof(EFI_GUID *), &block);
  if (status != EFI_SUCCESS) return status;
  auto **guids = static_cast<EFI_GUID **>(block);
  // The array holds pointers to the GUIDs inside the handle's own list, not copies. They last only
  // until a protocol is added to or removed from that handle, and the caller frees just the array.
  for (size_t i = 0; i < protocols.size(); ++i) guids[i] = &protocols[i].guid;
  *buffer = guids;
  *count = protocols.size();
  return EFI_SUCCESS;
}

EFI_STATUS PlatformDouble::OpensOf(EFI_HANDLE handle, const EFI_GUID &guid,
                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **buffer, UINTN *count) {
  if (!IsHandle(handle) || buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  for (Entry &e : static_cast<Handle *>(handle)->protocols) {
    if (!GuidEquals(e.guid, guid)) continue;
    void *block = nullptr;
    // A protocol nobody has open still succeeds, with a count of 0 and a block to free; the copy
    // is skipped because an empty vector may have no data pointer.
    EFI_STATUS status = Allocate(e.opens.size() * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &block);
    if (status != EFI_SUCCESS) return status;
    if (!e.opens.empty()) std::memcpy(block, e.opens.data(), e.opens.size() * sizeof e.opens[0]);
    *buffer = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(block);
    *count = e.opens.size();
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// One container keeps creation order and ownership, the other says which handles are valid. The
// record outlives the handle until the double is destroyed, so its address is not reused and a
// stale handle stays recognisable.
EFI_HANDLE PlatformDouble::NewHandle() {
  auto *handle = new Handle;
  handles_.push_back(handle);
  live_.insert(handle);
  return handle;
}

EFI_STATUS PlatformDouble::Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
  if (*handle == nullptr) *handle = NewHandle();
  if (!IsHandle(*handle)) return EFI_INVALID_PARAMETER;
  // A handle carries each GUID at most once, which lets the lookups stop at the first match.
  if (Has(*handle, guid)) return EFI_INVALID_PARAMETER;
  static_cast<Handle *>(*handle)->protocols.push_back({guid, interface, {}});
  return EFI_SUCCESS;
}

EFI_STATUS PlatformDouble::Uninstall(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  if (!IsHandle(handle)) return EFI_INVALID_PARAMETER;
  auto &protocols = static_cast<Handle *>(handle)->protocols;
  // Both the GUID and the interface pointer must match; the right GUID with another pointer gives
  // EFI_NOT_FOUND. Recorded opens do not hold the removal back and vanish with the entry.
  auto it = std::find_if(protocols.begin(), protocols.end(),
                         [&](const Entry &e) { return GuidEquals(e.guid, guid) && e.interface == interface; });
  if (it == protocols.end()) return EFI_NOT_FOUND;
  protocols.erase(it);
  // A handle without protocols is gone, as on the real platform.
  if (protocols.empty()) live_.erase(static_cast<Handle *>(handle));
  return EFI_SUCCESS;
}

// Null means either no such protocol or one installed with a null interface; Has tells the two
// apart.
void *PlatformDouble::Interface(EFI_HANDLE handle, const EFI_GUID &guid) const {
  if (!IsHandle(handle)) return nullptr;
  for (const Entry &e : static_cast<Handle *>(handle)->protocols) {
    if (GuidEquals(e.guid, guid)) return e.interface;
  }
  return nullptr;
}

bool PlatformDouble::Has(EFI_HANDLE handle, const EFI_GUID &guid) const {
  if (!IsHandle(handle)) return false;
  for (const Entry &e : static_cast<Handle *>(handle)->protocols) {
    if (GuidEquals(e.guid, guid)) return true;
  }
  return false;
}

// Compares the pointer value without dereferencing it, so a null or stale handle can be asked
// about. Callers rely on this check before they touch the record.
bool PlatformDouble::IsHandle(EFI_HANDLE handle) const { return live_.count(static_cast<Handle *>(handle)) != 0; }

std::vector<EFI_HANDLE> PlatformDouble::Handles() const {
  std::vector<EFI_HANDLE> result;
  for (Handle *handle : handles_) {
    // A handle from NewHandle is live before it has a protocol, but it is not listed until one is
    // installed.
    if (live_.count(handle) != 0 && !handle->protocols.empty()) result.push_back(handle);
  }
  return result;
}

void *PlatformDouble::First(const EFI_GUID &guid) const {
  for (EFI_HANDLE handle : Handles()) {
    if (Has(handle, guid)) return Interface(handle, guid);
  }
  return nullptr;
}

void PlatformDouble::SetConfigurationTable(const EFI_GUID &guid, void *table) {
  auto it = std::find_if(configuration_.begin(), configuration_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &e) { return GuidEquals(e.VendorGuid, guid); });
  // A null table removes the entry, and removing an absent one does nothing. Any other value
  // replaces the entry for that GUID or adds one.
  if (table == nullptr) {
    if (it != configuration_.end()) configuration_.erase(it);
  } else if (it != configuration_.end()) {
    it->VendorTable = table;
  } else {
    configuration_.push_back({guid, table});
  }
  // The vector may have moved its storage, so both the count and the pointer are published again
  // after every change.
  system_.NumberOfTableEntries = configuration_.size();
  system_.ConfigurationTable = configuration_.empty() ? nullptr : configuration_.data();
}

EFI_STATUS PlatformDouble::Allocate(UINTN size, void **buffer) {
  if (failAll_) return EFI_OUT_OF_RESOURCES;
  // Counts down to a single failure: with 3, two allocations succeed and the third fails. The
  // counter then rests at 0, so later ones succeed again.
  if (failAllocationAt_ > 0 && --failAllocationAt_ == 0) return EFI_OUT_OF_RESOURCES;
  // A request for zero bytes still gets a block of its own, so there is a distinct address to
  // track and free.
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(block, 0xA5, size);  // pool contents are undefined: never zero by chance
  blocks_[block] = size;
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS PlatformDouble::Free(void *buffer) {
  // The lookup comes before the release, so a null, foreign or already freed pointer is counted
  // and reported and never reaches free.
  auto it = blocks_.find(buffer);
  if (it == blocks_.end()) {
    ++invalidFrees_;
    // As the platform does: a test that means to show one takes the report.
    ReportFault("platform", buffer == nullptr ? "FreePool(NULL)" : "FreePool of a pointer that is no pool block");
    return EFI_INVALID_PARAMETER;
  }
  std::free(buffer);
  blocks_.erase(it);
  return EFI_SUCCESS;
}

// The status stays in force for every later call until EFI_SUCCESS clears it. The name must match
// the text the service checks, such as "InstallMultipleProtocolInterfaces"; AllocatePool, FreePool
// and LocateProtocol do not consult it.
void PlatformDouble::Fail(const std::string &service, EFI_STATUS status) {
  if (status == EFI_SUCCESS) {
    failing_.erase(service);
  } else {
    failing_[service] = status;
  }
}

// Writes the status only when it returns true, and does not use the entry up.
bool PlatformDouble::Failing(const std::string &service, EFI_STATUS *status) const {
  auto it = failing_.find(service);
  if (it == failing_.end()) return false;
  *status = it->second;
  return true;
}

// Returns copies, so the result does not change when further calls are recorded.
std::vector<Call> PlatformDouble::CallsTo(const std::string &service) const {
  std::vector<Call> result;
  for (const Call &call : calls_) {
    if (call.service == service) result.push_back(call);
  }
  return result;
}

}  // namespace vesk::test
