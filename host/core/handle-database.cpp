// Handle database: handles in creation order, protocol interfaces per handle, open
// records with the OpenProtocol attribute rules, protocol-notify registrations and the
// locate services.
#include <algorithm>

#include "host/core/core.h"
#include "host/device-path/device-path-utils.h"

namespace vesk::host {
namespace internal {

namespace {

// Handles, their protocol entries and each GUID's holders map are kept in step here, and Install,
// RemoveEntry and DestroyHandle must update them together. The EFIAPI services check the task
// level and arguments, then call Core for the work; the Platform methods mostly go to Core
// directly. Removing or replacing an interface, or opening it exclusively, first disconnects the
// drivers holding it, which can change the database, so entries are looked up again afterwards.
// NotifyInstalled queues a handle on the matching registrations and signals their events; the
// locate services then drain those queues.
constexpr UINT32 kByDriverExclusive = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;

// Pairs taken from one variadic call; more than this is a missing terminator.
constexpr size_t kMaxVariadicPairs = 256;

// The whole value is compared, not single bits, so BY_DRIVER|EXCLUSIVE passes as the one legal
// combination while, say, BY_DRIVER|GET_PROTOCOL is refused.
bool IsLegalOpenAttribute(UINT32 attributes) {
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case kByDriverExclusive:
      return true;
    default:
      return false;
  }
}

// Distinct agents holding `entry` open with exactly BY_DRIVER or BY_DRIVER|EXCLUSIVE.
std::vector<EFI_HANDLE> DriverAgents(const ProtocolEntry &entry) {
  // Handles are copied out so that a caller can disconnect agents while walking the result, even
  // though each disconnect may change `entry.opens`.
  std::vector<EFI_HANDLE> agents;
  for (const OpenRecord &o : entry.opens) {
    // The bit test takes in both driver forms but not plain EXCLUSIVE. Opens of A BY_DRIVER for
    // two controllers and B EXCLUSIVE therefore give just {A}.
    if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
        std::find(agents.begin(), agents.end(), o.agent) == agents.end()) {
      agents.push_back(o.agent);
    }
  }
  return agents;
}

// Asks every driver holding (handle, guid) BY_DRIVER to let go, then drops the opens
// nobody has to close (BY_HANDLE, GET, TEST). If opens remain, reconnects the drivers
// that were stopped and answers EFI_ACCESS_DENIED; otherwise EFI_SUCCESS with no open
// left. EFI_NOT_FOUND if the interface vanished meanwhile.
EFI_STATUS ReleaseInterface(Core &c, HandleRecord *h, const EFI_GUID &guid, void *interface) {
  // Each agent is asked once. One that refuses stays in the open list, the next round finds nobody
  // new to ask, and the loop ends.
  std::vector<EFI_HANDLE> stopped;
  // A disconnect can lead to another driver opening the interface, so the agents are collected
  // anew each round. The bound of 64 rounds ends the loop even if new agents keep turning up.
  for (int round = 0; round < 64; ++round) {
    ProtocolEntry *entry = c.FindProtocol(h, guid);
    if (!h->alive || entry == nullptr || entry->interface != interface) return EFI_NOT_FOUND;
    std::vector<EFI_HANDLE> agents = DriverAgents(*entry);
    bool progress = false;
    for (EFI_HANDLE agent : agents) {
      if (std::find(stopped.begin(), stopped.end(), agent) != stopped.end()) continue;
      stopped.push_back(agent);
      c.Disconnect(h, agent, nullptr);
      progress = true;
    }
    if (!progress) break;
  }
  // The entry found inside the loop may be stale after the last Disconnect, so presence and
  // interface pointer are checked once more before the opens are touched.
  ProtocolEntry *entry = c.FindProtocol(h, guid);
  if (!h->alive || entry == nullptr || entry->interface != interface) return EFI_NOT_FOUND;
  auto &opens = entry->opens;
  opens.erase(std::remove_if(opens.begin(), opens.end(),
                             [](const OpenRecord &o) {
                               return o.attributes == EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL ||
                                      o.attributes == EFI_OPEN_PROTOCOL_GET_PROTOCOL ||
                                      o.attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
                             }),
              opens.end());
  // What is left now are child-controller and exclusive opens, or drivers that would not stop. Any
  // one of them blocks the release.
  if (!opens.empty()) {
    if (!stopped.empty()) c.Connect(h, nullptr, nullptr, true);
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// ---- EFIAPI services -----------------------------------------------------------------

EFI_STATUS EFIAPI InstallProtocolInterfaceService(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                                  VOID *interface) {
  // A level that is too high is recorded as a fault, but the result is ignored and the service
  // carries on. The other services here treat the level check the same way.
  C().CheckLevel("InstallProtocolInterface", kAtMostNotify);
  if (type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return C().Install(handle, protocol, interface);
}

EFI_STATUS EFIAPI ReinstallProtocolInterfaceService(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *oldInterface,
                                                    VOID *newInterface) {
  C().CheckLevel("ReinstallProtocolInterface", kAtMostNotify);
  return C().Reinstall(handle, protocol, oldInterface, newInterface);
}

EFI_STATUS EFIAPI UninstallProtocolInterfaceService(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface) {
  C().CheckLevel("UninstallProtocolInterface", kAtMostNotify);
  return C().Uninstall(handle, protocol, interface);
}

EFI_STATUS EFIAPI HandleProtocolService(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  C().CheckLevel("HandleProtocol", kAtMostNotify);
  Core &c = C();
  // The firmware image stands as agent and there is no controller, so repeated calls for one
  // protocol raise the count of a single open record instead of adding more.
  return c.Open(handle, protocol, interface, c.firmwareImage, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS EFIAPI RegisterProtocolNotifyService(const EFI_GUID *protocol, EFI_EVENT event, VOID **registration) {
  C().CheckLevel("RegisterProtocolNotify", kAtMostNotify);
  Core &c = C();
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  EventRecord *e = c.LookupEvent(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  auto r = std::make_unique<Registration>();
  // The registration points at the interned GUID, so the caller's own copy need not outlive the
  // call. Interning also works for a protocol that no handle carries yet.
  r->protocol = &c.Intern(*protocol)->guid;
  r->event = e;
  *registration = r.get();
  // The address of the Registration is the key the caller holds. Moving the unique_ptr into the
  // list leaves that address unchanged, also when the list grows later.
  c.registrations.push_back(std::move(r));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleService(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                                      UINTN *bufferSize, EFI_HANDLE *buffer) {
  C().CheckLevel("LocateHandle", kAtMostNotify);
  Core &c = C();
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<HandleRecord *> found = c.Search(type, protocol, key, &status);
  if (EFI_ERROR(status)) return status;
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (found.empty()) return EFI_NOT_FOUND;
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // With 8-byte handles, three matches need 24 bytes: a caller offering 16 gets 24 back and can
  // retry. Returning before the queue is popped means the retry finds the same registration entry.
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < found.size(); ++i) buffer[i] = found[i];
  *bufferSize = needed;
  // Only now has the handle reached the caller, so only now does it leave the queue. Search
  // already resolved this key, so the lookup cannot give null here.
  if (type == ByRegisterNotify) c.LookupRegistration(key)->fresh.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleBufferService(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                                            UINTN *count, EFI_HANDLE **buffer) {
  C().CheckLevel("LocateHandleBuffer", kAtMostNotify);
  Core &c = C();
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<HandleRecord *> found = c.Search(type, protocol, key, &status);
  // On a bad search argument the caller's count and buffer stay untouched; they are cleared only
  // once the search itself has succeeded, and so read 0 and null for EFI_NOT_FOUND.
  if (EFI_ERROR(status)) return status;
  *count = 0;
  *buffer = nullptr;
  if (found.empty()) return EFI_NOT_FOUND;
  void *block = nullptr;
  // The block is charged to whoever called this service, found by the return address. That
  // expression has to stay in the service's own body: inside a helper it would yield an address in
  // the service instead.
  status = c.Allocate(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &block,
                      c.OwnerOf(__builtin_return_address(0)));
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  auto *out = static_cast<EFI_HANDLE *>(block);
  for (size_t i = 0; i < found.size(); ++i) out[i] = found[i];
  *count = found.size();
  *buffer = out;
  // A failed allocation has already returned above, so the handle is still queued for the next
  // attempt in that case.
  if (type == ByRegisterNotify) c.LookupRegistration(key)->fresh.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocolService(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
  C().CheckLevel("LocateProtocol", kAtMostNotify);
  Core &c = C();
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration == nullptr) {
    HandleRecord *h = c.FirstHandleWith(*protocol);
    if (h == nullptr) return EFI_NOT_FOUND;
    *interface = c.FindProtocol(h, *protocol)->interface;
    return EFI_SUCCESS;
  }
  Registration *r = c.LookupRegistration(registration);
  if (r == nullptr) return EFI_NOT_FOUND;
  // Every handle looked at is taken off the queue, whether or not it still carries the protocol,
  // so successive calls move on to later installations. The test uses the protocol passed to this
  // call, not the registered one.
  while (!r->fresh.empty()) {
    HandleRecord *h = r->fresh.front();
    r->fresh.pop_front();
    if (ProtocolEntry *e = c.FindProtocol(h, *protocol)) {
      *interface = e->interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI LocateDevicePathService(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath,
                                          EFI_HANDLE *device) {
  C().CheckLevel("LocateDevicePath", kAtMostNotify);
  Core &c = C();
  if (protocol == nullptr || devicePath == nullptr || *devicePath == nullptr) return EFI_INVALID_PARAMETER;
  bool valid = false;
  const auto *source = reinterpret_cast<const uint8_t *>(*devicePath);
  size_t sourceSize = DevicePathInstanceSize(*devicePath, &valid);
  if (!valid) return EFI_NOT_FOUND;
  // Node boundaries of the input instance: a match must end on one of them.
  std::vector<size_t> boundaries{0};
  // Adding up node lengths gives ascending offsets, which the binary search below depends on.
  // Nodes of 12 and 8 bytes give {0, 12, 20}, so a candidate of 12 bytes can match and one of 10
  // cannot.
  for (size_t at = 0; at < sourceSize;) {
    at += DevicePathNodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(source + at));
    boundaries.push_back(at);
  }
  HandleRecord *best = nullptr;
  size_t bestSize = 0;
  for (HandleRecord *h : c.HandlesWith(*protocol)) {
    ProtocolEntry *pathEntry = c.FindProtocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (pathEntry == nullptr || pathEntry->interface == nullptr) continue;
    bool ok = false;
    size_t size = DevicePathInstanceSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(pathEntry->interface), &ok);
    // Dropping longer candidates here also keeps the memcmp below from reading past the end of the
    // input path.
    if (!ok || size > sourceSize) continue;
    if (!std::binary_search(boundaries.begin(), boundaries.end(), size)) continue;
    if (std::memcmp(source, pathEntry->interface, size) != 0) continue;
    // Only a strictly longer match replaces the best one, so among equal lengths the handle that
    // came first from HandlesWith stays.
    if (best == nullptr || size > bestSize) {
      best = h;
      bestSize = size;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  // The null check comes after the search, so a path without any match answers EFI_NOT_FOUND even
  // when `device` is null. On success the caller's path pointer moves past the matched part,
  // leaving the remainder.
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  *device = best;
  *devicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(source) + bestSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenProtocolService(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface, EFI_HANDLE agent,
                                      EFI_HANDLE controller, UINT32 attributes) {
  C().CheckLevel("OpenProtocol", kAtMostNotify);
  return C().Open(handle, protocol, interface, agent, controller, attributes);
}

EFI_STATUS EFIAPI CloseProtocolService(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                       EFI_HANDLE controller) {
  C().CheckLevel("CloseProtocol", kAtMostNotify);
  return C().Close(handle, protocol, agent, controller);
}

EFI_STATUS EFIAPI OpenProtocolInformationService(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                 EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entryBuffer, UINTN *entryCount) {
  C().CheckLevel("OpenProtocolInformation", kAtMostNotify);
  Core &c = C();
  if (protocol == nullptr || entryBuffer == nullptr || entryCount == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *h = c.Lookup(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *e = c.FindProtocol(h, *protocol);
  if (e == nullptr) return EFI_NOT_FOUND;
  size_t n = e->opens.size();
  void *block = nullptr;
  // Even with no entries the caller gets a block to free, as it would on firmware.
  EFI_STATUS status =
      c.Allocate(EfiBootServicesData, std::max<size_t>(n, 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &block,
                 c.OwnerOf(__builtin_return_address(0)));
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  auto *out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(block);
  for (size_t i = 0; i < n; ++i) {
    const OpenRecord &o = e->opens[i];
    // The fields are copied, so opens and closes made later do not change the block the caller
    // received.
    out[i] = EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{o.agent, o.controller, o.attributes, o.count};
  }
  *entryBuffer = out;
  *entryCount = n;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProtocolsPerHandleService(EFI_HANDLE handle, EFI_GUID ***protocolBuffer, UINTN *count) {
  C().CheckLevel("ProtocolsPerHandle", kAtMostNotify);
  Core &c = C();
  if (protocolBuffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *h = c.Lookup(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  size_t n = h->protocols.size();
  void *block = nullptr;
  EFI_STATUS status = c.Allocate(EfiBootServicesData, std::max<size_t>(n, 1) * sizeof(EFI_GUID *), &block,
                                 c.OwnerOf(__builtin_return_address(0)));
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  auto *out = static_cast<EFI_GUID **>(block);
  // The array holds pointers to the interned GUIDs, not copies. The caller frees the array alone
  // and must not free or write to the GUIDs.
  for (size_t i = 0; i < n; ++i) out[i] = const_cast<EFI_GUID *>(h->protocols[i]->guid);
  *protocolBuffer = out;
  *count = n;
  return EFI_SUCCESS;
}

using Pair = InterfacePair;

// Reads (GUID, interface) pairs up to the null GUID. False when the list is longer than
// any caller could mean, so a missing terminator cannot walk the stack for ever.
bool CollectPairs(__builtin_ms_va_list &args, std::vector<Pair> *pairs) {
  for (;;) {
    auto *guid = __builtin_va_arg(args, const EFI_GUID *);
    // The terminator is tested before an interface is read, so a null GUID needs no partner behind
    // it.
    if (guid == nullptr) return true;
    void *interface = __builtin_va_arg(args, void *);
    // Exactly 256 pairs followed by the null GUID are accepted; a 257th pair makes the call fail.
    if (pairs->size() == kMaxVariadicPairs) return false;
    pairs->push_back({guid, interface});
  }
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesService(EFI_HANDLE *handle, ...) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<Pair> pairs;
  // EFIAPI functions use the Microsoft calling convention, so the argument list must be walked
  // with the ms_va builtins; the ordinary va_list may have another layout on the host.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  bool complete = CollectPairs(args, &pairs);
  __builtin_ms_va_end(args);
  if (!complete) return EFI_INVALID_PARAMETER;
  return InstallInterfacePairs(C(), handle, pairs);
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesService(EFI_HANDLE handle, ...) {
  std::vector<Pair> pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  bool complete = CollectPairs(args, &pairs);
  __builtin_ms_va_end(args);
  if (!complete) return EFI_INVALID_PARAMETER;
  return UninstallInterfacePairs(C(), handle, pairs);
}

}  // namespace

// Makes the pair reader available outside the anonymous namespace. The list is taken by reference,
// so the caller's list advances, and ending it remains the caller's job.
bool CollectInterfacePairs(__builtin_ms_va_list &args, std::vector<InterfacePair> *pairs) {
  return CollectPairs(args, pairs);
}

EFI_STATUS InstallInterfacePairs(Core &c, EFI_HANDLE *handle, const std::vector<InterfacePair> &pairs) {
  c.CheckLevel("InstallMultipleProtocolInterfaces", kAtMostNotify);
  if (handle == nullptr) return EFI_INVALID_PARAMETER;

  // Two handles with the same device path would make the path ambiguous; refuse before
  // anything is installed.
  for (const Pair &p : pairs) {
    // A device path entry with a null interface has no path to compare, so it skips the duplicate
    // test.
    if (!GuidEquals(*p.guid, EFI_DEVICE_PATH_PROTOCOL_GUID) || p.interface == nullptr) continue;
    const auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p.interface);
    for (HandleRecord *h : c.HandlesWith(EFI_DEVICE_PATH_PROTOCOL_GUID)) {
      ProtocolEntry *e = c.FindProtocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID);
      if (e->interface != nullptr &&
          DevicePathEqual(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(e->interface), path)) {
        return EFI_ALREADY_STARTED;
      }
    }
  }

  // Notifications wait until every pair is in, so a listener never sees half a set.
  EFI_TPL old = c.Raise(std::max(c.currentTpl, TPL_NOTIFY));
  // The first Install writes a new handle through `handle` when it was null, and the later pairs
  // then land on that same handle. The saved value lets a failed call hand back what the caller
  // passed in.
  EFI_HANDLE original = *handle;
  EFI_STATUS status = EFI_SUCCESS;
  size_t installed = 0;
  // `installed` counts successes only. If the third of three pairs fails it is 2, and the rollback
  // removes pairs 1 and 0; for a new handle, removing pair 0 empties and so destroys it.
  for (; installed < pairs.size(); ++installed) {
    status = c.Install(handle, pairs[installed].guid, pairs[installed].interface, false);
    if (EFI_ERROR(status)) break;
  }
  if (EFI_ERROR(status)) {
    while (installed > 0) {
      --installed;
      c.Uninstall(*handle, pairs[installed].guid, pairs[installed].interface);
    }
    *handle = original;
  } else {
    // With an empty list and a null handle this lookup gives null, which does no harm because the
    // loop below then has nothing to notify.
    HandleRecord *h = c.Lookup(*handle);
    for (const Pair &p : pairs) c.NotifyInstalled(h, *p.guid);
  }
  // Success and rollback both lower the level here. A return added between Raise and this line
  // would leave the caller at the raised level.
  c.Restore(old);
  return status;
}

EFI_STATUS UninstallInterfacePairs(Core &c, EFI_HANDLE handle, const std::vector<InterfacePair> &pairs) {
  c.CheckLevel("UninstallMultipleProtocolInterfaces", kAtMostNotify);
  HandleRecord *h = c.Lookup(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // Every pair must be present before anything goes, so that a refusal can always put
  // back what was removed (the handle must not vanish halfway).
  for (const Pair &p : pairs) {
    ProtocolEntry *e = c.FindProtocol(h, *p.guid);
    if (e == nullptr || e->interface != p.interface) return EFI_INVALID_PARAMETER;
  }
  size_t removed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (; removed < pairs.size(); ++removed) {
    // The last protocol's removal would free the handle; keep it until all succeeded.
    ProtocolEntry *e = c.FindProtocol(h, *pairs[removed].guid);
    // The entry is checked again because releasing an earlier pair can change the handle through
    // its drivers. It also catches a pair listed twice: both copies pass the first loop, the
    // second is gone here, and the rollback puts the first back.
    if (e == nullptr || e->interface != pairs[removed].interface) {
      status = EFI_INVALID_PARAMETER;
      break;
    }
    status = ReleaseInterface(c, h, *pairs[removed].guid, pairs[removed].interface);
    if (EFI_ERROR(status)) break;
    // RemoveEntry leaves an empty handle alive, unlike Uninstall, so `h` stays usable for the
    // rollback.
    c.RemoveEntry(h, c.FindProtocol(h, *pairs[removed].guid));
  }
  if (EFI_ERROR(status)) {
    while (removed > 0) {
      --removed;
      // Install writes through its handle argument, so it gets a local copy. As the copy is not
      // null, the protocol returns to the same handle instead of a new one.
      EFI_HANDLE same = h;
      c.Install(&same, pairs[removed].guid, pairs[removed].interface);
    }
    // The cause is not passed on: an EFI_ACCESS_DENIED from ReleaseInterface also reaches the
    // caller as EFI_INVALID_PARAMETER.
    return EFI_INVALID_PARAMETER;
  }
  if (h->protocols.empty()) c.DestroyHandle(h);
  return EFI_SUCCESS;
}

// ---- Core ------------------------------------------------------------------------------

InternedProtocol *Core::Intern(const EFI_GUID &guid) {
  // There is one record per GUID, created on first use. It sits behind a unique_ptr, so entries
  // and registrations can keep pointers into it while the map grows.
  auto it = internedGuids.find(guid);
  if (it == internedGuids.end()) {
    auto record = std::make_unique<InternedProtocol>();
    record->guid = guid;
    it = internedGuids.emplace(guid, std::move(record)).first;
  }
  return it->second.get();
}

// The result is a separate list, so a caller may install or remove protocols while walking it. An
// unknown GUID gives an empty list and is not interned by the question.
std::vector<HandleRecord *> Core::HandlesWith(const EFI_GUID &guid) const {
  std::vector<HandleRecord *> out;
  auto it = internedGuids.find(guid);
  if (it == internedGuids.end()) return out;
  out.reserve(it->second->holders.size());
  for (const auto &[serial, h] : it->second->holders) out.push_back(h);
  return out;
}

// Reads the first entry of the holders map directly, which spares LocateProtocol from building the
// whole list for one handle.
HandleRecord *Core::FirstHandleWith(const EFI_GUID &guid) const {
  auto it = internedGuids.find(guid);
  if (it == internedGuids.end() || it->second->holders.empty()) return nullptr;
  return it->second->holders.begin()->second;
}

// The entry must belong to `h`, because the search result is erased without a test for a miss. An
// emptied handle is left alive, and the caller decides whether to destroy it.
void Core::RemoveEntry(HandleRecord *h, ProtocolEntry *entry) {
  // This has to come first: erasing the entry from the list destroys it, and `entry->interned`
  // could not be read afterwards.
  entry->interned->holders.erase(h->serial);
  auto &list = h->protocols;
  list.erase(std::find_if(list.begin(), list.end(), [entry](const auto &p) { return p.get() == entry; }));
  h->modifiedKey = ++modificationKey;
}

// The pointer is looked up in the live set before it is cast, so a stale or made-up handle gives
// null without its memory being read.
HandleRecord *Core::Lookup(EFI_HANDLE handle) const {
  if (handle == nullptr || liveHandles.count(handle) == 0) return nullptr;
  return static_cast<HandleRecord *>(handle);
}

HandleRecord *Core::NewHandle() {
  auto record = std::make_unique<HandleRecord>();
  // Serials only rise, so appending keeps `handles` sorted by serial, which the binary search in
  // DestroyHandle relies on.
  record->serial = ++handleSerial;
  HandleRecord *h = record.get();
  // `allHandles` owns the record for good, while `handles` and `liveHandles` only point to it and
  // lose it on destruction.
  allHandles.push_back(std::move(record));
  handles.push_back(h);
  liveHandles.insert(h);
  return h;
}

void Core::DestroyHandle(HandleRecord *h) {
  // A second call for the same handle does nothing. Without this test the search below could erase
  // a different handle, as this one has already left the list.
  if (!h->alive) return;
  h->alive = false;
  // The holders maps are reached through the entries, so they are cleaned before the entries go.
  for (const auto &p : h->protocols) p->interned->holders.erase(h->serial);
  h->protocols.clear();
  // Live handles stay in creation order, so the serial finds this one.
  handles.erase(std::lower_bound(handles.begin(), handles.end(), h,
                                 [](const HandleRecord *a, const HandleRecord *b) { return a->serial < b->serial; }));
  liveHandles.erase(h);
  // Registrations keep the handle in their queues: the record is never freed, and every
  // hand-out passes over a handle whose protocol is gone (a dead handle has none). Taking
  // it out of every queue here cost a walk of each queue per handle.
}

ProtocolEntry *Core::FindProtocol(HandleRecord *h, const EFI_GUID &guid) {
  // Null is accepted so that the result of Lookup can be passed straight in. The `alive` test
  // makes dead handles still waiting in a registration queue come out as having no protocol.
  if (h == nullptr || !h->alive) return nullptr;
  for (auto &p : h->protocols) {
    if (GuidEquals(*p->guid, guid)) return p.get();
  }
  return nullptr;
}

Registration *Core::LookupRegistration(void *key) const {
  for (const auto &r : registrations) {
    // The key is only compared as an address and not dereferenced, so any pointer a driver passes
    // can be tested.
    if (r.get() == key && r->alive) return r.get();
  }
  return nullptr;
}

void Core::NotifyInstalled(HandleRecord *h, const EFI_GUID &guid) {
  // Events are gathered first and signalled after the walk, so every matching queue holds the
  // handle before any listener is told, and a listener that registers again cannot disturb the
  // loop over `registrations`.
  std::vector<EventRecord *> events;
  for (auto &r : registrations) {
    if (!r->alive || !GuidEquals(*r->protocol, guid)) continue;
    r->fresh.push_back(h);
    events.push_back(r->event);
  }
  for (EventRecord *e : events) {
    // An event signalled earlier in this loop may have led to this one being closed.
    if (e->alive) Signal(e);
  }
}

EFI_STATUS Core::Install(EFI_HANDLE *handle, const EFI_GUID *protocol, void *interface, bool notify) {
  if (handle == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  // The entries a handle database keeps come from pool on firmware.
  if (failInstallAtCall != 0 && ++installCalls == failInstallAtCall) {
    // The failure fires once. Armed with 3, the first two calls go through, the third answers
    // EFI_OUT_OF_RESOURCES, and later calls work again. Calls are counted only while it is armed.
    failInstallAtCall = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  HandleRecord *h = nullptr;
  if (*handle != nullptr) {
    h = Lookup(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    // A handle carries each protocol at most once, so a second install of the same GUID is refused
    // even with the same interface pointer.
    if (FindProtocol(h, *protocol) != nullptr) return EFI_INVALID_PARAMETER;
  } else {
    // A new handle is made only after every refusal above, so a failed install leaves no empty
    // handle behind.
    h = NewHandle();
  }
  auto entry = std::make_unique<ProtocolEntry>();
  entry->interned = Intern(*protocol);
  entry->guid = &entry->interned->guid;
  entry->interface = interface;
  entry->interned->holders.emplace(h->serial, h);
  h->protocols.push_back(std::move(entry));
  h->modifiedKey = ++modificationKey;
  *handle = h;
  // This comes last so that a listener finds the entry, the holders map and the caller's handle
  // already up to date.
  if (notify) NotifyInstalled(h, *protocol);
  return EFI_SUCCESS;
}

EFI_STATUS Core::Uninstall(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface) {
  HandleRecord *h = Lookup(handle);
  if (h == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *e = FindProtocol(h, *protocol);
  if (e == nullptr || e->interface != interface) return EFI_NOT_FOUND;
  EFI_STATUS status = ReleaseInterface(*this, h, *protocol, interface);
  if (EFI_ERROR(status)) return status;
  // The earlier pointer may be stale after the release. Success from ReleaseInterface means the
  // entry is still there with the same interface, so the lookup cannot give null.
  RemoveEntry(h, FindProtocol(h, *protocol));
  // A handle exists only as long as it carries a protocol, so removing the last one makes the
  // handle invalid for later calls.
  if (h->protocols.empty()) DestroyHandle(h);
  return EFI_SUCCESS;
}

EFI_STATUS Core::Reinstall(EFI_HANDLE handle, const EFI_GUID *protocol, void *oldInterface, void *newInterface) {
  HandleRecord *h = Lookup(handle);
  if (h == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *e = FindProtocol(h, *protocol);
  if (e == nullptr || e->interface != oldInterface) return EFI_NOT_FOUND;
  EFI_STATUS status = ReleaseInterface(*this, h, *protocol, oldInterface);
  if (EFI_ERROR(status)) return status;
  e = FindProtocol(h, *protocol);
  // The pointer is swapped within the existing entry, so the protocol keeps its place on the
  // handle and the holders map needs no change.
  e->interface = newInterface;
  h->modifiedKey = ++modificationKey;
  NotifyInstalled(h, *protocol);
  // Drivers forced off the old interface get the chance to open the new one.
  Connect(h, nullptr, nullptr, true);
  return EFI_SUCCESS;
}

EFI_STATUS Core::Open(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agent,
                      EFI_HANDLE controller, UINT32 attributes) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  // A pure test returns no interface, so it alone may pass null here.
  if (interface == nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_INVALID_PARAMETER;
  HandleRecord *h = Lookup(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *e = FindProtocol(h, *protocol);
  // This is tested before the attributes, so a missing protocol answers EFI_UNSUPPORTED even when
  // the attribute value is illegal too.
  if (e == nullptr) {
    if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && interface != nullptr) *interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  if (!IsLegalOpenAttribute(attributes)) return EFI_INVALID_PARAMETER;
  bool needsAgent = attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER || attributes == EFI_OPEN_PROTOCOL_BY_DRIVER ||
                    attributes == EFI_OPEN_PROTOCOL_EXCLUSIVE || attributes == kByDriverExclusive;
  // A plain EXCLUSIVE open needs a valid agent but no controller; the driver forms and
  // BY_CHILD_CONTROLLER need both.
  bool needsController = needsAgent && attributes != EFI_OPEN_PROTOCOL_EXCLUSIVE;
  if (needsAgent && Lookup(agent) == nullptr) return EFI_INVALID_PARAMETER;
  if (needsController && Lookup(controller) == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER && handle == controller) return EFI_INVALID_PARAMETER;

  bool disconnectDrivers = false;
  if (attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) {
    // All records are searched for an exclusive holder before any driver is considered, so the
    // answer does not depend on record order. The agent's own BY_DRIVER|EXCLUSIVE open also leads
    // to a denial.
    for (const OpenRecord &o : e->opens) {
      if ((o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) return EFI_ACCESS_DENIED;
    }
    for (const OpenRecord &o : e->opens) {
      if (o.attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) {
        // Another driver is turned away, while the same agent gets the interface with
        // EFI_ALREADY_STARTED. Neither case adds a record or raises a count.
        if (o.agent != agent) return EFI_ACCESS_DENIED;
        *interface = e->interface;
        return EFI_ALREADY_STARTED;
      }
    }
  } else if (attributes == kByDriverExclusive) {
    for (const OpenRecord &o : e->opens) {
      if (o.attributes == kByDriverExclusive) {
        if (o.agent != agent) return EFI_ACCESS_DENIED;
        *interface = e->interface;
        return EFI_ALREADY_STARTED;
      }
    }
    // Plain EXCLUSIVE blocks the request, but plain BY_DRIVER does not: such drivers are
    // disconnected below.
    for (const OpenRecord &o : e->opens) {
      if (o.attributes == EFI_OPEN_PROTOCOL_EXCLUSIVE) return EFI_ACCESS_DENIED;
    }
    disconnectDrivers = true;
  } else if (attributes == EFI_OPEN_PROTOCOL_EXCLUSIVE) {
    for (const OpenRecord &o : e->opens) {
      if ((o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) return EFI_ACCESS_DENIED;
    }
    disconnectDrivers = true;
  }

  if (disconnectDrivers) {
    // Disconnecting can remove or replace the interface. The saved pointer shows whether the entry
    // found afterwards is still the one the request was checked against.
    void *current = e->interface;
    for (EFI_HANDLE holder : DriverAgents(*e)) Disconnect(h, holder, nullptr);
    e = FindProtocol(h, *protocol);
    if (e == nullptr || e->interface != current) return EFI_ACCESS_DENIED;
    // A driver that did not let go still has its record, and the exclusive open is then refused.
    for (const OpenRecord &o : e->opens) {
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) return EFI_ACCESS_DENIED;
    }
  }

  bool merged = false;
  for (OpenRecord &o : e->opens) {
    // Three equal GET_PROTOCOL opens give one record with count 3; the same open for another
    // controller starts a second record. OpenProtocolInformation reports these counts.
    if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
      ++o.count;
      merged = true;
      break;
    }
  }
  if (!merged) e->opens.push_back(OpenRecord{agent, controller, attributes, 1});
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = e->interface;
  return EFI_SUCCESS;
}

EFI_STATUS Core::Close(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent, EFI_HANDLE controller) {
  HandleRecord *h = Lookup(handle);
  if (h == nullptr || protocol == nullptr || agent == nullptr) return EFI_INVALID_PARAMETER;
  // A null controller is allowed and matches records opened without one, such as those
  // HandleProtocol makes.
  if (controller != nullptr && Lookup(controller) == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry *e = FindProtocol(h, *protocol);
  if (e == nullptr) return EFI_NOT_FOUND;
  auto &opens = e->opens;
  // Attributes and counts play no part, so one call removes every record of this agent and
  // controller, for example a GET_PROTOCOL open with count 3 together with a BY_DRIVER open.
  auto end = std::remove_if(opens.begin(), opens.end(),
                            [&](const OpenRecord &o) { return o.agent == agent && o.controller == controller; });
  if (end == opens.end()) return EFI_NOT_FOUND;
  opens.erase(end, opens.end());
  return EFI_SUCCESS;
}

void Core::CloseOpensByAgent(EFI_HANDLE agent) {
  // Only the open records of live handles are touched. The agent is compared by value, so it need
  // not be a live handle itself, and no driver is disconnected.
  for (HandleRecord *h : handles) {
    for (auto &p : h->protocols) {
      auto &opens = p->opens;
      opens.erase(std::remove_if(opens.begin(), opens.end(), [agent](const OpenRecord &o) { return o.agent == agent; }),
                  opens.end());
    }
  }
}

std::vector<HandleRecord *> Core::Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key,
                                         EFI_STATUS *status) {
  std::vector<HandleRecord *> found;
  *status = EFI_SUCCESS;
  switch (type) {
    case AllHandles:
      found = handles;
      break;
    case ByProtocol:
      if (protocol == nullptr) {
        *status = EFI_INVALID_PARAMETER;
        break;
      }
      found = HandlesWith(*protocol);
      break;
    case ByRegisterNotify: {
      // The registration decides which protocol is meant, so the `protocol` argument is ignored
      // for this search type.
      Registration *r = key == nullptr ? nullptr : LookupRegistration(key);
      if (r == nullptr) {
        *status = EFI_INVALID_PARAMETER;
        break;
      }
      // One handle per call; entries whose protocol has gone since are dropped. The
      // caller pops the front only once it has delivered it.
      while (!r->fresh.empty() && FindProtocol(r->fresh.front(), *r->protocol) == nullptr) r->fresh.pop_front();
      // At most one handle is returned, however many wait. It stays at the front of the queue
      // until the caller pops it.
      if (!r->fresh.empty()) found.push_back(r->fresh.front());
      break;
    }
    default:
      *status = EFI_INVALID_PARAMETER;
      break;
  }
  return found;
}

// Only the handle and protocol members of the table are set; the others keep what they held.
void FillHandleServices(EFI_BOOT_SERVICES &bs) {
  bs.InstallProtocolInterface = InstallProtocolInterfaceService;
  bs.ReinstallProtocolInterface = ReinstallProtocolInterfaceService;
  bs.UninstallProtocolInterface = UninstallProtocolInterfaceService;
  bs.HandleProtocol = HandleProtocolService;
  bs.RegisterProtocolNotify = RegisterProtocolNotifyService;
  bs.LocateHandle = LocateHandleService;
  bs.LocateDevicePath = LocateDevicePathService;
  bs.OpenProtocol = OpenProtocolService;
  bs.CloseProtocol = CloseProtocolService;
  bs.OpenProtocolInformation = OpenProtocolInformationService;
  bs.ProtocolsPerHandle = ProtocolsPerHandleService;
  bs.LocateHandleBuffer = LocateHandleBufferService;
  bs.LocateProtocol = LocateProtocolService;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfacesService;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfacesService;
}

}  // namespace internal

// ---- Host API ------------------------------------------------------------------------

EFI_STATUS Platform::InstallProtocol(EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface) {
  // Host code goes straight to Core, so no task level is checked on this way in.
  return core_->Install(handle, &protocol, interface);
}

void Platform::FailInstallAt(uint64_t n) {
  // Restarting the count makes `n` relative to this call: 1 fails the very next install, and 0
  // turns the failure off.
  core_->installCalls = 0;
  core_->failInstallAtCall = n;
}

EFI_STATUS Platform::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface) {
  return core_->Uninstall(handle, &protocol, interface);
}

EFI_STATUS Platform::CreateDeviceHandle(const EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *handle) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> bytes = DevicePathBytes(path);
  if (bytes.empty()) return EFI_INVALID_PARAMETER;
  // The installed interface points into this copy, so it must live as long as the handle can be
  // used. The caller's own path may go away after the call.
  core_->hostDevicePaths.push_back(std::move(bytes));
  *handle = nullptr;
  return core_->Install(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, core_->hostDevicePaths.back().data());
}

bool Platform::IsValidHandle(EFI_HANDLE handle) const { return core_->Lookup(handle) != nullptr; }

std::vector<EFI_HANDLE> Platform::Handles() const {
  return std::vector<EFI_HANDLE>(core_->handles.begin(), core_->handles.end());
}

std::vector<EFI_HANDLE> Platform::HandlesWithProtocol(const EFI_GUID &protocol) const {
  std::vector<internal::HandleRecord *> holders = core_->HandlesWith(protocol);
  return std::vector<EFI_HANDLE>(holders.begin(), holders.end());
}

bool Platform::HasProtocol(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  return internal::Core::FindProtocol(core_->Lookup(handle), protocol) != nullptr;
}

void *Platform::GetInterface(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  internal::ProtocolEntry *e = internal::Core::FindProtocol(core_->Lookup(handle), protocol);
  return e == nullptr ? nullptr : e->interface;
}

std::vector<InstalledProtocol> Platform::InstalledProtocols() {
  std::vector<InstalledProtocol> all;
  for (EFI_HANDLE handle : Handles()) {
    EFI_GUID **guids = nullptr;
    UINTN count = 0;
    // This goes through the boot services table, so the level check applies and the returned block
    // must be freed. The GUIDs are copied out first, and a handle that gives an error is skipped.
    if (BootServices()->ProtocolsPerHandle(handle, &guids, &count) != EFI_SUCCESS) continue;
    for (UINTN i = 0; i < count; ++i) all.push_back({handle, *guids[i]});
    BootServices()->FreePool(guids);
  }
  return all;
}

std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Platform::OpenRecords(EFI_HANDLE handle,
                                                                       const EFI_GUID &protocol) const {
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> out;
  internal::ProtocolEntry *e = internal::Core::FindProtocol(core_->Lookup(handle), protocol);
  if (e == nullptr) return out;
  for (const auto &o : e->opens) out.push_back({o.agent, o.controller, o.attributes, o.count});
  return out;
}

size_t Platform::OpenRecordCount(EFI_HANDLE handle, const EFI_GUID &protocol, UINT32 attributes) const {
  size_t n = 0;
  // Zero counts every record; any other value must match exactly, so asking for BY_DRIVER leaves
  // out BY_DRIVER|EXCLUSIVE. Each match adds 1, whatever its open count.
  for (const auto &o : OpenRecords(handle, protocol)) n += attributes == 0 || o.Attributes == attributes;
  return n;
}

size_t Platform::OpenRecordsByAgent(EFI_HANDLE agent) const {
  size_t n = 0;
  for (internal::HandleRecord *h : core_->handles) {
    for (const auto &p : h->protocols) {
      // Records are counted, not opens: one merged from three equal opens adds 1.
      for (const auto &o : p->opens) n += o.agent == agent;
    }
  }
  return n;
}

}  // namespace vesk::host
