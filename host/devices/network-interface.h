// A network interface for the simulated platform, as a NIC driver and the managed network
// stack leave it: a controller handle with a device path (PCI root, PCI node, MAC node),
// EFI_SIMPLE_NETWORK_PROTOCOL with its mode record, the managed network service binding
// and EFI_VLAN_CONFIG_PROTOCOL.
//
// The VLAN service behaves as firmware's does. Set checks the id (0 to 4094) and the
// priority (0 to 7), adds the VLAN or changes its priority, and brings up a VLAN device for
// it: a handle whose path is the controller's plus a VLAN node, with its own simple
// network. Find hands out a boot-services pool array that the caller frees (EFI_NOT_FOUND,
// count 0 and no array when nothing matches). Remove deletes the VLAN and its device. The
// list is kept in the non-volatile variable named after the MAC ("001122334455" under
// NETWORK_VLAN_VARIABLE_GUID), so it comes back at the next boot and with `--nvram`.
//
// Managed network children start unconfigured: GetModeData fills the mode record and
// answers EFI_NOT_STARTED until Configure is called with a configuration.
//
// In the simple-network-only layout the controller carries its device path and simple
// network and nothing else, as on firmware that drives a card but has no network stack
// (U-Boot): no managed network, no VLAN service, no stored list.
//
// Tests pick a layout (where the simple network sits, a VLAN node already on the path),
// make chosen VLAN calls fail, and read a log of every call a driver made.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/devices/device-model.h"
#include "host/helpers/protocol-record.h"
#include "uefi/device-path.h"
#include "uefi/managed-network.h"
#include "uefi/simple-network.h"
#include "uefi/vlan-config.h"

namespace vesk::host {

class Platform;

// Names the VLAN list variables of every interface.
inline constexpr EFI_GUID NETWORK_VLAN_VARIABLE_GUID = {
    0x3E6C2B91, 0x5D47, 0x4A0E, {0x9C, 0x21, 0x7B, 0x4F, 0x08, 0xD3, 0x6A, 0x15}};

using MacAddress = std::array<uint8_t, 6>;

enum class NetworkLayout {
  kFull,                // simple network, managed network service and VLAN service on the controller
  kSimpleOnParent,      // the simple network only on a parent handle: PciRoot/Pci, the controller below it
  kManagedNetworkOnly,  // no simple network anywhere on the path
  kSimpleNetworkOnly    // the simple network alone, as firmware without a network stack has it
};

struct NetworkInterfaceOptions {
  MacAddress mac{0x00, 0x50, 0x56, 0x00, 0x00, 0x01};
  uint8_t pciDevice = 3;  // Pci(pciDevice,0x0); two interfaces of one platform need different numbers
  NetworkLayout layout = NetworkLayout::kFull;
  // The controller's path ends with Vlan(id) after its MAC node, as a VLAN device's does.
  std::optional<uint16_t> pathVlanId;
};

enum class VlanCall { kSet, kFind, kRemove };
enum class ManagedNetworkCall { kCreateChild, kGetModeData };

class NetworkInterface : DeviceModel {
 public:
  NetworkInterface(Platform &platform, NetworkInterfaceOptions options);
  // Uninstalls everything still installed; a driver that still holds the VLAN service is
  // disconnected first, as when the hardware goes away.
  ~NetworkInterface();

  // Creates the handles, reads the stored VLAN list and brings up a device per VLAN.
  // EFI_ALREADY_STARTED when installed; when the platform refuses a step, nothing of the
  // interface is left.
  EFI_STATUS Install();
  // Removes every protocol and handle this interface installed (VLAN devices and managed
  // network children included); fails, with everything left in place, while a driver
  // still holds the VLAN service.
  EFI_STATUS Uninstall();
  bool Installed() const { return installed_; }

  EFI_HANDLE Controller() const { return controller_; }
  // The handle carrying the simple network in the kSimpleOnParent layout, else null.
  EFI_HANDLE Parent() const { return parent_; }
  EFI_VLAN_CONFIG_PROTOCOL *VlanConfig() { return &vlan_.protocol; }
  EFI_SIMPLE_NETWORK_PROTOCOL *SimpleNetwork() { return &snp_.protocol; }
  EFI_SERVICE_BINDING_PROTOCOL *ManagedNetworkService() { return &mnpService_.protocol; }
  const MacAddress &Mac() const { return options_.mac; }
  // The variable the list is stored in: the MAC's twelve upper-case hex digits.
  std::u16string VariableName() const;

  // The VLANs in service order (creation order; a new priority keeps the place).
  std::vector<EFI_VLAN_FIND_DATA> Vlans() const;
  // The VLAN device of `id`, or null.
  EFI_HANDLE VlanDevice(uint16_t id) const;

  // From now on `call` answers `status` and changes nothing (EFI_SUCCESS clears).
  void FailVlanCall(VlanCall call, EFI_STATUS status) { failing_[call] = status; }
  // From now on `call` answers `status` (EFI_SUCCESS clears); a failing GetModeData
  // still fills the mode record, as a driver that reads it and then fails might.
  void FailManagedNetworkCall(ManagedNetworkCall call, EFI_STATUS status) { failingManaged_[call] = status; }
  // Managed network children alive now (CreateChild without DestroyChild).
  size_t ManagedNetworkChildren() const { return children_.size(); }
  // Every call a driver made, in order: "Set 100 5", "Find", "Find 100", "Remove 100",
  // "CreateChild", "DestroyChild", "GetModeData", "Configure".
  const std::vector<std::string> &Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

 private:
  template <typename P>
  using Record = ProtocolRecord<P, NetworkInterface>;
  struct ManagedChild {
    ProtocolRecord<EFI_MANAGED_NETWORK_PROTOCOL, ManagedChild> record;
    NetworkInterface *nic = nullptr;
    EFI_HANDLE handle = nullptr;
    bool configured = false;
  };
  struct VlanDeviceState {
    uint8_t priority = 0;
    EFI_HANDLE handle = nullptr;
    Record<EFI_SIMPLE_NETWORK_PROTOCOL> snp;
    EFI_SIMPLE_NETWORK_MODE mode{};
  };

  static NetworkInterface *FromVlan(EFI_VLAN_CONFIG_PROTOCOL *This);
  static NetworkInterface *FromService(EFI_SERVICE_BINDING_PROTOCOL *This);
  static ManagedChild *FromManaged(EFI_MANAGED_NETWORK_PROTOCOL *This);

  static EFI_STATUS EFIAPI VlanSet(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId, UINT8 Priority);
  static EFI_STATUS EFIAPI VlanFind(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 *VlanId, UINT16 *NumberOfVlan,
                                    EFI_VLAN_FIND_DATA **Entries);
  static EFI_STATUS EFIAPI VlanRemove(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId);
  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);
  static EFI_STATUS EFIAPI GetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                       EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                       EFI_SIMPLE_NETWORK_MODE *SnpModeData);
  static EFI_STATUS EFIAPI Configure(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                     EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData);

  bool Failing(VlanCall call, EFI_STATUS *status) const;
  std::vector<uint8_t> ControllerPath() const;
  EFI_STATUS InstallSteps();
  void LoadStoredVlans();
  EFI_STATUS BringUp(uint16_t id, VlanDeviceState &device);
  void TakeDown(VlanDeviceState &device);
  void TakeDownAll();
  void Store() const;

  NetworkInterfaceOptions options_;
  Record<EFI_SIMPLE_NETWORK_PROTOCOL> snp_;
  EFI_SIMPLE_NETWORK_MODE mode_{};
  Record<EFI_SERVICE_BINDING_PROTOCOL> mnpService_;
  Record<EFI_VLAN_CONFIG_PROTOCOL> vlan_;
  EFI_HANDLE controller_ = nullptr;
  EFI_HANDLE parent_ = nullptr;
  bool installed_ = false;
  std::vector<uint16_t> order_;  // VLAN ids in service order
  std::map<uint16_t, std::unique_ptr<VlanDeviceState>> vlans_;
  std::vector<std::unique_ptr<ManagedChild>> children_;
  std::map<VlanCall, EFI_STATUS> failing_;
  std::map<ManagedNetworkCall, EFI_STATUS> failingManaged_;
  std::vector<std::string> calls_;
};

}  // namespace vesk::host
