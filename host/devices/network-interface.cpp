/*
 * Models one Ethernet interface by putting UEFI protocol records on handles and answering the
 * calls a driver makes through them. The protocol members are plain functions that run their work
 * inside TraceMember; those of the VLAN and managed network protocols first turn This back into
 * the owning object. Install creates the handles, reads the stored VLAN list and publishes the
 * VLAN protocol last. From then on vlans_ (state by id) and order_ (service order) must hold the
 * same ids: VlanSet and VlanRemove change both and then rewrite the variable, which the next
 * Install reads back. Uninstall refuses while a driver holds the VLAN protocol, and otherwise
 * removes the protocols before it frees the records they live in.
 */
#include "host/devices/network-interface.h"

#include <algorithm>
#include <cstring>

#include "host/core/member-trace.h"
#include "host/core/platform.h"

namespace vesk::host {
namespace {

// Non-volatile keeps the list across a reset. Runtime access is left out, so the variable can be
// reached through boot services but not after ExitBootServices.
constexpr UINT32 kVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// One stored VLAN: id (little-endian), priority, a reserved 0.
constexpr size_t kStoredVlanSize = 4;

// Adds the node but no end node, so the caller must finish with AppendEnd once the path is
// complete. The header's length is two bytes, low byte first; the node is far shorter than 256
// bytes, so its size goes in the first and the second is 0.
void AppendVlanNode(std::vector<uint8_t> &path, uint16_t id) {
  VLAN_DEVICE_PATH node{};
  node.Header = {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {sizeof node, 0}};
  node.VlanId = id;
  AppendNode(path, &node, sizeof node);
}

// How the trace shows the calls an image makes to these members.
namespace {
using K = internal::TraceKind;
// Each descriptor is a template argument of TraceMember, so it has to be a constant with static
// storage. The parameters stand in the order in which the matching function passes them after its
// lambda; when a signature changes, change the descriptor and that call together.
constexpr internal::MemberTrace kSnpStart =
    internal::Member("SimpleNetwork.Start", internal::TraceResult::kStatus, {{"This", K::kPointer}});
constexpr internal::MemberTrace kSnpStop =
    internal::Member("SimpleNetwork.Stop", internal::TraceResult::kStatus, {{"This", K::kPointer}});
constexpr internal::MemberTrace kSnpInitialize =
    internal::Member("SimpleNetwork.Initialize", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"ExtraRxBufferSize", K::kCount}, {"ExtraTxBufferSize", K::kCount}});
constexpr internal::MemberTrace kSnpShutdown =
    internal::Member("SimpleNetwork.Shutdown", internal::TraceResult::kStatus, {{"This", K::kPointer}});
constexpr internal::MemberTrace kSnpReset = internal::Member(
    "SimpleNetwork.Reset", internal::TraceResult::kStatus, {{"This", K::kPointer}, {"ExtendedVerification", K::kBool}});
constexpr internal::MemberTrace kSnpReceiveFilters =
    internal::Member("SimpleNetwork.ReceiveFilters", internal::TraceResult::kStatus,
                     {{"This", K::kPointer},
                      {"Enable", K::kHex},
                      {"Disable", K::kHex},
                      {"ResetMCastFilter", K::kBool},
                      {"MCastFilterCnt", K::kCount},
                      {"MCastFilter", K::kPointer}});
constexpr internal::MemberTrace kSnpStationAddress =
    internal::Member("SimpleNetwork.StationAddress", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"Reset", K::kBool}, {"New", K::kPointer}});
// StatisticsSize is a pointer to a UINTN that the protocol defines as both input and output, hence
// kCountInOut where a count passed by value takes kCount.
constexpr internal::MemberTrace kSnpStatistics = internal::Member(
    "SimpleNetwork.Statistics", internal::TraceResult::kStatus,
    {{"This", K::kPointer}, {"Reset", K::kBool}, {"StatisticsSize", K::kCountInOut}, {"StatisticsTable", K::kPointer}});
constexpr internal::MemberTrace kSnpMCastIpToMac =
    internal::Member("SimpleNetwork.MCastIpToMac", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"IPv6", K::kBool}, {"IP", K::kPointer}, {"MAC", K::kPointer}});
constexpr internal::MemberTrace kSnpNvData = internal::Member("SimpleNetwork.NvData", internal::TraceResult::kStatus,
                                                              {{"This", K::kPointer},
                                                               {"ReadWrite", K::kBool},
                                                               {"Offset", K::kCount},
                                                               {"BufferSize", K::kCount},
                                                               {"Buffer", K::kPointer}});
constexpr internal::MemberTrace kSnpGetStatus =
    internal::Member("SimpleNetwork.GetStatus", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"InterruptStatus", K::kPointer}, {"TxBuf", K::kPointer}});
constexpr internal::MemberTrace kSnpTransmit =
    internal::Member("SimpleNetwork.Transmit", internal::TraceResult::kStatus,
                     {{"This", K::kPointer},
                      {"HeaderSize", K::kCount},
                      {"BufferSize", K::kCount},
                      {"Buffer", K::kPointer},
                      {"SrcAddr", K::kPointer},
                      {"DestAddr", K::kPointer},
                      {"Protocol", K::kPointer}});
constexpr internal::MemberTrace kSnpReceive = internal::Member("SimpleNetwork.Receive", internal::TraceResult::kStatus,
                                                               {{"This", K::kPointer},
                                                                {"HeaderSize", K::kPointer},
                                                                {"BufferSize", K::kCountInOut},
                                                                {"Buffer", K::kPointer},
                                                                {"SrcAddr", K::kPointer},
                                                                {"DestAddr", K::kPointer},
                                                                {"Protocol", K::kPointer}});
constexpr internal::MemberTrace kVlanSet =
    internal::Member("VlanConfig.Set", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"VlanId", K::kCount}, {"Priority", K::kCount}});
// NumberOfVlan points at a 16-bit count, unlike the UINTN behind StatisticsSize or the BufferSize
// of Receive, so it needs a kind of its own.
constexpr internal::MemberTrace kVlanFind = internal::Member(
    "VlanConfig.Find", internal::TraceResult::kStatus,
    {{"This", K::kPointer}, {"VlanId", K::kPointer}, {"NumberOfVlan", K::kU16Out}, {"Entries", K::kPointerOut}});
constexpr internal::MemberTrace kVlanRemove = internal::Member("VlanConfig.Remove", internal::TraceResult::kStatus,
                                                               {{"This", K::kPointer}, {"VlanId", K::kCount}});
// ChildHandle is a pointer here, read on entry and written on success, whereas DestroyChild takes
// the handle itself.
constexpr internal::MemberTrace kCreateChild =
    internal::Member("ManagedNetworkServiceBinding.CreateChild", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"ChildHandle", K::kHandleInOut}});
constexpr internal::MemberTrace kDestroyChild =
    internal::Member("ManagedNetworkServiceBinding.DestroyChild", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"ChildHandle", K::kHandle}});
constexpr internal::MemberTrace kMnpGetModeData =
    internal::Member("ManagedNetwork.GetModeData", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"MnpConfigData", K::kPointer}, {"SnpModeData", K::kPointer}});
constexpr internal::MemberTrace kMnpConfigure =
    internal::Member("ManagedNetwork.Configure", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"MnpConfigData", K::kPointer}});
}  // namespace

// The simple network functions act on the mode record the protocol points at, so one set
// serves the interface and every VLAN device. Only the state changes are modelled; the
// data path is not.
EFI_STATUS EFIAPI SnpStart(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  // The return address must be taken in this function, whose caller is the image; taken inside the
  // lambda or TraceMember it would point into host code. The lambda does the work and the
  // arguments after it are the values to trace. The other members follow the same pattern.
  return internal::TraceMember<kSnpStart>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        if (This == nullptr || This->Mode == nullptr) return EFI_INVALID_PARAMETER;
        // Both the started and the initialized state count as already started, so a second Start
        // cannot throw an initialized interface back to started.
        if (This->Mode->State != EfiSimpleNetworkStopped) return EFI_ALREADY_STARTED;
        This->Mode->State = EfiSimpleNetworkStarted;
        return EFI_SUCCESS;
      },
      This);
}
EFI_STATUS EFIAPI SnpStop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return internal::TraceMember<kSnpStop>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        if (This == nullptr || This->Mode == nullptr) return EFI_INVALID_PARAMETER;
        // Stop is accepted from the initialized state as well as from started, with no Shutdown
        // needed in between.
        if (This->Mode->State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
        This->Mode->State = EfiSimpleNetworkStopped;
        return EFI_SUCCESS;
      },
      This);
}
EFI_STATUS EFIAPI SnpInitialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN ExtraRxBufferSize, UINTN ExtraTxBufferSize) {
  return internal::TraceMember<kSnpInitialize>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        if (This == nullptr || This->Mode == nullptr) return EFI_INVALID_PARAMETER;
        // Either non-stopped state will do, so calling Initialize again on an initialized
        // interface succeeds and leaves the state as it is. The extra buffer sizes go to the trace
        // and have no other effect.
        if (This->Mode->State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
        This->Mode->State = EfiSimpleNetworkInitialized;
        return EFI_SUCCESS;
      },
      This, ExtraRxBufferSize, ExtraTxBufferSize);
}
EFI_STATUS EFIAPI SnpShutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return internal::TraceMember<kSnpShutdown>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        if (This == nullptr || This->Mode == nullptr) return EFI_INVALID_PARAMETER;
        // This test has to come before the next one, which would also catch a stopped interface
        // and answer EFI_DEVICE_ERROR instead of EFI_NOT_STARTED.
        if (This->Mode->State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
        if (This->Mode->State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
        // Shutdown undoes Initialize alone and goes back to started, so the full round is Start,
        // Initialize, Shutdown, Stop.
        This->Mode->State = EfiSimpleNetworkStarted;
        return EFI_SUCCESS;
      },
      This);
}
EFI_STATUS EFIAPI SnpReset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  // From Reset through Receive, apart from Shutdown, the members answer EFI_UNSUPPORTED without
  // looking at their arguments, so even a null This gets that answer. The call still reaches the
  // trace with its arguments.
  return internal::TraceMember<kSnpReset>(
      __builtin_return_address(0), [&]() -> EFI_STATUS { return EFI_UNSUPPORTED; }, This, ExtendedVerification);
}
EFI_STATUS EFIAPI SnpReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable, UINT32 Disable,
                                    BOOLEAN ResetMCastFilter, UINTN MCastFilterCnt, EFI_MAC_ADDRESS *MCastFilter) {
  return internal::TraceMember<kSnpReceiveFilters>(
      __builtin_return_address(0), [&]() -> EFI_STATUS { return EFI_UNSUPPORTED; }, This, Enable, Disable,
      ResetMCastFilter, MCastFilterCnt, MCastFilter);
}
EFI_STATUS EFIAPI SnpStationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset, EFI_MAC_ADDRESS *New) {
  return internal::TraceMember<kSnpStationAddress>(
      __builtin_return_address(0), [&]() -> EFI_STATUS { return EFI_UNSUPPORTED; }, This, Reset, New);
}
EFI_STATUS EFIAPI SnpStatistics(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset, UINTN *StatisticsSize,
                                EFI_NETWORK_STATISTICS *StatisticsTable) {
  return internal::TraceMember<kSnpStatistics>(
      __builtin_return_address(0), [&]() -> EFI_STATUS { return EFI_UNSUPPORTED; }, This, Reset, StatisticsSize,
      StatisticsTable);
}
EFI_STATUS EFIAPI SnpMCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6, EFI_IP_ADDRESS *IP,
                                  EFI_MAC_ADDRESS *MAC) {
  return internal::TraceMember<kSnpMCastIpToMac>(
      __builtin_return_address(0), [&]() -> EFI_STATUS { return EFI_UNSUPPORTED; }, This, IPv6, IP, MAC);
}
EFI_STATUS EFIAPI SnpNvData(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ReadWrite, UINTN Offset, UINTN BufferSize,
                            VOID *Buffer) {
  return internal::TraceMember<kSnpNvData>(
      __builtin_return_address(0), [&]() -> EFI_STATUS { return EFI_UNSUPPORTED; }, This, ReadWrite, Offset, BufferSize,
      Buffer);
}
EFI_STATUS EFIAPI SnpGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus, VOID **TxBuf) {
  return internal::TraceMember<kSnpGetStatus>(
      __builtin_return_address(0), [&]() -> EFI_STATUS { return EFI_UNSUPPORTED; }, This, InterruptStatus, TxBuf);
}
EFI_STATUS EFIAPI SnpTransmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize, UINTN BufferSize, VOID *Buffer,
                              EFI_MAC_ADDRESS *SrcAddr, EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol) {
  return internal::TraceMember<kSnpTransmit>(
      __builtin_return_address(0), [&]() -> EFI_STATUS { return EFI_UNSUPPORTED; }, This, HeaderSize, BufferSize,
      Buffer, SrcAddr, DestAddr, Protocol);
}
EFI_STATUS EFIAPI SnpReceive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize, UINTN *BufferSize, VOID *Buffer,
                             EFI_MAC_ADDRESS *SrcAddr, EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol) {
  return internal::TraceMember<kSnpReceive>(
      __builtin_return_address(0), [&]() -> EFI_STATUS { return EFI_UNSUPPORTED; }, This, HeaderSize, BufferSize,
      Buffer, SrcAddr, DestAddr, Protocol);
}

// Keeps the pointer to `mode`, not a copy: the functions above change the state through it, and a
// driver reads the same record. The mode must therefore outlive the protocol and stay at one
// address, which is why it sits beside its protocol record in the same object.
void FillSimpleNetwork(EFI_SIMPLE_NETWORK_PROTOCOL &snp, EFI_SIMPLE_NETWORK_MODE *mode) {
  snp.Revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
  snp.Start = SnpStart;
  snp.Stop = SnpStop;
  snp.Initialize = SnpInitialize;
  snp.Reset = SnpReset;
  snp.Shutdown = SnpShutdown;
  snp.ReceiveFilters = SnpReceiveFilters;
  snp.StationAddress = SnpStationAddress;
  snp.Statistics = SnpStatistics;
  snp.MCastIpToMac = SnpMCastIpToMac;
  snp.NvData = SnpNvData;
  snp.GetStatus = SnpGetStatus;
  snp.Transmit = SnpTransmit;
  snp.Receive = SnpReceive;
  // There is no packet event to wait on, so a driver that uses this field has to check it for
  // null.
  snp.WaitForPacket = nullptr;
  snp.Mode = mode;
}

// An Ethernet interface in the stopped state, as a NIC driver leaves it after Start.
EFI_SIMPLE_NETWORK_MODE EthernetMode(const MacAddress &mac) {
  // Value initialization zeroes what is not set below, including the current receive filter
  // setting and the multicast filter count.
  EFI_SIMPLE_NETWORK_MODE mode{};
  mode.State = EfiSimpleNetworkStopped;
  // Six bytes of the larger address fields are in use; the copies and the broadcast fill below
  // write just those six and leave the rest 0.
  mode.HwAddressSize = 6;
  // Destination address, source address and type field: 6 + 6 + 2 = 14. MaxPacketSize does not
  // include this header, so a full frame as handed to the driver would be 1514 bytes.
  mode.MediaHeaderSize = 14;
  mode.MaxPacketSize = 1500;
  mode.ReceiveFilterMask = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                           EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
  mode.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  std::memcpy(mode.CurrentAddress.Addr, mac.data(), mac.size());
  std::memcpy(mode.PermanentAddress.Addr, mac.data(), mac.size());
  std::memset(mode.BroadcastAddress.Addr, 0xFF, mac.size());
  mode.IfType = 1;  // Ethernet
  mode.MacAddressChangeable = TRUE;
  mode.MediaPresentSupported = TRUE;
  mode.MediaPresent = TRUE;
  return mode;
}

}  // namespace

// Only fills in the function tables and owner pointers; no handle exists until Install. The
// records hold `this` and the address of mode_, so the object must stay where it is for as long as
// its protocols are installed.
NetworkInterface::NetworkInterface(Platform &platform, NetworkInterfaceOptions options)
    : DeviceModel(platform), options_(options) {
  mode_ = EthernetMode(options_.mac);
  FillSimpleNetwork(snp_.protocol, &mode_);
  snp_.owner = this;
  // The initializers are positional and must keep the protocol's member order: create, destroy
  // here, and set, find, remove for the VLAN table below.
  mnpService_.protocol = {CreateChild, DestroyChild};
  mnpService_.owner = this;
  vlan_.protocol = {VlanSet, VlanFind, VlanRemove};
  vlan_.owner = this;
}

NetworkInterface::~NetworkInterface() {
  // EFI_SUCCESS means the interface has just been taken down and EFI_NOT_FOUND that it was not
  // installed; either way there is nothing left to do. EFI_ACCESS_DENIED means a driver still
  // holds the VLAN protocol.
  if (Uninstall() != EFI_ACCESS_DENIED) return;
  CurrentPlatformGuard guard(platform_);
  // The two nulls ask for every driver on the controller and all their children. The drivers' stop
  // code may call back into DestroyChild or VlanRemove, so this has to run in the destructor body,
  // while the members are still alive, and before the second Uninstall.
  platform_.BootServices()->DisconnectController(controller_, nullptr, nullptr);
  Uninstall();
}

// Writes the high half of each byte first, so the default address 00:50:56:00:00:01 gives
// "005056000001". Nothing but the MAC goes into the name, so two interfaces with the same address
// share one stored list.
std::u16string NetworkInterface::VariableName() const {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string name;
  for (uint8_t byte : options_.mac) {
    name += kDigits[byte >> 4];
    name += kDigits[byte & 0xF];
  }
  return name;
}

// Returns the path without its end node, because BringUp still has to add a VLAN node to it.
// Callers add the end node themselves.
std::vector<uint8_t> NetworkInterface::ControllerPath() const {
  std::vector<uint8_t> path = PciDevicePath(options_.pciDevice);
  MAC_ADDR_DEVICE_PATH mac{};
  mac.Header = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, {sizeof mac, 0}};
  std::memcpy(mac.MacAddress.Addr, options_.mac.data(), options_.mac.size());
  // The same interface type as in the mode record; keep the two in step.
  mac.IfType = 1;
  AppendNode(path, &mac, sizeof mac);
  // With pathVlanId 5, the controller's path ends MAC, Vlan(5), and the device for VLAN 100 ends
  // MAC, Vlan(5), Vlan(100).
  if (options_.pathVlanId) AppendVlanNode(path, *options_.pathVlanId);
  return path;
}

EFI_STATUS NetworkInterface::Install() {
  if (installed_) return EFI_ALREADY_STARTED;
  // InstallSteps runs inside InstallAll and may stop at any step with an error; what is left to do
  // here on failure is to reset this object's own records.
  EFI_STATUS status = InstallAll([&] { return InstallSteps(); });
  if (status != EFI_SUCCESS) {
    // LoadStoredVlans may have filled both containers before the last protocol was refused. If
    // they kept their contents, a second Install would pass over those ids as duplicates and never
    // bring their devices up.
    vlans_.clear();
    order_.clear();
    controller_ = parent_ = nullptr;
    return status;
  }
  installed_ = true;
  return EFI_SUCCESS;
}

// The layout decides what goes where. kFull puts the simple network and both services on the
// controller, kSimpleOnParent moves the simple network to a parent handle, kManagedNetworkOnly
// leaves it out, and kSimpleNetworkOnly stops before the services. The first status other than
// EFI_SUCCESS is returned at once, and Install resets the records.
EFI_STATUS NetworkInterface::InstallSteps() {
  EFI_STATUS status;
  if (options_.layout == NetworkLayout::kSimpleOnParent) {
    // The parent's path is the PCI part of the controller's path, so a search from the controller
    // up its device path arrives at this handle.
    std::vector<uint8_t> parentPath = PciDevicePath(options_.pciDevice);
    AppendEnd(parentPath);
    if ((status = CreateHandle(parentPath, &parent_)) != EFI_SUCCESS) return status;
    if ((status = InstallOn(&parent_, EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snp_.protocol)) != EFI_SUCCESS) return status;
  }
  std::vector<uint8_t> path = ControllerPath();
  AppendEnd(path);
  if ((status = CreateHandle(path, &controller_)) != EFI_SUCCESS) return status;
  if (options_.layout == NetworkLayout::kFull || options_.layout == NetworkLayout::kSimpleNetworkOnly) {
    status = InstallOn(&controller_, EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snp_.protocol);
    if (status != EFI_SUCCESS) return status;
  }
  // Returns before the stored list is read, so in this layout a list saved earlier stays in its
  // variable untouched.
  if (options_.layout == NetworkLayout::kSimpleNetworkOnly) return EFI_SUCCESS;
  status = InstallOn(&controller_, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &mnpService_.protocol);
  if (status != EFI_SUCCESS) return status;
  // The list is loaded before the VLAN protocol goes on the handle, so whoever finds the protocol
  // finds the stored VLANs already in place.
  LoadStoredVlans();
  return InstallOn(&controller_, EFI_VLAN_CONFIG_PROTOCOL_GUID, &vlan_.protocol);
}

// The stored list, as the network stack reads it when it starts on the interface; a
// record it cannot use, or a VLAN whose device cannot be brought up, is passed over.
void NetworkInterface::LoadStoredVlans() {
  std::vector<uint8_t> stored;
  if (!platform_.FetchVariable(VariableName(), NETWORK_VLAN_VARIABLE_GUID, &stored)) return;
  // The bound admits whole records only. With 10 stored bytes, the records at 0 and 4 are read and
  // the last two bytes are ignored.
  for (size_t at = 0; at + kStoredVlanSize <= stored.size(); at += kStoredVlanSize) {
    // The shift binds tighter than the `|`. The bytes 64 00 05 00 (hex) give id 0x0064 = 100 and
    // priority 5.
    const uint16_t id = static_cast<uint16_t>(stored[at] | stored[at + 1] << 8);
    const uint8_t priority = stored[at + 2];
    // When an id occurs twice, the first usable record wins. A skipped record is not erased here:
    // it stays in the variable until a successful Set or Remove rewrites the list.
    if (id > EFI_VLAN_ID_MAX || priority > EFI_VLAN_PRIORITY_MAX || vlans_.count(id) != 0) continue;
    auto device = std::make_unique<VlanDeviceState>();
    device->priority = priority;
    if (BringUp(id, *device) != EFI_SUCCESS) {
      // BringUp may have created the handle before it failed, so the handle has to go before the
      // state behind it is freed.
      TakeDown(*device);
      continue;
    }
    order_.push_back(id);
    vlans_[id] = std::move(device);
  }
}

EFI_STATUS NetworkInterface::Uninstall() {
  if (!installed_) return EFI_NOT_FOUND;
  // Counts only opens made with BY_DRIVER; a caller that merely looked the protocol up does not
  // block the removal. The test comes before any change, so a refusal leaves the interface whole.
  if (platform_.OpenRecordCount(controller_, EFI_VLAN_CONFIG_PROTOCOL_GUID, EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
    return EFI_ACCESS_DENIED;
  }
  TakeDownAll();
  return EFI_SUCCESS;
}

void NetworkInterface::TakeDownAll() {
  // The protocols must come off their handles first: the installed structures live inside the
  // objects that vlans_ and children_ own, and clearing those frees them. The stored variable is
  // not touched, so the next Install brings the same VLANs back. The call log and the forced
  // failures stay too.
  RemoveAll();
  vlans_.clear();
  order_.clear();
  children_.clear();
  controller_ = parent_ = nullptr;
  installed_ = false;
}

// Walks order_ because the map sorts by id: after Set 200 and then Set 100 the result is 200, 100.
// The lookup with at() relies on each id in order_ having an entry in vlans_.
std::vector<EFI_VLAN_FIND_DATA> NetworkInterface::Vlans() const {
  std::vector<EFI_VLAN_FIND_DATA> out;
  for (uint16_t id : order_) out.push_back({id, vlans_.at(id)->priority});
  return out;
}

EFI_HANDLE NetworkInterface::VlanDevice(uint16_t id) const {
  auto it = vlans_.find(id);
  return it == vlans_.end() ? nullptr : it->second->handle;
}

// Writes `status` only when it returns true. A stored EFI_SUCCESS counts as no failure, which is
// how FailVlanCall clears an earlier one.
bool NetworkInterface::Failing(VlanCall call, EFI_STATUS *status) const {
  auto it = failing_.find(call);
  if (it == failing_.end() || it->second == EFI_SUCCESS) return false;
  *status = it->second;
  return true;
}

// The caller must already have `device` at its final address, since the installed protocol and its
// mode pointer refer into it; both callers allocate it on the heap, and moving the unique_ptr does
// not move the object. On failure the caller calls TakeDown, and it alone records the id in vlans_
// and order_.
EFI_STATUS NetworkInterface::BringUp(uint16_t id, VlanDeviceState &device) {
  std::vector<uint8_t> path = ControllerPath();
  AppendVlanNode(path, id);
  AppendEnd(path);
  // Copies the interface's mode as it is now, state included: a VLAN added while the interface is
  // started gets a device that is started too. After that the two states change independently.
  device.mode = mode_;
  FillSimpleNetwork(device.snp.protocol, &device.mode);
  device.snp.owner = this;
  EFI_STATUS status = CreateHandle(path, &device.handle);
  if (status != EFI_SUCCESS) {
    // Leaves a null handle, so that the caller's TakeDown has nothing to do. If the install below
    // fails instead, the handle stays set and TakeDown removes it.
    device.handle = nullptr;
    return status;
  }
  return InstallOn(&device.handle, EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &device.snp.protocol);
}

// Can be called on a device that never came up or is already down, as the null handle makes it
// return. Remove gets no GUID here, unlike in DestroyChild, because the handle is the interface's
// own and goes as a whole.
void NetworkInterface::TakeDown(VlanDeviceState &device) {
  if (device.handle == nullptr) return;
  Remove(device.handle, nullptr);
  device.handle = nullptr;
}

// Writes the whole list afresh in the layout LoadStoredVlans reads, four bytes a VLAN. VLAN 100
// with priority 5 followed by VLAN 4094 with priority 0 becomes 64 00 05 00 FE 0F 00 00 in hex.
// Writing in order_ keeps the service order across a restart.
void NetworkInterface::Store() const {
  std::vector<uint8_t> data;
  for (uint16_t id : order_) {
    data.push_back(static_cast<uint8_t>(id));
    data.push_back(static_cast<uint8_t>(id >> 8));
    data.push_back(vlans_.at(id)->priority);
    data.push_back(0);
  }
  // An empty list deletes the variable.
  platform_.PutVariable(VariableName(), NETWORK_VLAN_VARIABLE_GUID, kVariableAttributes, data);
}

// The members get nothing but the protocol pointer, so this is how they reach their object. A null
// result must be tested before any use; they answer it with EFI_INVALID_PARAMETER.
NetworkInterface *NetworkInterface::FromVlan(EFI_VLAN_CONFIG_PROTOCOL *This) {
  return Record<EFI_VLAN_CONFIG_PROTOCOL>::LiveOwnerOf(This);
}

NetworkInterface *NetworkInterface::FromService(EFI_SERVICE_BINDING_PROTOCOL *This) {
  return Record<EFI_SERVICE_BINDING_PROTOCOL>::LiveOwnerOf(This);
}

// The owner of this record is the child, not the interface; the members go on to the interface
// through its `nic` pointer.
NetworkInterface::ManagedChild *NetworkInterface::FromManaged(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  return ProtocolRecord<EFI_MANAGED_NETWORK_PROTOCOL, ManagedChild>::LiveOwnerOf(This);
}

EFI_STATUS EFIAPI NetworkInterface::VlanSet(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId, UINT8 Priority) {
  return internal::TraceMember<kVlanSet>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        NetworkInterface *self = FromVlan(This);
        if (self == nullptr) return EFI_INVALID_PARAMETER;
        // Logged before the checks, so calls that are refused or made to fail appear as well.
        // to_string turns the 8-bit priority into a number, giving "Set 100 5".
        self->calls_.push_back("Set " + std::to_string(VlanId) + " " + std::to_string(Priority));
        EFI_STATUS status;
        // A forced failure comes before the range check, so it is the answer even for an id that
        // is out of range.
        if (self->Failing(VlanCall::kSet, &status)) return status;
        if (VlanId > EFI_VLAN_ID_MAX || Priority > EFI_VLAN_PRIORITY_MAX) return EFI_INVALID_PARAMETER;
        CurrentPlatformGuard guard(self->platform_);
        auto it = self->vlans_.find(VlanId);
        if (it != self->vlans_.end()) {
          // A known VLAN gets its new priority in place; its device, its handle and its position
          // in order_ stay the same.
          it->second->priority = Priority;
        } else {
          auto device = std::make_unique<VlanDeviceState>();
          device->priority = Priority;
          status = self->BringUp(VlanId, *device);
          // Whatever the cause, the caller sees EFI_OUT_OF_RESOURCES. The id has not been recorded
          // yet, so the list and the variable remain as they were.
          if (status != EFI_SUCCESS) {
            self->TakeDown(*device);
            return EFI_OUT_OF_RESOURCES;
          }
          self->order_.push_back(VlanId);
          self->vlans_[VlanId] = std::move(device);
        }
        self->Store();
        return EFI_SUCCESS;
      },
      This, VlanId, Priority);
}

EFI_STATUS EFIAPI NetworkInterface::VlanFind(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 *VlanId, UINT16 *NumberOfVlan,
                                             EFI_VLAN_FIND_DATA **Entries) {
  return internal::TraceMember<kVlanFind>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        NetworkInterface *self = FromVlan(This);
        if (self == nullptr || NumberOfVlan == nullptr || Entries == nullptr) return EFI_INVALID_PARAMETER;
        // A null VlanId asks for the whole list, and the log shows it as a plain "Find".
        self->calls_.push_back(VlanId == nullptr ? "Find" : "Find " + std::to_string(*VlanId));
        EFI_STATUS status;
        if (self->Failing(VlanCall::kFind, &status)) return status;
        // Up to here the outputs are untouched. Past this check they are set to 0 and null before
        // anything else can fail, so an empty result or a failed allocation leaves no stale count
        // or pointer behind.
        if (VlanId != nullptr && *VlanId > EFI_VLAN_ID_MAX) return EFI_INVALID_PARAMETER;
        std::vector<EFI_VLAN_FIND_DATA> found;
        for (const EFI_VLAN_FIND_DATA &entry : self->Vlans())
          if (VlanId == nullptr || entry.VlanId == *VlanId) found.push_back(entry);
        *NumberOfVlan = 0;
        *Entries = nullptr;
        if (found.empty()) return EFI_NOT_FOUND;
        CurrentPlatformGuard guard(self->platform_);
        VOID *block = nullptr;
        // The array must come from the pool because the caller releases it with FreePool. The
        // outputs are set after the copy. Ids are unique and at most 4094, so there are no more
        // than 4095 entries and the count fits 16 bits.
        status =
            self->platform_.BootServices()->AllocatePool(EfiBootServicesData, found.size() * sizeof found[0], &block);
        if (status != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
        std::memcpy(block, found.data(), found.size() * sizeof found[0]);
        *NumberOfVlan = static_cast<UINT16>(found.size());
        *Entries = static_cast<EFI_VLAN_FIND_DATA *>(block);
        return EFI_SUCCESS;
      },
      This, VlanId, NumberOfVlan, Entries);
}

EFI_STATUS EFIAPI NetworkInterface::VlanRemove(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId) {
  return internal::TraceMember<kVlanRemove>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        NetworkInterface *self = FromVlan(This);
        if (self == nullptr) return EFI_INVALID_PARAMETER;
        self->calls_.push_back("Remove " + std::to_string(VlanId));
        EFI_STATUS status;
        if (self->Failing(VlanCall::kRemove, &status)) return status;
        if (VlanId > EFI_VLAN_ID_MAX) return EFI_INVALID_PARAMETER;
        auto it = self->vlans_.find(VlanId);
        if (it == self->vlans_.end()) return EFI_NOT_FOUND;
        CurrentPlatformGuard guard(self->platform_);
        // The device goes first, while the state that holds its protocol and mode still exists;
        // erasing the map entry frees that state.
        self->TakeDown(*it->second);
        self->vlans_.erase(it);
        // Searches by VlanId because `it` is no longer valid after the erase. The search has to
        // succeed, since order_ and vlans_ hold the same ids.
        self->order_.erase(std::find(self->order_.begin(), self->order_.end(), VlanId));
        self->Store();
        return EFI_SUCCESS;
      },
      This, VlanId);
}

EFI_STATUS EFIAPI NetworkInterface::CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  return internal::TraceMember<kCreateChild>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        NetworkInterface *self = FromService(This);
        if (self == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
        self->calls_.push_back("CreateChild");
        auto failing = self->failingManaged_.find(ManagedNetworkCall::kCreateChild);
        if (failing != self->failingManaged_.end() && failing->second != EFI_SUCCESS) return failing->second;
        // Allocated separately so that the installed protocol keeps its address when children_
        // grows; the vector then moves only the pointers.
        auto child = std::make_unique<ManagedChild>();
        // Positional like the tables above: the two modelled members come first and the other six
        // are null, so a driver run against this model can call just GetModeData and Configure.
        child->record.protocol = {GetModeData, Configure, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        child->record.owner = child.get();
        child->nic = self;
        // Works on a copy, so the caller's handle is unchanged if the install fails. A null handle
        // asks for a new one, and an existing handle gets the protocol added to it.
        EFI_HANDLE handle = *ChildHandle;
        CurrentPlatformGuard guard(self->platform_);
        EFI_STATUS status = self->InstallOn(&handle, EFI_MANAGED_NETWORK_PROTOCOL_GUID, &child->record.protocol);
        if (status != EFI_SUCCESS) return status;
        // DestroyChild finds the child by this handle, so it is stored after the install, which
        // may just have created it.
        child->handle = handle;
        *ChildHandle = handle;
        self->children_.push_back(std::move(child));
        return EFI_SUCCESS;
      },
      This, ChildHandle);
}

EFI_STATUS EFIAPI NetworkInterface::DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  return internal::TraceMember<kDestroyChild>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        NetworkInterface *self = FromService(This);
        if (self == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
        self->calls_.push_back("DestroyChild");
        auto it = std::find_if(self->children_.begin(), self->children_.end(),
                               [&](const auto &child) { return child->handle == ChildHandle; });
        // A handle that did not come from this interface's CreateChild, or whose child is already
        // destroyed, ends here.
        if (it == self->children_.end()) return EFI_UNSUPPORTED;
        // Takes off this one protocol by its GUID, as the handle may be the caller's own and carry
        // others. If the removal is refused the child is kept, because its record is still
        // installed; it is freed only after success.
        EFI_STATUS status = self->Remove(ChildHandle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID);
        if (status != EFI_SUCCESS) return status;
        self->children_.erase(it);
        return EFI_SUCCESS;
      },
      This, ChildHandle);
}

EFI_STATUS EFIAPI NetworkInterface::GetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                                EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  return internal::TraceMember<kMnpGetModeData>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        ManagedChild *child = FromManaged(This);
        if (child == nullptr) return EFI_INVALID_PARAMETER;
        NetworkInterface *self = child->nic;
        self->calls_.push_back("GetModeData");
        if (MnpConfigData != nullptr && !child->configured) {
          *MnpConfigData = {};
          // UEFI counts such timeouts in units of 100 ns, so 10,000,000 is one second.
          MnpConfigData->ReceivedQueueTimeoutValue = 10000000;
          MnpConfigData->TransmitQueueTimeoutValue = 10000000;
        }
        if (SnpModeData != nullptr) *SnpModeData = self->mode_;
        // Looked up after the outputs are filled, unlike in CreateChild, where a forced failure
        // ends the call before any work is done. Moving it up would change what a driver sees next
        // to the error.
        auto failing = self->failingManaged_.find(ManagedNetworkCall::kGetModeData);
        if (failing != self->failingManaged_.end() && failing->second != EFI_SUCCESS) return failing->second;
        return child->configured ? EFI_SUCCESS : EFI_NOT_STARTED;
      },
      This, MnpConfigData, SnpModeData);
}

EFI_STATUS EFIAPI NetworkInterface::Configure(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                              EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData) {
  return internal::TraceMember<kMnpConfigure>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        ManagedChild *child = FromManaged(This);
        if (child == nullptr) return EFI_INVALID_PARAMETER;
        // Beyond the log entry, a single flag records whether a configuration was given; its
        // contents are not examined. The flag decides whether GetModeData answers EFI_SUCCESS or
        // EFI_NOT_STARTED.
        child->nic->calls_.push_back("Configure");
        // A null configuration puts the child back to its unconfigured state.
        child->configured = MnpConfigData != nullptr;
        return EFI_SUCCESS;
      },
      This, MnpConfigData);
}

}  // namespace vesk::host
