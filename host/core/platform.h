// The simulated UEFI platform: a system table with boot and runtime services that a
// driver calls exactly as on real firmware, plus a host-side API for tests, the device
// models and `vesk boot`.
//
// The EFIAPI services carry no context pointer, so exactly one Platform is current at a
// time: the constructor makes the new platform current and the destructor puts back the
// one that was current before (platforms nest like a stack). CurrentPlatformGuard
// switches temporarily.
//
// Single-threaded: drivers, notifications and the host API all run on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace vesk::host {

namespace internal {
struct Core;
}

// One protocol installed on one handle.
struct InstalledProtocol {
  EFI_HANDLE handle;
  EFI_GUID guid;
  bool operator<(const InstalledProtocol &o) const {
    if (handle != o.handle) return handle < o.handle;
    return std::memcmp(&guid, &o.guid, sizeof guid) < 0;
  }
};

struct PoolBlockInfo {
  const void *address;
  size_t size;
  EFI_MEMORY_TYPE type;
  EFI_HANDLE owner;  // image handle; null = the host (platform or test code)
};

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // The platform the EFIAPI services act on; null when none exists.
  static Platform *Current();
  void MakeCurrent();

  EFI_SYSTEM_TABLE *SystemTable();
  EFI_BOOT_SERVICES *BootServices();
  EFI_RUNTIME_SERVICES *RuntimeServices();

  // The platform's own image handle (carries a loaded-image protocol). It is the agent
  // of HandleProtocol's open records and the parent of images loaded from the host.
  EFI_HANDLE FirmwareImageHandle() const;
  // Handle carrying the platform-wide protocols (device path utilities, device path to
  // text).
  EFI_HANDLE PlatformHandle() const;

  // ---- Pool accounting and fault injection -------------------------------------------
  // Blocks currently allocated whose owner is `image` (null = host). The owner of a
  // block is the loaded image whose mapped code made the AllocatePool call (or called
  // the service that allocated on its behalf, such as LocateHandleBuffer); calls from
  // host-linked code belong to the host.
  size_t OutstandingBlocks(EFI_HANDLE image) const;
  size_t TotalOutstandingBlocks() const;
  size_t TotalOutstandingBytes() const;
  std::vector<PoolBlockInfo> OutstandingBlockList() const;
  // One line per outstanding block ("<size> bytes, type <n>, owner <name>"), in
  // allocation order; empty when nothing is outstanding.
  std::string LeakReport() const;
  // FreePool calls given a pointer that is not an outstanding block.
  uint64_t InvalidFrees() const;
  // Makes the n-th AllocatePool call from now (1-based) fail with EFI_OUT_OF_RESOURCES.
  // n == 0 disarms. Only one failure is armed at a time.
  void FailAllocationAt(uint64_t n);
  // AllocatePool calls made so far (including failed and platform-internal ones made on
  // a caller's behalf, which the caller sees as its own allocations).
  uint64_t AllocationCalls() const;
  size_t OutstandingPageAllocations() const;

  // ---- Handle database (host side; no open records are made) ------------------------
  // Installs without conflict checks beyond the UEFI ones; *handle null makes a handle.
  EFI_STATUS InstallProtocol(EFI_HANDLE *handle, const EFI_GUID &protocol, void *interface);
  // Makes the n-th protocol installation from now (1-based; the host's and the boot
  // services', a device handle's path included) fail with EFI_OUT_OF_RESOURCES, as a
  // handle database out of pool does. n == 0 disarms.
  void FailInstallAt(uint64_t n);
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface);
  // New handle carrying a platform-owned copy of `path` as its device path protocol.
  EFI_STATUS CreateDeviceHandle(const EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *handle);
  bool IsValidHandle(EFI_HANDLE handle) const;
  std::vector<EFI_HANDLE> Handles() const;  // creation order
  std::vector<EFI_HANDLE> HandlesWithProtocol(const EFI_GUID &protocol) const;
  bool HasProtocol(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  void *GetInterface(EFI_HANDLE handle, const EFI_GUID &protocol) const;  // null when absent
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> OpenRecords(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  // Open records on (handle, protocol) whose attributes equal `attributes` (0 = any).
  size_t OpenRecordCount(EFI_HANDLE handle, const EFI_GUID &protocol, UINT32 attributes = 0) const;
  // Open records anywhere in the database whose agent is `agent`.
  size_t OpenRecordsByAgent(EFI_HANDLE agent) const;
  // Every (handle, protocol) pair, handles in creation order and protocols in install
  // order, as ProtocolsPerHandle answers the host: its buffers are pool blocks of the
  // host's, and a handle it fails for is left out.
  std::vector<InstalledProtocol> InstalledProtocols();

  // ---- Platform faults ---------------------------------------------------------------
  // Rule breaks that firmware would assert on or crash over, one line each: protocols
  // left installed by an unloaded image, task-priority rule breaks, and the like. They
  // stay with the platform until taken; a platform destroyed with faults nobody took
  // hands each of them to the fault sink (SetPlatformFaultSink, host/machine/machine.h),
  // the way a leak
  // report is read at the end of a test. A platform that goes at a raised level faults
  // too: a raise was never restored.
  void ReportFault(const std::string &fault);
  const std::vector<std::string> &Faults() const;
  std::vector<std::string> TakeFaults();
  // Checks that a driver function called at `calledAt` (an entry point, a binding
  // operation, a form callback, a notification function) came back at that level; if
  // not, reports a fault naming `what` and puts the level back to `calledAt`.
  void CheckReturnLevel(EFI_TPL calledAt, const char *what);

  // ---- Events and TPL --------------------------------------------------------------
  EFI_TPL CurrentTpl() const;
  size_t PendingNotifications() const;
  void SignalEventGroup(const EFI_GUID &group);
  // Simulated time in 100 ns units. Timers fire (and notifications dispatch) only when
  // time advances: through AdvanceTime, or inside WaitForEvent when it would block.
  uint64_t Now() const;
  void AdvanceTime(uint64_t hundredNanoseconds);
  // Called by WaitForEvent when no event in its list is signalled and no timer is armed;
  // it may signal events (a device model reading keys). Returning false makes
  // WaitForEvent give up with EFI_NOT_READY instead of blocking forever.
  void SetIdleHandler(std::function<bool()> handler);

  // ---- Configuration tables --------------------------------------------------------
  // Same rules as InstallConfigurationTable (null table deletes).
  EFI_STATUS SetConfigurationTable(const EFI_GUID &guid, void *table);
  void *FindConfigurationTable(const EFI_GUID &guid) const;

  // ---- Variables -------------------------------------------------------------------
  // Host writes bypass the read-only marks and the size limits; attributes are stored
  // as given (APPEND_WRITE dropped). Empty data deletes. Non-volatile changes are saved
  // to the bound file, if any (a failed save is not reported here).
  void PutVariable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                   const std::vector<uint8_t> &data);
  bool FetchVariable(const std::u16string &name, const EFI_GUID &guid, std::vector<uint8_t> *data,
                     UINT32 *attributes = nullptr) const;
  bool RemoveVariable(const std::u16string &name, const EFI_GUID &guid);
  size_t VariableCount() const;
  // Later SetVariable calls on (name, guid) fail with EFI_WRITE_PROTECTED, whether or not
  // the variable exists yet. Marks last for the platform's lifetime (one boot).
  void MarkVariableReadOnly(const std::u16string &name, const EFI_GUID &guid);
  bool IsVariableReadOnly(const std::u16string &name, const EFI_GUID &guid) const;
  // Persistence of the non-volatile variables; see variables.cpp for the file format.
  // Save writes a temporary file beside `path` and renames it over `path`.
  // Load replaces every non-volatile variable with the file's content; a malformed file
  // changes nothing and gives EFI_VOLUME_CORRUPTED (EFI_NOT_FOUND: no such file;
  // EFI_DEVICE_ERROR: I/O failure). `error` (optional) receives a readable reason.
  EFI_STATUS SaveVariables(const std::string &path, std::string *error = nullptr) const;
  EFI_STATUS LoadVariables(const std::string &path, std::string *error = nullptr);
  // Loads `path` when it exists, then saves the store there after every successful
  // SetVariable that changes a non-volatile variable (a failed save fails the
  // SetVariable with EFI_DEVICE_ERROR and leaves the old value).
  EFI_STATUS BindVariableFile(const std::string &path, std::string *error = nullptr);
  // Why each save to the bound file failed since the last call ("PATH: cause"), oldest
  // first: a failed save fails only the call that made it, and the user must still learn
  // that the store on disk is not what the boot holds.
  std::vector<std::string> TakeStoreFailures();

  // ---- Languages -------------------------------------------------------------------
  // The platform creates the global language variables at start-up (construction, and
  // again after LoadVariables replaced the stored ones): PlatformLangCodes "en-US;fr-FR"
  // and LangCodes "engfra" (volatile), PlatformLang "en-US" and Lang "eng" (non-volatile,
  // kept when the store already holds a supported choice). Each is a null-terminated
  // ASCII string.
  // The current platform language: PlatformLang when it holds a supported code, else
  // the default, "en-US".
  std::string PlatformLanguage() const;
  // The codes of PlatformLangCodes, in order.
  std::vector<std::string> PlatformLanguages() const;
  // Sets PlatformLang and the matching Lang (saved to the bound file, if any);
  // EFI_UNSUPPORTED, nothing changed, for a code the platform does not offer.
  EFI_STATUS SetPlatformLanguage(const std::string &code);

  // ---- ResetSystem -------------------------------------------------------------------
  // ResetSystem signals the reset-system event group and ends the machine the platform
  // runs in (host/machine/machine.h): it never returns to the driver, and the host that ran
  // the machine learns the call. Outside a machine it stops the process.

  // ---- Images ------------------------------------------------------------------------
  // Maps a PE32+ image (as LoadImage from a buffer), parent = the firmware image.
  // `deviceHandle` (may be null) becomes LoadedImage.DeviceHandle, a copy of `filePath`
  // (may be null) LoadedImage.FilePath; the loaded-image device path is the device
  // handle's path followed by `filePath`.
  EFI_STATUS LoadImageFromBuffer(const void *data, size_t size, EFI_HANDLE deviceHandle,
                                 const EFI_DEVICE_PATH_PROTOCOL *filePath, EFI_HANDLE *image);
  // A host-linked "image": an entry function with no PE file behind it. It gets an image
  // handle with a loaded-image protocol (ImageBase null) and starts like any other.
  // Pool blocks it allocates are attributed to the host.
  EFI_STATUS RegisterHostImage(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE *image, EFI_HANDLE deviceHandle = nullptr,
                               const EFI_DEVICE_PATH_PROTOCOL *filePath = nullptr);
  // StartImage with no exit data.
  EFI_STATUS StartImage(EFI_HANDLE image);
  EFI_STATUS UnloadImage(EFI_HANDLE image);
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE image) const;  // null if not an image
  // Calls from host-linked code are not told apart from the host's own (pool blocks they
  // allocate belong to the host). A test program whose host-linked driver is `image`
  // names it here, so that the rules that go by the calling image (the one exception to
  // the variable services' level, variables.cpp) see that image; null puts it back.
  void SetHostLinkedImage(EFI_HANDLE image);

  // ---- Consoles ----------------------------------------------------------------------
  // The system table's ConIn, ConOut and StdErr exist from construction on: an 80x25
  // text output (one mode) for ConOut and one for StdErr, and an input with no keys.
  // Everything written to ConOut (or StdErr), as UTF-8, carriage returns included.
  std::string ConsoleText(bool standardError = false) const;
  // Hands every finished line (up to a line feed, carriage returns kept out) to `sink`.
  void SetConsoleSink(std::function<void(bool standardError, const std::string &line)> sink);

  // ---- Call trace --------------------------------------------------------------------
  // Hands `sink` one line for every boot-service and runtime-service call a loaded
  // image makes and every call the platform makes into one (entry point, driver
  // binding, notification, unload handler); the format is in host/core/trace.h. Calls
  // made by host code are not traced. An empty sink stops the trace.
  void TraceCalls(std::function<void(const std::string &line)> sink);
  // The name the trace gives `image` (by default the text of its device path).
  void SetImageName(EFI_HANDLE image, const std::string &name);

  internal::Core &core() { return *core_; }
  const internal::Core &core() const { return *core_; }

 private:
  std::unique_ptr<internal::Core> core_;
  Platform *previous_;
};

// Makes `platform` current for the guard's lifetime, then restores the previous one.
class CurrentPlatformGuard {
 public:
  explicit CurrentPlatformGuard(Platform &platform);
  ~CurrentPlatformGuard();
  CurrentPlatformGuard(const CurrentPlatformGuard &) = delete;
  CurrentPlatformGuard &operator=(const CurrentPlatformGuard &) = delete;

 private:
  Platform *previous_;
};

// CRC-32 (IEEE 802.3, reflected, as CalculateCrc32 and the table headers use it).
uint32_t Crc32(const void *data, size_t size);

}  // namespace vesk::host
