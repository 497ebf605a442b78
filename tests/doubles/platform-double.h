// A recording platform double for unit tests that need less than the simulated platform.
//
// Small on purpose: a handle database of (GUID, interface) pairs in creation order, a
// tracked pool with one-shot or lasting allocation failure, a configuration table, and a
// log of the calls made, so that tests can check order and arguments. Every boot and
// runtime service not listed in platform-double.cpp returns EFI_UNSUPPORTED instead of
// crashing on a null slot. Chosen services can be made to fail.
//
// The EFIAPI services carry no context, so one PlatformDouble is current at a time (the
// most recently constructed one still alive).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace vesk::test {

struct Call {
  std::string service;
  EFI_HANDLE handle = nullptr;     // the handle argument, or null
  const EFI_GUID *guid = nullptr;  // the protocol argument, or null
  EFI_HANDLE agent = nullptr;      // DisconnectController's DriverImageHandle
};

class PlatformDouble {
 public:
  PlatformDouble();
  ~PlatformDouble();
  PlatformDouble(const PlatformDouble &) = delete;
  PlatformDouble &operator=(const PlatformDouble &) = delete;

  static PlatformDouble &Current();

  EFI_SYSTEM_TABLE *SystemTable() { return &system_; }
  EFI_BOOT_SERVICES *BootServices() { return &boot_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtime_; }

  // Handle database. NewHandle makes an empty handle; Install on a null *handle makes one.
  EFI_HANDLE NewHandle();
  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  void *Interface(EFI_HANDLE handle, const EFI_GUID &guid) const;  // null when absent
  bool Has(EFI_HANDLE handle, const EFI_GUID &guid) const;
  // An open record on an installed (handle, guid), as OpenProtocolInformation reports it.
  void AddOpen(EFI_HANDLE handle, const EFI_GUID &guid, EFI_HANDLE agent, UINT32 attributes);

  // Configuration table (no two entries share a GUID; null table removes).
  void SetConfigurationTable(const EFI_GUID &guid, void *table);

  // Pool. The n-th AllocatePool call from now fails (1-based); 0 disarms.
  void FailAllocationAt(int n) { failAllocationAt_ = n; }
  // Every allocation fails while set.
  void FailAllAllocations(bool fail) { failAll_ = fail; }
  size_t OutstandingBlocks() const { return blocks_.size(); }
  // FreePool calls given no outstanding block; each is a fault report too.
  int InvalidFrees() const { return invalidFrees_; }
  // Frees a block the code under test handed out, as its caller would.
  void FreeBlock(void *block) { Free(block); }

  // Makes every later call of `service` return `status` (EFI_SUCCESS clears).
  void Fail(const std::string &service, EFI_STATUS status);

  const std::vector<Call> &Calls() const { return calls_; }
  std::vector<Call> CallsTo(const std::string &service) const;
  void ClearCalls() { calls_.clear(); }

  // ---- used by the EFIAPI entry points ----
  bool Failing(const std::string &service, EFI_STATUS *status) const;
  void Record(Call call) { calls_.push_back(call); }
  EFI_STATUS Allocate(UINTN size, void **buffer);
  EFI_STATUS Free(void *buffer);
  bool IsHandle(EFI_HANDLE handle) const;
  std::vector<EFI_HANDLE> Handles() const;
  void *First(const EFI_GUID &guid) const;  // first interface in handle order
  EFI_STATUS ProtocolsOf(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count);
  EFI_STATUS OpensOf(EFI_HANDLE handle, const EFI_GUID &guid, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **buffer,
                     UINTN *count);

 private:
  struct Entry {
    EFI_GUID guid;
    void *interface;
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> opens;
  };
  struct Handle {
    std::vector<Entry> protocols;
  };

  EFI_SYSTEM_TABLE system_{};
  EFI_BOOT_SERVICES boot_{};
  EFI_RUNTIME_SERVICES runtime_{};
  std::vector<EFI_CONFIGURATION_TABLE> configuration_;
  std::vector<Handle *> handles_;  // creation order; records live until the fake dies
  std::set<Handle *> live_;
  std::map<void *, UINTN> blocks_;
  int failAllocationAt_ = 0;
  bool failAll_ = false;
  int invalidFrees_ = 0;
  std::map<std::string, EFI_STATUS> failing_;
  std::vector<Call> calls_;
  PlatformDouble *previous_;
};

}  // namespace vesk::test
