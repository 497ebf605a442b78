// Platform construction, the current-platform switch, table headers and the small
// services that belong to no other subject (memory copy, CRC, monotonic count, time,
// reset, and the services no driver here uses).
#include "host/core/platform.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "host/core/core.h"
#include "host/device-path/device-path-from-text.h"
#include "host/device-path/device-path-text.h"
#include "host/device-path/device-path-utils.h"
#include "host/machine/machine.h"

namespace vesk::host {

namespace {

// Head of the chain of live platforms: each one keeps in previous_ what this held when it was
// constructed. The pointer owns nothing; whoever created a platform destroys it.
Platform *gCurrent = nullptr;

constexpr uint32_t kFirmwareRevision = 0x00010000;

// ---- Boot services with no other home -------------------------------------------------

EFI_STATUS EFIAPI GetMemoryMapService(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
  // The level rule is applied before the refusal, so a call the simulator does not support still
  // has to obey its task-priority limit. The other unsupported services here follow the same
  // order.
  internal::C().CheckLevel("GetMemoryMap", internal::kAtMostNotify);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ExitBootServicesService(EFI_HANDLE, UINTN) {
  internal::C().CheckLevel("ExitBootServices", internal::kApplicationOnly);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetNextMonotonicCountService(UINT64 *count) {
  internal::C().CheckLevel("GetNextMonotonicCount", internal::kAtMostNotify);
  // A null pointer is refused before the counter moves, so a rejected call uses up no value. On
  // success the caller gets the value from before the increment.
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  *count = internal::C().monotonicCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StallService(UINTN) { return EFI_SUCCESS; }

// The watchdog would reset a real machine after five minutes in a driver; the simulator
// has no such limit, so arming or disarming it is accepted and has no effect.
EFI_STATUS EFIAPI SetWatchdogTimerService(UINTN, UINT64, UINTN, CHAR16 *) {
  internal::C().CheckLevel("SetWatchdogTimer", internal::kAtMostNotify);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32Service(const VOID *data, UINTN size, UINT32 *crc) {
  internal::C().CheckLevel("CalculateCrc32", internal::kAtMostNotify);
  // Zero size is an error for the service, although Crc32 itself accepts it and would give 0.
  if (data == nullptr || size == 0 || crc == nullptr) return EFI_INVALID_PARAMETER;
  *crc = Crc32(data, size);
  return EFI_SUCCESS;
}

VOID EFIAPI CopyMemService(VOID *destination, const VOID *source, UINTN length) {
  internal::C().CheckLevel("CopyMem", internal::kAtMostNotify);
  // Source and destination may overlap, which memmove handles and memcpy would not. The length
  // test keeps a zero-length call with null pointers away from the C library.
  if (length != 0) std::memmove(destination, source, length);
}

VOID EFIAPI SetMemService(VOID *buffer, UINTN size, UINT8 value) {
  internal::C().CheckLevel("SetMem", internal::kAtMostNotify);
  if (size != 0) std::memset(buffer, value, size);
}

EFI_STATUS EFIAPI InstallConfigurationTableService(const EFI_GUID *guid, VOID *table) {
  internal::C().CheckLevel("InstallConfigurationTable", internal::kAtMostNotify);
  return internal::C().SetConfigurationTable(guid, table);
}

// ---- Runtime services with no other home ----------------------------------------------

EFI_STATUS EFIAPI GetTimeService(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  internal::C().CheckLevel("GetTime", internal::kAtMostCallback);
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  // Time comes from the host's clock in whole seconds and is reported as UTC. The whole structure
  // is cleared before it is filled, so the nanoseconds, daylight and padding fields read as zero.
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) == nullptr) return EFI_DEVICE_ERROR;
  *time = EFI_TIME{};
  // C counts years from 1900 and months from 0, EFI_TIME from year 0 and month 1: tm_year 124 with
  // tm_mon 0 becomes 2024, month 1.
  time->Year = static_cast<UINT16>(utc.tm_year + 1900);
  time->Month = static_cast<UINT8>(utc.tm_mon + 1);
  time->Day = static_cast<UINT8>(utc.tm_mday);
  time->Hour = static_cast<UINT8>(utc.tm_hour);
  time->Minute = static_cast<UINT8>(utc.tm_min);
  time->Second = static_cast<UINT8>(utc.tm_sec);
  time->TimeZone = 0x07FF;  // EFI_UNSPECIFIED_TIMEZONE
  // The capabilities are optional; a caller that passes null still gets the time.
  if (capabilities != nullptr) {
    // One count per second, matching the whole seconds filled in above.
    capabilities->Resolution = 1;
    capabilities->Accuracy = 50000000;  // 50 ppm; the field counts in units of 1e-6 ppm
    capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimeService(EFI_TIME *) {
  internal::C().CheckLevel("SetTime", internal::kAtMostCallback);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetWakeupTimeService(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
  internal::C().CheckLevel("GetWakeupTime", internal::kAtMostCallback);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetWakeupTimeService(BOOLEAN, EFI_TIME *) {
  internal::C().CheckLevel("SetWakeupTime", internal::kAtMostCallback);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetVirtualAddressMapService(UINTN, UINTN, UINT32, VOID *) {
  internal::C().CheckLevel("SetVirtualAddressMap", internal::kAtMostNotify);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ConvertPointerService(UINTN, VOID **) {
  internal::C().CheckLevel("ConvertPointer", internal::kAtMostNotify);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UpdateCapsuleService(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  internal::C().CheckLevel("UpdateCapsule", internal::kAtMostNotify);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI QueryCapsuleCapabilitiesService(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  internal::C().CheckLevel("QueryCapsuleCapabilities", internal::kAtMostNotify);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetNextHighMonotonicCountService(UINT32 *high) {
  internal::C().CheckLevel("GetNextHighMonotonicCount", internal::kAtMostNotify);
  if (high == nullptr) return EFI_INVALID_PARAMETER;
  internal::Core &c = internal::C();
  // Steps the upper 32 bits and clears the lower ones, so the next GetNextMonotonicCount continues
  // from the new high part. With the counter at 0x100000005 it becomes 0x200000000 and the caller
  // receives 2.
  c.monotonicCount = ((c.monotonicCount >> 32) + 1) << 32;
  *high = static_cast<UINT32>(c.monotonicCount >> 32);
  return EFI_SUCCESS;
}

inline constexpr EFI_GUID kResetSystemGroup = {
    0x62DA6A56, 0x13FB, 0x485A, {0xA8, 0xDA, 0xA3, 0xDD, 0x79, 0x12, 0xCB, 0x6B}};

VOID EFIAPI ResetSystemService(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, const VOID *data) {
  internal::C().CheckLevel("ResetSystem", internal::kAtMostNotify);
  internal::Core &c = internal::C();
  // The reset data is copied into the record, so what the host learns does not depend on the
  // caller's buffer once the machine has ended.
  ResetRecord record{type, status, {}};
  if (data != nullptr && size != 0) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    record.data.assign(bytes, bytes + size);
  }
  // Listeners must be signalled before the machine ends, because control does not come back here
  // afterwards.
  c.SignalGroup(kResetSystemGroup);
  // The machine ends here, frames and all, as a power cycle ends a boot.
  EndMachineByReset(record);
}

}  // namespace

// Table-driven, one byte per step, lowest bit first. The register starts as all ones and is
// inverted at the end, so empty input gives 0.
uint32_t Crc32(const void *data, size_t size) {
  // Built once, on the first call. Each entry is the effect of shifting one byte value through
  // eight bit steps: 0x80 shifts down to 1 in seven steps, and the eighth turns it into
  // 0xEDB88320.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t v = i;
      for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? (v >> 1) ^ 0xEDB88320U : v >> 1;
      t[i] = v;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFU;
  const auto *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFU;
}

namespace internal {

// Gives the EFIAPI services their state, since they receive no context argument. It returns a
// reference, so having no current platform cannot be reported to the caller and ends the process
// instead.
Core &C() {
  Platform *p = Platform::Current();
  if (p == nullptr) {
    std::fprintf(stderr, "vesk: a UEFI service was called with no current Platform\n");
    std::abort();
  }
  return p->core();
}

namespace {
// Works on any table that starts with a header named Hdr whose HeaderSize is already set; that
// size decides how many bytes are covered.
template <typename T>
void SetHeaderCrc(T &table) {
  // The checksum field lies inside the bytes being summed and counts as zero, so the old value has
  // to be cleared first.
  table.Hdr.CRC32 = 0;
  table.Hdr.CRC32 = Crc32(&table, table.Hdr.HeaderSize);
}
}  // namespace

// Must run after any change to the three tables or to the configuration table list, or the
// checksums in the headers go stale.
void Core::RefreshTableCrcs() {
  // The system table points straight into the vector's storage, which can move when an entry is
  // added, so count and pointer are renewed before the system table's checksum is taken.
  systemTable.NumberOfTableEntries = configurationTables.size();
  systemTable.ConfigurationTable = configurationTables.empty() ? nullptr : configurationTables.data();
  SetHeaderCrc(bootServices);
  SetHeaderCrc(runtimeServices);
  SetHeaderCrc(systemTable);
}

// The GUID is the key, and at most one entry per GUID is kept. A non-null table adds or replaces
// an entry; a null table deletes one, or gives EFI_NOT_FOUND when there is nothing to delete.
EFI_STATUS Core::SetConfigurationTable(const EFI_GUID *guid, void *table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  auto it = configurationTables.begin();
  for (; it != configurationTables.end(); ++it) {
    if (GuidEquals(it->VendorGuid, *guid)) break;
  }
  if (it == configurationTables.end()) {
    if (table == nullptr) return EFI_NOT_FOUND;
    configurationTables.push_back(EFI_CONFIGURATION_TABLE{*guid, table});
  } else if (table == nullptr) {
    configurationTables.erase(it);
  } else {
    it->VendorTable = table;
  }
  // Comes before the signal so that listeners already see the new list and valid checksums.
  RefreshTableCrcs();
  // A configuration table GUID doubles as an event group that hears about changes.
  SignalGroup(*guid);
  return EFI_SUCCESS;
}

}  // namespace internal

// previous_ takes the old current platform before the body overwrites gCurrent. That assignment
// comes first because a service reached during the rest of construction finds its state through
// gCurrent, and C() aborts without one.
Platform::Platform() : core_(std::make_unique<internal::Core>()), previous_(gCurrent) {
  gCurrent = this;
  internal::Core &c = *core_;
  c.owner = this;

  EFI_BOOT_SERVICES &bs = c.bootServices;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  internal::FillPoolServices(bs);
  internal::FillHandleServices(bs);
  internal::FillDriverModelServices(bs);
  internal::FillEventServices(bs);
  internal::FillImageServices(bs);
  bs.GetMemoryMap = GetMemoryMapService;
  bs.InstallConfigurationTable = InstallConfigurationTableService;
  bs.ExitBootServices = ExitBootServicesService;
  bs.GetNextMonotonicCount = GetNextMonotonicCountService;
  bs.Stall = StallService;
  bs.SetWatchdogTimer = SetWatchdogTimerService;
  bs.CalculateCrc32 = CalculateCrc32Service;
  bs.CopyMem = CopyMemService;
  bs.SetMem = SetMemService;

  EFI_RUNTIME_SERVICES &rt = c.runtimeServices;
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  rt.GetTime = GetTimeService;
  rt.SetTime = SetTimeService;
  rt.GetWakeupTime = GetWakeupTimeService;
  rt.SetWakeupTime = SetWakeupTimeService;
  rt.SetVirtualAddressMap = SetVirtualAddressMapService;
  rt.ConvertPointer = ConvertPointerService;
  rt.GetNextHighMonotonicCount = GetNextHighMonotonicCountService;
  rt.ResetSystem = ResetSystemService;
  rt.UpdateCapsule = UpdateCapsuleService;
  rt.QueryCapsuleCapabilities = QueryCapsuleCapabilitiesService;
  internal::FillVariableServices(rt);

  EFI_SYSTEM_TABLE &st = c.systemTable;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  st.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  // The table keeps a bare pointer to the vendor string, so that string must stay in place as long
  // as the table is used.
  st.FirmwareVendor = c.firmwareVendor.data();
  st.FirmwareRevision = kFirmwareRevision;
  st.BootServices = &bs;
  st.RuntimeServices = &rt;
  // Service slots and header fields have to be filled by now, as the checksums cover them.
  c.RefreshTableCrcs();

  // The platform's own image handle and the handle of its platform-wide protocols.
  RegisterHostImage(nullptr, &c.firmwareImage);
  // This image has a null entry point and is not run through StartImage, so it is marked as
  // started by hand.
  if (internal::ImageRecord *self = c.LookupImage(c.firmwareImage)) self->started = true;
  // Passed by address so that the call can create the handle; the two installs after it take the
  // resulting value and so must follow.
  InstallDevicePathUtilities(&c.platformHandle);
  InstallDevicePathToText(c.platformHandle);
  InstallDevicePathFromText(c.platformHandle);
  c.InstallConsoles();
  c.EnsureLanguageVariables();
}

Platform::~Platform() {
  // Images first: their unmapping must not race any later use of their code, and their
  // handles must go while the database still exists.
  core_->images.clear();
  core_->CheckPoolGuards();
  // Everything that raised the level had to restore it before the platform's owner got
  // control back.
  if (core_->currentTpl != TPL_APPLICATION) {
    core_->Fault("the platform went at " + TplText(core_->currentTpl) + ": a raised level was never restored");
  }
  // Comes after the checks above, so that a fault they record is handed over too.
  internal::HandOverFaults(*core_);
  // Restores the previous platform only if this one is still current; if another was made current
  // meanwhile, that choice stands.
  if (gCurrent == this) gCurrent = previous_;
}

Platform *Platform::Current() { return gCurrent; }
// Leaves previous_ alone, so nothing here remembers which platform was replaced.
// CurrentPlatformGuard is the way to switch and come back.
void Platform::MakeCurrent() { gCurrent = this; }

EFI_SYSTEM_TABLE *Platform::SystemTable() { return &core_->systemTable; }
EFI_BOOT_SERVICES *Platform::BootServices() { return &core_->bootServices; }
EFI_RUNTIME_SERVICES *Platform::RuntimeServices() { return &core_->runtimeServices; }
EFI_HANDLE Platform::FirmwareImageHandle() const { return core_->firmwareImage; }
EFI_HANDLE Platform::PlatformHandle() const { return core_->platformHandle; }

EFI_STATUS Platform::SetConfigurationTable(const EFI_GUID &guid, void *table) {
  return core_->SetConfigurationTable(&guid, table);
}

// Null means that no entry has this GUID, since SetConfigurationTable does not store a null table.
void *Platform::FindConfigurationTable(const EFI_GUID &guid) const {
  for (const auto &entry : core_->configurationTables) {
    if (GuidEquals(entry.VendorGuid, guid)) return entry.VendorTable;
  }
  return nullptr;
}

// The old platform is saved before the switch. Nested guards must end in reverse order for each to
// restore the right one.
CurrentPlatformGuard::CurrentPlatformGuard(Platform &platform) : previous_(Platform::Current()) {
  platform.MakeCurrent();
}
CurrentPlatformGuard::~CurrentPlatformGuard() {
  if (previous_ != nullptr) {
    previous_->MakeCurrent();
  } else {
    // No platform was current before the guard, so there is no object to call MakeCurrent on and
    // the pointer is cleared directly.
    gCurrent = nullptr;
  }
}

}  // namespace vesk::host
