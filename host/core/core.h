// Internal state of the simulated platform, shared by the files that implement the
// services. Not for use outside host/: tests and tools go through platform.h.
//
// The EFIAPI service functions carry no context pointer, so each of them reaches this
// state through Platform::Current(). Records handed to drivers as opaque values
// (handles, events, registration keys) are never freed while the platform lives: a
// stale value stays a distinct address that validation can refuse, instead of
// aliasing a newer record.
#pragma once

#include <setjmp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/core/platform.h"
#include "host/pi/pe-image.h"
#include "support/memory.h"
#include "uefi/uefi.h"

namespace vesk::host {
// "TPL_NOTIFY", or "reserved level 5" for a value with no name.
std::string TplText(EFI_TPL tpl);
}  // namespace vesk::host

namespace vesk::host::internal {

// How high a service may be called, from the table of services and levels: up to and
// including `limit`, or (`below`) only under it.
struct LevelRule {
  EFI_TPL limit;
  bool below;
};
inline constexpr LevelRule kApplicationOnly{TPL_APPLICATION, false};
inline constexpr LevelRule kBelowCallback{TPL_CALLBACK, true};
inline constexpr LevelRule kAtMostCallback{TPL_CALLBACK, false};
inline constexpr LevelRule kAtMostNotify{TPL_NOTIFY, false};
inline constexpr LevelRule kBelowHighLevel{TPL_HIGH_LEVEL, true};

struct GuidLess {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

struct OpenRecord {
  EFI_HANDLE agent;
  EFI_HANDLE controller;
  UINT32 attributes;
  UINT32 count;
};

struct HandleRecord;

// A protocol GUID the platform has seen, and the live handles that carry it, in creation
// order: lookups by GUID (LocateProtocol, LocateHandle ByProtocol, the driver bindings of
// ConnectController) cost the same however many handles there are.
struct InternedProtocol {
  EFI_GUID guid;
  std::map<uint64_t, HandleRecord *> holders;  // by HandleRecord::serial
};

struct ProtocolEntry {
  const EFI_GUID *guid;  // interned: stays valid for the platform's lifetime
  void *interface;
  std::vector<OpenRecord> opens;
  InternedProtocol *interned;  // the index this entry's handle is listed in
};

struct HandleRecord {
  uint64_t serial = 0;       // creation order
  uint64_t modifiedKey = 0;  // bumped on every install/reinstall/uninstall
  bool alive = true;
  std::vector<std::unique_ptr<ProtocolEntry>> protocols;  // installation order
};

struct EventRecord {
  UINT32 type = 0;
  EFI_TPL notifyTpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  void *context = nullptr;
  bool inGroup = false;
  EFI_GUID group{};
  bool signaled = false;
  bool queued = false;
  bool alive = true;
  // Timer state, in the platform's simulated time (units of 100 ns).
  EFI_TIMER_DELAY timerType = TimerCancel;
  uint64_t timerDue = 0;
  uint64_t timerPeriod = 0;
};

struct ConsoleRecords;  // text-console.cpp
struct ConsoleRecordsDeleter {
  void operator()(ConsoleRecords *records) const;
};

struct Tracer;  // trace.h
struct TracerDeleter {
  void operator()(Tracer *tracer) const;
};

struct Registration {
  const EFI_GUID *protocol;
  EventRecord *event;
  std::deque<HandleRecord *> fresh;  // handles that installed the protocol since the last hand-out
  bool alive = true;
};

struct PoolBlock {
  EFI_MEMORY_TYPE type;
  size_t size;
  EFI_HANDLE owner;
  uint64_t serial;
};

struct ImageRecord {
  HandleRecord *handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  std::vector<uint8_t> filePath;         // LoadedImage.FilePath storage
  std::vector<uint8_t> imageDevicePath;  // EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL storage
  bool hasImageDevicePath = false;
  std::unique_ptr<MappedImage> mapped;  // null for host-linked images
  std::string name;                     // how the trace names it; empty: its device path text
  EFI_IMAGE_ENTRY_POINT entry = nullptr;
  uint16_t subsystem = 0;
  uintptr_t codeLow = 0, codeHigh = 0;  // owner attribution range; empty for host images
  bool started = false;
  bool running = false;
  sigjmp_buf exitPoint;
  EFI_TPL startTpl = TPL_APPLICATION;  // level the entry point was called at
  const void *tracedCallerAtStart = nullptr;
  int traceDepthAtStart = 0;
  EFI_STATUS exitStatus = EFI_SUCCESS;
  UINTN exitDataSize = 0;
  CHAR16 *exitData = nullptr;
};

struct VariableKey {
  EFI_GUID guid;
  std::u16string name;
  bool operator<(const VariableKey &o) const {
    int c = std::memcmp(&guid, &o.guid, sizeof guid);
    if (c != 0) return c < 0;
    return name < o.name;
  }
};

struct Variable {
  UINT32 attributes;
  std::vector<uint8_t> data;
};

// One variable as a SetVariable call leaves it: its new value, or none (deleted).
struct VariableChange {
  VariableKey key;
  std::optional<Variable> value;
};

struct Core {
  Platform *owner = nullptr;
  EFI_SYSTEM_TABLE systemTable{};
  EFI_BOOT_SERVICES bootServices{};
  EFI_RUNTIME_SERVICES runtimeServices{};
  std::u16string firmwareVendor = u"VESK simulated platform";
  std::vector<EFI_CONFIGURATION_TABLE> configurationTables;

  // Pool and pages.
  std::unordered_map<void *, PoolBlock> pool;
  std::map<uint64_t, UINTN> pages;  // address -> page count
  uint64_t poolSerial = 0;
  uint64_t allocationCalls = 0;
  uint64_t failAllocationAtCall = 0;  // absolute call number; 0 = none armed
  uint64_t failInstallAtCall = 0;     // counted from the arming; 0 = none armed
  uint64_t installCalls = 0;
  uint64_t invalidFrees = 0;
  uint64_t monotonicCount = 0;

  // Handle database.
  std::vector<std::unique_ptr<HandleRecord>> allHandles;  // owner of every record ever made
  std::vector<HandleRecord *> handles;                    // live handles in creation order
  std::unordered_set<const void *> liveHandles;
  uint64_t handleSerial = 0;
  uint64_t modificationKey = 0;
  std::map<EFI_GUID, std::unique_ptr<InternedProtocol>, GuidLess> internedGuids;
  EFI_HANDLE firmwareImage = nullptr;
  EFI_HANDLE platformHandle = nullptr;
  std::vector<std::vector<uint8_t>> hostDevicePaths;  // storage for CreateDeviceHandle

  // Events.
  std::vector<std::unique_ptr<EventRecord>> allEvents;
  std::unordered_set<const void *> liveEvents;
  std::array<std::deque<EventRecord *>, TPL_HIGH_LEVEL + 1> pendingNotifies;
  EFI_TPL currentTpl = TPL_APPLICATION;
  uint64_t now = 0;
  std::vector<std::unique_ptr<Registration>> registrations;
  std::function<bool()> idleHandler;

  // Images.
  std::map<HandleRecord *, std::unique_ptr<ImageRecord>> images;
  std::vector<ImageRecord *> runningImages;
  EFI_HANDLE hostLinkedImage = nullptr;  // what host-linked code stands for (SetHostLinkedImage)

  // Variables.
  std::map<VariableKey, Variable> variables;
  std::set<VariableKey> readOnlyVariables;
  std::string boundVariableFile;
  std::vector<std::string> storeFailures;  // why saves to boundVariableFile failed, in order

  // Faults reported and not yet taken (faults.cpp).
  std::vector<std::string> faults;

  // The system table's consoles (text-console.cpp): what was written to each, the line
  // under way, and where finished lines go.
  std::unique_ptr<ConsoleRecords, ConsoleRecordsDeleter> consoles;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *consoleIn = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *consoleOut = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *standardError = nullptr;
  std::string consoleOutText, standardErrorText;
  std::string consoleOutLine, standardErrorLine;
  std::function<void(bool standardError, const std::string &line)> consoleSink;

  // The call trace (trace.cpp): null when off. While it is on, the service tables hold
  // its thunks and these copies the services they forward to. `tracedCaller` is the
  // return address of the call a thunk is forwarding, so that a service attributing
  // its allocations by its own return address still finds the image that called.
  std::unique_ptr<Tracer, TracerDeleter> tracer;
  EFI_BOOT_SERVICES untracedBoot{};
  EFI_RUNTIME_SERVICES untracedRuntime{};
  const void *tracedCaller = nullptr;

  ~Core();

  // --- faults.cpp
  void Fault(const std::string &text);
  // A service called above what `rule` allows faults, naming the service; the call then
  // goes on as firmware's would. False when the rule was broken.
  bool CheckLevel(const char *service, LevelRule rule);
  // A driver function called at `calledAt` returned: fault if the level moved, and put
  // it back.
  void CheckReturnLevel(EFI_TPL calledAt, const char *what);

  // --- pool.cpp
  EFI_STATUS Allocate(EFI_MEMORY_TYPE type, UINTN size, void **buffer, EFI_HANDLE owner);
  // Faults a block whose guard bytes (after its end) were written.
  void CheckPoolGuard(const void *buffer, const PoolBlock &block);
  void CheckPoolGuards();  // every outstanding block
  EFI_STATUS Free(void *buffer);
  EFI_HANDLE OwnerOf(const void *returnAddress) const;
  // The image whose code holds `address`; null for host code.
  EFI_HANDLE ImageAt(const void *address) const;

  // --- handle-database.cpp
  InternedProtocol *Intern(const EFI_GUID &guid);
  // Live handles carrying `guid`, in creation order; empty for a GUID nobody installed.
  std::vector<HandleRecord *> HandlesWith(const EFI_GUID &guid) const;
  // The first live handle (in creation order) carrying `guid`, or null.
  HandleRecord *FirstHandleWith(const EFI_GUID &guid) const;
  // Takes `entry` off `h` (and out of its GUID's index); the handle itself stays.
  void RemoveEntry(HandleRecord *h, ProtocolEntry *entry);
  HandleRecord *Lookup(EFI_HANDLE handle) const;
  HandleRecord *NewHandle();
  void DestroyHandle(HandleRecord *h);
  static ProtocolEntry *FindProtocol(HandleRecord *h, const EFI_GUID &guid);
  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID *protocol, void *interface, bool notify = true);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
  EFI_STATUS Reinstall(EFI_HANDLE handle, const EFI_GUID *protocol, void *oldInterface, void *newInterface);
  EFI_STATUS Open(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agent,
                  EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS Close(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent, EFI_HANDLE controller);
  void NotifyInstalled(HandleRecord *h, const EFI_GUID &guid);
  std::vector<HandleRecord *> Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key,
                                     EFI_STATUS *status);
  Registration *LookupRegistration(void *key) const;
  void CloseOpensByAgent(EFI_HANDLE agent);

  // --- driver-model.cpp
  EFI_STATUS Connect(EFI_HANDLE controller, EFI_HANDLE *driverImages, EFI_DEVICE_PATH_PROTOCOL *remaining,
                     bool recursive, int depth = 0);
  EFI_STATUS Disconnect(EFI_HANDLE controller, EFI_HANDLE driverImage, EFI_HANDLE child, int depth = 0);

  // --- events.cpp
  EventRecord *LookupEvent(EFI_EVENT event) const;
  EFI_STATUS NewEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, void *ctx, const EFI_GUID *group, EFI_EVENT *out);
  void CloseEvent(EventRecord *e);
  void Signal(EventRecord *e);
  void SignalGroup(const EFI_GUID &group);
  void Queue(EventRecord *e);
  void DispatchAbove(EFI_TPL level);
  EFI_TPL Raise(EFI_TPL tpl);
  void Restore(EFI_TPL tpl);
  void FireTimers();

  // --- platform.cpp (the system table)
  void RefreshTableCrcs();
  EFI_STATUS SetConfigurationTable(const EFI_GUID *guid, void *table);

  // --- images.cpp
  ImageRecord *LookupImage(EFI_HANDLE handle) const;
  EFI_STATUS CreateImage(EFI_HANDLE parent, std::unique_ptr<MappedImage> mapped, EFI_IMAGE_ENTRY_POINT entry,
                         EFI_HANDLE deviceHandle, const EFI_DEVICE_PATH_PROTOCOL *filePath,
                         const EFI_DEVICE_PATH_PROTOCOL *fullPath, EFI_HANDLE *out);
  EFI_STATUS Start(EFI_HANDLE handle, UINTN *exitDataSize, CHAR16 **exitData);
  void RemoveImage(ImageRecord *image);
  // Faults and removes every protocol and configuration table that points into the
  // image (it lies inside the image's memory, or in a pool block whose first fields hold
  // addresses inside it), and every event whose notification function lies inside it.
  void WithdrawProtocolsInto(ImageRecord *image);
  EFI_STATUS Unload(EFI_HANDLE handle);

  // --- text-console.cpp
  void InstallConsoles();

  // --- variables.cpp
  EFI_STATUS PersistIfBound(std::string *error);
  // Makes the changes in order and saves the store when a non-volatile variable was
  // among them; a failed save puts every variable back and gives EFI_DEVICE_ERROR.
  EFI_STATUS ApplyVariableChanges(const std::vector<VariableChange> &changes);
  // The level rule of the variable services, with its one named exception (see there);
  // `returnAddress` tells the calling image.
  void CheckVariableLevel(const char *service, const void *returnAddress);

  // --- languages.cpp
  // PlatformLangCodes and LangCodes as this platform supports them; PlatformLang and
  // Lang set to the default when missing or not supported.
  void EnsureLanguageVariables();
  // PlatformLangCodes and LangCodes: the platform's own, read-only to drivers.
  bool IsLanguageCodes(const VariableKey &key) const;
  // SetVariable's rules for PlatformLang and Lang, given the change a call would make
  // (the only entry of `changes`): EFI_INVALID_PARAMETER for a value that is not a
  // language of the matching codes variable, as a null-terminated ASCII code. A valid
  // change gets its twin appended, so that the other variable names the same language
  // (or goes too, when the change deletes). Other variables pass untouched.
  EFI_STATUS CheckLanguageChange(std::vector<VariableChange> *changes) const;
};

// The core of the current platform. Aborts with a message when none is current: a
// driver calling a service with no platform is a harness bug, not a driver fault.
Core &C();

// How faults and the trace name an image: the name the host gave it, else the text of
// its loaded-image device path, else its base.
std::string ImageDisplayName(const ImageRecord &image);
// Core::CheckLevel on the current platform, for the services of the other rooms (device
// path protocols); nothing when no platform is current.
void CheckServiceLevel(const char *service, LevelRule rule);

// Hands the faults nobody took to the process's fault sink (faults.cpp).
void HandOverFaults(Core &c);

// Service tables (filled by each subject's file).
void FillPoolServices(EFI_BOOT_SERVICES &bs);
void FillHandleServices(EFI_BOOT_SERVICES &bs);
void FillDriverModelServices(EFI_BOOT_SERVICES &bs);
void FillEventServices(EFI_BOOT_SERVICES &bs);
void FillImageServices(EFI_BOOT_SERVICES &bs);
void FillVariableServices(EFI_RUNTIME_SERVICES &rt);

// The pairs of InstallMultipleProtocolInterfaces and its uninstall twin, read from the
// variable arguments; the services themselves once the pairs are read.
struct InterfacePair {
  const EFI_GUID *guid;
  void *interface;
};
// False when the list runs on past any sensible length (no terminator).
bool CollectInterfacePairs(__builtin_ms_va_list &args, std::vector<InterfacePair> *pairs);
EFI_STATUS InstallInterfacePairs(Core &c, EFI_HANDLE *handle, const std::vector<InterfacePair> &pairs);
EFI_STATUS UninstallInterfacePairs(Core &c, EFI_HANDLE handle, const std::vector<InterfacePair> &pairs);

}  // namespace vesk::host::internal
