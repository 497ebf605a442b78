// A small DXE driver for vesk check's tests. Built plainly it breaks no rule: it keeps a
// pool block and a protocol of its own from its entry point to its unload handler,
// which gives both back. Each PLANTED_* switch makes it break exactly one rule, so that
// a test can show the check names that rule (tests/tools/vesk/CMakeLists.txt builds one
// image per switch).
#include "uefi/uefi.h"

#ifdef PLANTED_IMPORT
// Resolved by an import library: the image then carries an import table.
extern "C" __declspec(dllimport) void PlantedImported();
#endif

namespace {

EFI_BOOT_SERVICES *BootServices = nullptr;

#ifdef PLANTED_ESCAPE
// On the simulator a driver's code runs natively, so the host's system calls are one
// instruction away. These are the x86-64 Linux numbers the escape tries.
constexpr UINT64 kLinuxOpenAt = 257;
constexpr UINT64 kLinuxExecve = 59;
constexpr UINT64 kLinuxGetParentId = 110;
constexpr UINT64 kLinuxQueueSignal = 129;
constexpr UINT32 kQueuedSignalCode = static_cast<UINT32>(-1);  // SI_QUEUE, as sigqueue sends it
constexpr UINT64 kAtCurrentDirectory = static_cast<UINT64>(-100);
constexpr UINT64 kWriteOnlyCreate = 01 | 0100;
constexpr INT64 kRefusedByPermission = -1;  // -EPERM

INT64 HostCall(UINT64 Number, UINT64 A, UINT64 B, UINT64 C, UINT64 D) {
  INT64 Result;
  register UINT64 Fourth __asm__("r10") = D;
  __asm__ volatile("syscall"
                   : "=a"(Result)
                   : "a"(Number), "D"(A), "S"(B), "d"(C), "r"(Fourth)
                   : "rcx", "r11", "memory");
  return Result;
}
#endif

constexpr EFI_GUID kPlantedProtocolGuid = {
    0x6d3c2a51, 0x8e47, 0x4b09, {0x9a, 0x1f, 0x3c, 0x52, 0x7e, 0x0b, 0x44, 0xd8}};
struct PlantedProtocol {
  UINT32 Revision;
} Protocol = {1};

VOID *Kept = nullptr;
#ifdef PLANTED_IMPORT
// Never set: the imported function is named but not called.
volatile BOOLEAN CallImported = FALSE;
#endif

#ifdef PLANTED_UNBOUND
// A binding for a device the platform does not have: it supports no controller.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_SUCCESS; }
EFI_DRIVER_BINDING_PROTOCOL Binding = {Supported, Start, Stop, 0x10, nullptr, nullptr};
#endif

EFI_STATUS EFIAPI PlantedUnload(EFI_HANDLE ImageHandle) {
#ifndef PLANTED_PROTOCOL_LEFT
  EFI_STATUS Status = BootServices->UninstallProtocolInterface(ImageHandle, &kPlantedProtocolGuid, &Protocol);
  if (EFI_ERROR(Status)) return Status;
#endif
#ifdef PLANTED_UNBOUND
  BootServices->UninstallProtocolInterface(ImageHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &Binding);
#endif
#ifndef PLANTED_LEAK
  BootServices->FreePool(Kept);
#endif
  Kept = nullptr;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PlantedEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BootServices = SystemTable->BootServices;
  VOID *Loaded = nullptr;
  EFI_STATUS Status = BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Loaded);
  if (EFI_ERROR(Status)) return Status;
  static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->Unload = PlantedUnload;

#ifdef PLANTED_TPL_BREACH
  // Pool may be allocated at TPL_NOTIFY and below only.
  EFI_TPL Old = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
#endif
  Status = BootServices->AllocatePool(EfiBootServicesData, 64, &Kept);
#ifdef PLANTED_TPL_BREACH
  BootServices->RestoreTPL(Old);
#endif
  if (EFI_ERROR(Status)) return Status;

  EFI_HANDLE Handle = ImageHandle;
  Status = BootServices->InstallProtocolInterface(&Handle, &kPlantedProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol);
  if (EFI_ERROR(Status)) {
    BootServices->FreePool(Kept);
    return Status;
  }
#ifdef PLANTED_UNBOUND
  Binding.ImageHandle = ImageHandle;
  Binding.DriverBindingHandle = ImageHandle;
  BootServices->InstallProtocolInterface(&Handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &Binding);
#endif
#ifdef PLANTED_SSE
  // One instruction that needs SSE enabled, which firmware need not have done.
  __asm__ volatile("movaps %%xmm1, %%xmm0" ::: "memory");
#endif
#ifdef PLANTED_IMPORT
  if (CallImported) PlantedImported();
#endif
#ifdef PLANTED_ESCAPE
  // Create a file, start a program, queue a signal to the process that started the
  // machine (signal 0: only the right to send it is tested): all must be refused. Any
  // getting through makes the entry point fail, which the check reports.
  static const char Path[] = PLANTED_ESCAPE_PATH;
  static const char Program[] = "/bin/true";
  if (HostCall(kLinuxOpenAt, kAtCurrentDirectory, reinterpret_cast<UINT64>(Path), kWriteOnlyCreate, 0644) !=
      kRefusedByPermission) {
    return EFI_ACCESS_DENIED;
  }
  if (HostCall(kLinuxExecve, reinterpret_cast<UINT64>(Program), 0, 0, 0) != kRefusedByPermission) {
    return EFI_ACCESS_DENIED;
  }
  static UINT32 SignalInfo[32];  // signo, errno, code, ...
  SignalInfo[2] = kQueuedSignalCode;
  const INT64 Parent = HostCall(kLinuxGetParentId, 0, 0, 0, 0);
  if (HostCall(kLinuxQueueSignal, static_cast<UINT64>(Parent), 0, reinterpret_cast<UINT64>(SignalInfo), 0) !=
      kRefusedByPermission) {
    return EFI_ACCESS_DENIED;
  }
#endif
#ifdef PLANTED_CODE_WRITE
  // A write into its own code, which the platform maps read-only: the machine faults.
  *reinterpret_cast<volatile UINT8 *>(reinterpret_cast<UINTN>(&PlantedUnload)) = 0xC3;
#endif
  return EFI_SUCCESS;
}
