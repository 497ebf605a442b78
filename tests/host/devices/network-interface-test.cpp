// The network interface device model: its handles in each layout, the VLAN service as
// firmware's behaves, the stored VLAN list across boots, and managed network children.
#include <gtest/gtest.h>

#include <utility>

#include <cstring>
#include <vector>

#include "host/core/platform.h"
#include "host/devices/network-interface.h"
#include "tests/doubles/fake-driver.h"

namespace {

using vesk::host::NetworkInterface;
using vesk::host::NetworkInterfaceOptions;
using vesk::host::NetworkLayout;
using vesk::host::Platform;
using vesk::host::VlanCall;

using Bytes = std::vector<uint8_t>;

// Copies the handle's device path as raw bytes, end node included, and returns an empty vector
// when the handle carries no device path. The walk advances by the length each node states, so a
// path must hold true lengths and close with an end node.
Bytes PathOf(Platform &platform, EFI_HANDLE handle) {
  Bytes bytes;
  const auto *node = static_cast<const uint8_t *>(platform.GetInterface(handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  if (node == nullptr) return bytes;
  for (;;) {
    // Bytes 2 and 3 of a node header hold its length, low byte first: 6, 0 reads as 6. The shift
    // binds tighter than the OR, so no parentheses are needed.
    const size_t length = node[2] | node[3] << 8;
    // The copy comes before the end check so that the end node's four bytes are part of the
    // result; the VLAN test later cuts exactly those four off again.
    bytes.insert(bytes.end(), node, node + length);
    if (node[0] == END_DEVICE_PATH_TYPE) return bytes;
    node += length;
  }
}

// The node kinds of a path, as (type, subtype) pairs, end node excluded.
std::vector<std::pair<int, int>> NodeKinds(const Bytes &path) {
  // An empty path gives an empty list, so a handle without a device path fails a comparison
  // instead of crashing the test.
  std::vector<std::pair<int, int>> kinds;
  // The bound keeps the four header bytes readable before they are used. With a 12-byte ACPI node,
  // a 6-byte PCI node and a 37-byte MAC node, the offsets visited are 0, 12 and 18, and the loop
  // stops at the end node at 55.
  for (size_t at = 0; at + 4 <= path.size() && path[at] != END_DEVICE_PATH_TYPE; at += path[at + 2] | path[at + 3] << 8)
    kinds.push_back({path[at], path[at + 1]});
  return kinds;
}

// These pairs hold type and subtype alone, so a match says nothing about a node's contents; the
// VLAN id and the MAC need checks of their own.
const std::pair<int, int> kRoot{ACPI_DEVICE_PATH, ACPI_DP}, kPci{HARDWARE_DEVICE_PATH, HW_PCI_DP},
    kMac{MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP}, kVlan{MESSAGING_DEVICE_PATH, MSG_VLAN_DP};

// All four interfaces stay on one platform, so the counts taken across handles depend on which of
// them are installed by then.
TEST(NetworkInterface, LayoutsPlaceTheProtocolsWhereTheNetworkStackWould) {
  Platform platform;
  NetworkInterface full(platform, {});
  ASSERT_EQ(full.Install(), EFI_SUCCESS);
  // A second Install is refused, and the checks that follow run on the controller the first one
  // made.
  EXPECT_EQ(full.Install(), EFI_ALREADY_STARTED);
  EFI_HANDLE controller = full.Controller();
  EXPECT_EQ(NodeKinds(PathOf(platform, controller)), (std::vector{kRoot, kPci, kMac}));
  EXPECT_TRUE(platform.HasProtocol(controller, EFI_SIMPLE_NETWORK_PROTOCOL_GUID));
  EXPECT_TRUE(platform.HasProtocol(controller, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID));
  EXPECT_TRUE(platform.HasProtocol(controller, EFI_VLAN_CONFIG_PROTOCOL_GUID));
  // The mode pointer is taken once and read again after Start, so the new state must show up in
  // this same structure.
  const EFI_SIMPLE_NETWORK_MODE *mode = full.SimpleNetwork()->Mode;
  EXPECT_EQ(mode->HwAddressSize, 6u);
  EXPECT_EQ(mode->State, EfiSimpleNetworkStopped);
  // EFI_MAC_ADDRESS has room for 32 bytes, of which the first six, as HwAddressSize says, are the
  // address.
  EXPECT_EQ(std::memcmp(mode->CurrentAddress.Addr, full.Mac().data(), 6), 0);
  EXPECT_EQ(std::memcmp(mode->PermanentAddress.Addr, full.Mac().data(), 6), 0);
  EXPECT_EQ(full.SimpleNetwork()->Start(full.SimpleNetwork()), EFI_SUCCESS);
  EXPECT_EQ(mode->State, EfiSimpleNetworkStarted);

  // Further interfaces on the platform get their own MAC and PCI device number; the name of the
  // stored VLAN list comes from the MAC.
  NetworkInterface parent(platform,
                          {.mac = {2, 0, 0, 0, 0, 2}, .pciDevice = 4, .layout = NetworkLayout::kSimpleOnParent});
  ASSERT_EQ(parent.Install(), EFI_SUCCESS);
  // In this layout the simple network sits one level up, so looking on the controller must find
  // none while the parent has it.
  EXPECT_FALSE(platform.HasProtocol(parent.Controller(), EFI_SIMPLE_NETWORK_PROTOCOL_GUID));
  ASSERT_NE(parent.Parent(), nullptr);
  EXPECT_TRUE(platform.HasProtocol(parent.Parent(), EFI_SIMPLE_NETWORK_PROTOCOL_GUID));
  // The parent's path ends at the PCI node; the MAC node belongs to the controller below it.
  EXPECT_EQ(NodeKinds(PathOf(platform, parent.Parent())), (std::vector{kRoot, kPci}));

  NetworkInterface managed(
      platform,
      {.mac = {2, 0, 0, 0, 0, 3}, .pciDevice = 5, .layout = NetworkLayout::kManagedNetworkOnly, .pathVlanId = 0x64});
  ASSERT_EQ(managed.Install(), EFI_SUCCESS);
  // The two are the first interface's controller and the second one's parent; the managed-only
  // card adds none. The check has to stay ahead of the last card, whose Install adds a third.
  EXPECT_TRUE(platform.HandlesWithProtocol(EFI_SIMPLE_NETWORK_PROTOCOL_GUID).size() == 2u);
  const Bytes path = PathOf(platform, managed.Controller());
  EXPECT_EQ(NodeKinds(path), (std::vector{kRoot, kPci, kMac, kVlan}));
  // The last 10 bytes are the 6-byte VLAN node and the 4-byte end node. Four bytes past the VLAN
  // node's start, behind its header, lies the low byte of the id, 0x64.
  EXPECT_EQ(path[path.size() - 10 + 4], 0x64);

  // The card of firmware without a network stack: its simple network and nothing else,
  // whatever list is stored under its name; it comes off again whole.
  NetworkInterface bare(platform,
                        {.mac = {2, 0, 0, 0, 0, 4}, .pciDevice = 6, .layout = NetworkLayout::kSimpleNetworkOnly});
  // The list must be in place before Install, which is when a stored list is taken up. It holds
  // one well-formed record, id 100 with priority 0, so an empty result cannot be put down to bad
  // data.
  platform.PutVariable(bare.VariableName(), vesk::host::NETWORK_VLAN_VARIABLE_GUID, 7, {0x64, 0x00, 0x00, 0x00});
  ASSERT_EQ(bare.Install(), EFI_SUCCESS);
  EXPECT_EQ(NodeKinds(PathOf(platform, bare.Controller())), (std::vector{kRoot, kPci, kMac}));
  EXPECT_TRUE(platform.HasProtocol(bare.Controller(), EFI_SIMPLE_NETWORK_PROTOCOL_GUID));
  EXPECT_FALSE(platform.HasProtocol(bare.Controller(), EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID));
  EXPECT_FALSE(platform.HasProtocol(bare.Controller(), EFI_VLAN_CONFIG_PROTOCOL_GUID));
  EXPECT_TRUE(bare.Vlans().empty());
  EXPECT_EQ(bare.Uninstall(), EFI_SUCCESS);
  EXPECT_FALSE(platform.HasProtocol(bare.Controller(), EFI_SIMPLE_NETWORK_PROTOCOL_GUID));
}

// The simple network states a driver walks through: stopped, started, initialized.
TEST(NetworkInterface, SimpleNetworkMovesThroughItsStatesInOrder) {
  Platform platform;
  NetworkInterface nic(platform, {});
  // The walk needs a freshly installed interface, because the first three steps expect the stopped
  // state.
  ASSERT_EQ(nic.Install(), EFI_SUCCESS);
  EFI_SIMPLE_NETWORK_PROTOCOL *snp = nic.SimpleNetwork();
  using Call = EFI_STATUS (*)(EFI_SIMPLE_NETWORK_PROTOCOL *);
  // Lambdas without captures convert to plain function pointers, so one table column holds all
  // four calls, including Initialize with its two extra buffer sizes fixed at 0.
  const Call start = [](EFI_SIMPLE_NETWORK_PROTOCOL *p) { return p->Start(p); };
  const Call stop = [](EFI_SIMPLE_NETWORK_PROTOCOL *p) { return p->Stop(p); };
  const Call initialize = [](EFI_SIMPLE_NETWORK_PROTOCOL *p) { return p->Initialize(p, 0, 0); };
  const Call shutdown = [](EFI_SIMPLE_NETWORK_PROTOCOL *p) { return p->Shutdown(p); };
  // A step gives the status expected from the call and the state expected after it, whether the
  // call was accepted or refused.
  struct Step {
    const char *what;
    Call call;
    EFI_STATUS status;
    UINT32 state;  // afterwards
  } steps[] = {
      {"initialize before start", initialize, EFI_NOT_STARTED, EfiSimpleNetworkStopped},
      {"shutdown before start", shutdown, EFI_NOT_STARTED, EfiSimpleNetworkStopped},
      {"stop before start", stop, EFI_NOT_STARTED, EfiSimpleNetworkStopped},
      {"start", start, EFI_SUCCESS, EfiSimpleNetworkStarted},
      {"start again", start, EFI_ALREADY_STARTED, EfiSimpleNetworkStarted},
      {"shutdown before initialize", shutdown, EFI_DEVICE_ERROR, EfiSimpleNetworkStarted},
      {"initialize", initialize, EFI_SUCCESS, EfiSimpleNetworkInitialized},
      {"shutdown", shutdown, EFI_SUCCESS, EfiSimpleNetworkStarted},
      {"stop", stop, EFI_SUCCESS, EfiSimpleNetworkStopped},
  };
  // The steps share one interface, so each starts in the state the previous one left and the rows
  // cannot be reordered. Shutdown shows why: refused with EFI_NOT_STARTED when stopped, with
  // EFI_DEVICE_ERROR when started, and accepted once initialized.
  for (const Step &s : steps) {
    EXPECT_EQ(s.call(snp), s.status) << s.what;
    // Checking the state after refused calls too shows that a refusal changes nothing.
    EXPECT_EQ(snp->Mode->State, s.state) << s.what;
  }
  // A null protocol pointer is reported as a bad parameter, although EFI_NOT_STARTED would also
  // fit the stopped state the table ends in.
  EXPECT_EQ(snp->Start(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(snp->Stop(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(snp->Initialize(nullptr, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(snp->Shutdown(nullptr), EFI_INVALID_PARAMETER);
}

// The model moves no packets: every service but the state changes answers Unsupported,
// on a started and initialised interface too, and leaves the state as it was.
TEST(NetworkInterface, ServicesThatMovePacketsAreUnsupported) {
  Platform platform;
  NetworkInterface nic(platform, {});
  ASSERT_EQ(nic.Install(), EFI_SUCCESS);
  EFI_SIMPLE_NETWORK_PROTOCOL *snp = nic.SimpleNetwork();
  ASSERT_EQ(snp->Start(snp), EFI_SUCCESS);
  // With the interface fully initialized, the refusals below cannot come from the state it is in.
  ASSERT_EQ(snp->Initialize(snp, 0, 0), EFI_SUCCESS);
  EFI_MAC_ADDRESS mac{};
  EFI_IP_ADDRESS ip{};
  EFI_NETWORK_STATISTICS statistics{};
  // Statistics takes the buffer size through a pointer, so it has to start at the real size of the
  // structure.
  UINTN size = sizeof statistics;
  UINT32 interrupts = 0;
  VOID *transmitted = nullptr;
  UINT8 buffer[64] = {};
  UINTN header = 0, length = sizeof buffer;
  UINT16 protocol = 0;
  // All nine calls run while this array is filled, in the order written; the loop below merely
  // compares the stored statuses, so one wrong answer does not hide the others.
  const std::pair<const char *, EFI_STATUS> calls[] = {
      {"Reset", snp->Reset(snp, FALSE)},
      {"ReceiveFilters", snp->ReceiveFilters(snp, 0, 0, FALSE, 0, nullptr)},
      {"StationAddress", snp->StationAddress(snp, FALSE, &mac)},
      {"Statistics", snp->Statistics(snp, FALSE, &size, &statistics)},
      {"MCastIpToMac", snp->MCastIpToMac(snp, FALSE, &ip, &mac)},
      {"NvData", snp->NvData(snp, TRUE, 0, sizeof buffer, buffer)},
      {"GetStatus", snp->GetStatus(snp, &interrupts, &transmitted)},
      {"Transmit", snp->Transmit(snp, 0, sizeof buffer, buffer, nullptr, nullptr, nullptr)},
      {"Receive", snp->Receive(snp, &header, &length, buffer, nullptr, nullptr, &protocol)},
  };
  for (const auto &[name, status] : calls) EXPECT_EQ(status, EFI_UNSUPPORTED) << name;
  // Reset is among the refused calls, so the state must still be initialized after it.
  EXPECT_EQ(snp->Mode->State, EfiSimpleNetworkInitialized);
}

TEST(NetworkInterface, VlanServiceCreatesReprioritisesAndRemoves) {
  Platform platform;
  NetworkInterface nic(platform, {});
  ASSERT_EQ(nic.Install(), EFI_SUCCESS);
  EFI_VLAN_CONFIG_PROTOCOL *vlan = nic.VlanConfig();

  // Ids run from 0 to 4094 and priorities from 0 to 7, so 4095 and 8 are the first values past
  // each end.
  EXPECT_EQ(vlan->Set(vlan, 4095, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vlan->Set(vlan, 1, 8), EFI_INVALID_PARAMETER);
  ASSERT_EQ(vlan->Set(vlan, 100, 5), EFI_SUCCESS);
  // Id 0 is a valid entry. Being added after 100, it must come second in the list that Find
  // returns.
  ASSERT_EQ(vlan->Set(vlan, 0, 0), EFI_SUCCESS);
  EFI_HANDLE device = nic.VlanDevice(100);
  ASSERT_NE(device, nullptr);
  // The device is the controller's path plus Vlan(100), with a simple network of its own.
  Bytes expected = PathOf(platform, nic.Controller());
  // Drops the controller path's 4-byte end node, so that the VLAN node can follow the MAC node and
  // a new end node close the path.
  expected.resize(expected.size() - 4);
  // The VLAN node is 6 bytes long: a 4-byte header with length 6, 0, then the id 100 as 100, 0,
  // low byte first.
  expected.insert(expected.end(), {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, 100, 0, END_DEVICE_PATH_TYPE,
                                   END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  EXPECT_EQ(PathOf(platform, device), expected);
  auto *deviceSnp =
      static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(platform.GetInterface(device, EFI_SIMPLE_NETWORK_PROTOCOL_GUID));
  ASSERT_NE(deviceSnp, nullptr);
  // The VLAN device must have an instance of its own, yet show the same MAC address as the card
  // beneath it.
  EXPECT_NE(deviceSnp, nic.SimpleNetwork());
  EXPECT_EQ(std::memcmp(deviceSnp->Mode->CurrentAddress.Addr, nic.Mac().data(), 6), 0);

  // A known id gets its new priority and keeps its place and its device.
  ASSERT_EQ(vlan->Set(vlan, 100, 2), EFI_SUCCESS);
  // An unchanged handle shows that a new priority does not remove and recreate the device.
  EXPECT_EQ(nic.VlanDevice(100), device);

  // Find hands out a pool array the caller frees.
  const size_t blocks = platform.TotalOutstandingBlocks();
  UINT16 count = 0;
  EFI_VLAN_FIND_DATA *entries = nullptr;
  // A null id asks for the whole list. The count and the order checked next also show that setting
  // 100 again neither added an entry nor moved it behind 0.
  ASSERT_EQ(vlan->Find(vlan, nullptr, &count, &entries), EFI_SUCCESS);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(entries[0].VlanId, 100);
  EXPECT_EQ(entries[0].Priority, 2);
  EXPECT_EQ(entries[1].VlanId, 0);
  // One block more than before is the returned array, which FreePool must give back.
  EXPECT_EQ(platform.TotalOutstandingBlocks(), blocks + 1);
  platform.BootServices()->FreePool(entries);
  UINT16 wanted = 100;
  ASSERT_EQ(vlan->Find(vlan, &wanted, &count, &entries), EFI_SUCCESS);
  EXPECT_EQ(count, 1);
  platform.BootServices()->FreePool(entries);
  wanted = 7;
  // The pointer starts as a non-null dummy and count still holds 1 from the previous call, so the
  // null and the 0 checked below must have been written by the failing Find.
  entries = reinterpret_cast<EFI_VLAN_FIND_DATA *>(8);
  EXPECT_EQ(vlan->Find(vlan, &wanted, &count, &entries), EFI_NOT_FOUND);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(entries, nullptr);
  wanted = 4095;
  // 4095 is refused as out of range, while 7 is a possible id that is simply not in the list.
  EXPECT_EQ(vlan->Find(vlan, &wanted, &count, &entries), EFI_INVALID_PARAMETER);
  // Back at the starting count: both arrays were freed and the two failing calls left no
  // allocation behind.
  EXPECT_EQ(platform.TotalOutstandingBlocks(), blocks);

  ASSERT_EQ(vlan->Remove(vlan, 100), EFI_SUCCESS);
  // Removal may take the handle away altogether, so its validity is tested first and HasProtocol
  // is asked only about a handle that still exists.
  EXPECT_FALSE(platform.IsValidHandle(device) && platform.HasProtocol(device, EFI_SIMPLE_NETWORK_PROTOCOL_GUID));
  EXPECT_EQ(nic.VlanDevice(100), nullptr);
  EXPECT_EQ(vlan->Remove(vlan, 100), EFI_NOT_FOUND);
  EXPECT_EQ(vlan->Remove(vlan, 5000), EFI_INVALID_PARAMETER);
  // The call log includes refused calls: its first entry is the very first Set, with the rejected
  // id 4095 and priority 0.
  EXPECT_EQ(nic.Calls().front(), "Set 4095 0");
}

TEST(NetworkInterface, ChosenVlanCallsFailAndChangeNothing) {
  Platform platform;
  NetworkInterface nic(platform, {});
  ASSERT_EQ(nic.Install(), EFI_SUCCESS);
  EFI_VLAN_CONFIG_PROTOCOL *vlan = nic.VlanConfig();
  // This VLAN is set before the failures are switched on, so that the refused Remove has a real
  // entry it could have taken away.
  ASSERT_EQ(vlan->Set(vlan, 10, 1), EFI_SUCCESS);
  nic.FailVlanCall(VlanCall::kSet, EFI_DEVICE_ERROR);
  // A status different from the one for Set shows that each kind of call has its own setting.
  nic.FailVlanCall(VlanCall::kRemove, EFI_ACCESS_DENIED);
  nic.FailVlanCall(VlanCall::kFind, EFI_DEVICE_ERROR);
  EXPECT_EQ(vlan->Set(vlan, 20, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(vlan->Remove(vlan, 10), EFI_ACCESS_DENIED);
  UINT16 count = 0;
  EFI_VLAN_FIND_DATA *entries = nullptr;
  EXPECT_EQ(vlan->Find(vlan, nullptr, &count, &entries), EFI_DEVICE_ERROR);
  EXPECT_EQ(count, 0);
  // One entry with id 10 proves both halves: the failed Set did not add 20, and the failed Remove
  // did not drop 10.
  ASSERT_EQ(nic.Vlans().size(), 1u);
  EXPECT_EQ(nic.Vlans()[0].VlanId, 10);
  // EFI_SUCCESS as the chosen status lifts the failure and lets Set through again.
  nic.FailVlanCall(VlanCall::kSet, EFI_SUCCESS);
  EXPECT_EQ(vlan->Set(vlan, 20, 1), EFI_SUCCESS);
}

TEST(NetworkInterface, TheListIsStoredUnderTheMacAndComesBackAtTheNextBoot) {
  // The two addresses differ in the last byte alone, so a name built from less than the whole MAC
  // would make the lists collide.
  const NetworkInterfaceOptions first{.mac = {0x00, 0x50, 0x56, 0x0A, 0x0B, 0x0C}};
  const NetworkInterfaceOptions second{.mac = {0x00, 0x50, 0x56, 0x0A, 0x0B, 0x0D}, .pciDevice = 4};
  // Declared outside the block because these bytes are all that passes from the first platform to
  // the second.
  Bytes stored;
  {
    Platform platform;
    NetworkInterface nic(platform, first);
    NetworkInterface other(platform, second);
    ASSERT_EQ(nic.Install(), EFI_SUCCESS);
    ASSERT_EQ(other.Install(), EFI_SUCCESS);
    // The name is the six MAC bytes as upper-case hex digits without separators.
    EXPECT_EQ(nic.VariableName(), u"0050560A0B0C");
    ASSERT_EQ(nic.VlanConfig()->Set(nic.VlanConfig(), 100, 5), EFI_SUCCESS);
    ASSERT_EQ(nic.VlanConfig()->Set(nic.VlanConfig(), 0x123, 7), EFI_SUCCESS);
    UINT32 attributes = 0;
    ASSERT_TRUE(
        platform.FetchVariable(nic.VariableName(), vesk::host::NETWORK_VLAN_VARIABLE_GUID, &stored, &attributes));
    // A record takes four bytes: the id low byte first, the priority, and a zero. Id 0x123 with
    // priority 7 becomes 0x23, 0x01, 7, 0.
    EXPECT_EQ(stored, (Bytes{100, 0, 5, 0, 0x23, 0x01, 7, 0}));
    EXPECT_EQ(attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
    // The other interface keeps its own (empty) list.
    EXPECT_FALSE(platform.FetchVariable(other.VariableName(), vesk::host::NETWORK_VLAN_VARIABLE_GUID, nullptr));
  }
  Platform platform;
  // A damaged tail and an impossible record are passed over.
  Bytes damaged = stored;
  // The first four bytes form a whole record with id 0x0FFF, or 4095, which is past the highest
  // id. The last byte is too short for a record, making 13 bytes in all.
  damaged.insert(damaged.end(), {0xFF, 0x0F, 1, 0, 9});
  platform.PutVariable(u"0050560A0B0C", vesk::host::NETWORK_VLAN_VARIABLE_GUID,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, damaged);
  NetworkInterface nic(platform, first);
  // No Set is made on this platform before the checks, so the VLANs found can come from nowhere
  // but the variable.
  ASSERT_EQ(nic.Install(), EFI_SUCCESS);
  ASSERT_EQ(nic.Vlans().size(), 2u);
  EXPECT_EQ(nic.Vlans()[1].VlanId, 0x123);
  EXPECT_EQ(nic.Vlans()[1].Priority, 7);
  // The device handle has to be rebuilt as well, not just the list entry.
  EXPECT_NE(nic.VlanDevice(0x123), nullptr);
  // Removing the last VLAN deletes the variable.
  ASSERT_EQ(nic.VlanConfig()->Remove(nic.VlanConfig(), 100), EFI_SUCCESS);
  ASSERT_EQ(nic.VlanConfig()->Remove(nic.VlanConfig(), 0x123), EFI_SUCCESS);
  // With a null data pointer the fetch serves as a plain test of whether the variable exists.
  EXPECT_FALSE(platform.FetchVariable(nic.VariableName(), vesk::host::NETWORK_VLAN_VARIABLE_GUID, nullptr));
}

TEST(NetworkInterface, ManagedNetworkChildrenAreNotStartedUntilConfigured) {
  Platform platform;
  NetworkInterface nic(platform, {});
  ASSERT_EQ(nic.Install(), EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL *service = nic.ManagedNetworkService();
  EFI_HANDLE child = nullptr;
  // The child handle goes in as null, which asks the service to make a new one.
  ASSERT_EQ(service->CreateChild(service, &child), EFI_SUCCESS);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(nic.ManagedNetworkChildren(), 1u);
  auto *mnp =
      static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(platform.GetInterface(child, EFI_MANAGED_NETWORK_PROTOCOL_GUID));
  ASSERT_NE(mnp, nullptr);
  EFI_SIMPLE_NETWORK_MODE mode{};
  EFI_MANAGED_NETWORK_CONFIG_DATA config{};
  // Before Configure the call reports EFI_NOT_STARTED but still fills both structures; the checks
  // below read what it wrote over the zeroes.
  EXPECT_EQ(mnp->GetModeData(mnp, &config, &mode), EFI_NOT_STARTED);
  EXPECT_EQ(mode.HwAddressSize, 6u);
  EXPECT_EQ(std::memcmp(mode.CurrentAddress.Addr, nic.Mac().data(), 6), 0);
  // The field counts units of 100 nanoseconds, so 10000000 is one second.
  EXPECT_EQ(config.ReceivedQueueTimeoutValue, 10000000u);
  // Hands back the default configuration that GetModeData has just filled in; that is enough to
  // start the child.
  ASSERT_EQ(mnp->Configure(mnp, &config), EFI_SUCCESS);
  // A null configuration pointer is accepted when the caller wants the mode alone.
  EXPECT_EQ(mnp->GetModeData(mnp, nullptr, &mode), EFI_SUCCESS);

  ASSERT_EQ(service->DestroyChild(service, child), EFI_SUCCESS);
  EXPECT_EQ(nic.ManagedNetworkChildren(), 0u);
  EXPECT_FALSE(platform.IsValidHandle(child) && platform.HasProtocol(child, EFI_MANAGED_NETWORK_PROTOCOL_GUID));
  // Once destroyed, the handle is no longer a child of this service, so a second attempt gets
  // EFI_UNSUPPORTED.
  EXPECT_EQ(service->DestroyChild(service, child), EFI_UNSUPPORTED);
  EXPECT_EQ(service->CreateChild(service, nullptr), EFI_INVALID_PARAMETER);
}

TEST(NetworkInterface, UninstallWaitsUntilNoDriverHoldsTheVlanService) {
  Platform platform;
  NetworkInterface nic(platform, {});
  ASSERT_EQ(nic.Install(), EFI_SUCCESS);
  // The VLAN gives the card a second handle with a simple network, which the final check needs to
  // be gone too.
  ASSERT_EQ(nic.VlanConfig()->Set(nic.VlanConfig(), 5, 0), EFI_SUCCESS);
  EFI_HANDLE driver = nullptr;
  int marker = 0;
  // The open below needs an existing handle as its agent. Installing on a null handle creates one,
  // and the address of marker serves merely as an interface pointer to tell it by.
  ASSERT_EQ(platform.InstallProtocol(&driver, EFI_DRIVER_BINDING_PROTOCOL_GUID, &marker), EFI_SUCCESS);
  VOID *service = nullptr;
  ASSERT_EQ(platform.BootServices()->OpenProtocol(nic.Controller(), &EFI_VLAN_CONFIG_PROTOCOL_GUID, &service, driver,
                                                  nic.Controller(), EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // While the open by driver stands, Uninstall is refused and the VLAN service stays on the
  // controller.
  EXPECT_EQ(nic.Uninstall(), EFI_ACCESS_DENIED);
  EXPECT_TRUE(platform.HasProtocol(nic.Controller(), EFI_VLAN_CONFIG_PROTOCOL_GUID));
  // The close must name the same agent and controller as the open, or the driver's hold would
  // remain and the next Uninstall fail again.
  platform.BootServices()->CloseProtocol(nic.Controller(), &EFI_VLAN_CONFIG_PROTOCOL_GUID, driver, nic.Controller());
  EXPECT_EQ(nic.Uninstall(), EFI_SUCCESS);
  EXPECT_TRUE(platform.HandlesWithProtocol(EFI_VLAN_CONFIG_PROTOCOL_GUID).empty());
  EXPECT_TRUE(platform.HandlesWithProtocol(EFI_SIMPLE_NETWORK_PROTOCOL_GUID).empty());
  platform.UninstallProtocol(driver, EFI_DRIVER_BINDING_PROTOCOL_GUID, &marker);
}

}  // namespace

namespace {

TEST(NetworkInterface, AnInterfaceThatGoesStopsTheDriverHoldingItAndLeavesNothing) {
  Platform platform;
  // The driver writes to this log through a pointer, so it is declared first and outlives the
  // driver.
  std::vector<std::string> log;
  vesk::test::FakeDriver driver("vlan", 0x10, &log);
  driver.consumes = EFI_VLAN_CONFIG_PROTOCOL_GUID;
  driver.Install(platform);
  // Counted after the driver is installed, so its own handle belongs to the baseline.
  const size_t handles = platform.Handles().size();
  {
    // The inner block ends the interface's life without an Uninstall call, so the cleanup checked
    // afterwards comes from its destruction.
    NetworkInterface nic(platform, {});
    ASSERT_EQ(nic.Install(), EFI_SUCCESS);
    ASSERT_EQ(nic.VlanConfig()->Set(nic.VlanConfig(), 5, 0), EFI_SUCCESS);
    // No particular driver and no remaining path are given, and FALSE keeps the connect from
    // descending to child handles.
    ASSERT_EQ(platform.BootServices()->ConnectController(nic.Controller(), nullptr, nullptr, FALSE), EFI_SUCCESS);
    ASSERT_EQ(log, std::vector<std::string>{"vlan.Start"});
  }
  EXPECT_EQ(log, (std::vector<std::string>{"vlan.Start", "vlan.Stop(0)"}));
  // The same count as before shows that the controller and the device of VLAN 5 are both gone.
  EXPECT_EQ(platform.Handles().size(), handles);
  // The platform was declared before the driver and is destroyed after it, so the binding has to
  // come off while the driver still exists.
  platform.UninstallProtocol(driver.handle, EFI_DRIVER_BINDING_PROTOCOL_GUID, &driver.binding);
}

}  // namespace
