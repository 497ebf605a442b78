// The driver binding on the simulated platform: which controllers the driver takes, what a
// start leaves behind, stopping children first, undoing a failed start, and unloading.
#include <gtest/gtest.h>

#include <cstring>

#include "support/platform-binding.h"
#include "vlan-config/driver-binding.h"
#include "vlan-fixture.h"

namespace vesk::test {
namespace {

using vesk::host::NetworkInterface;

// Runs the driver's Supported, Start, Stop and Unload on a platform that counts pool blocks, open
// records and handles, and judges each call by those counts. The BindingTest fixture loads the
// driver, adds one interface and records a block baseline, which ExpectNothingLeft compares
// against once the driver has let go. Tests start the driver through the harness or call the
// binding directly when they need its exact status. The Unload tests use a harness of their own.
// PathBytes flattens a device path, end node included, for comparison byte by byte; it needs a
// terminated path, since the end node is its only way out.
std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  std::vector<uint8_t> bytes;
  for (const auto *node = reinterpret_cast<const uint8_t *>(path);;) {
    const size_t length = node[2] | node[3] << 8;
    bytes.insert(bytes.end(), node, node + length);
    if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return bytes;
    node += length;
  }
}

class BindingTest : public testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so tests can use nic without checking
  // it.
  void SetUp() override {
    ASSERT_EQ(harness.Load(), EFI_SUCCESS);
    nic = harness.AddInterface();
    // Taken after Load and AddInterface, so it already includes what they allocated; anything
    // above it later belongs to a started controller.
    baseline = harness.platform.TotalOutstandingBlocks();
  }

  // Nothing of the driver is left on the controller, and the pool is back where it was.
  void ExpectNothingLeft() {
    EXPECT_EQ(harness.Context(nic->Controller()), nullptr);
    // Without an attribute argument the count covers every kind of open, so a leftover child open
    // is caught as well as a driver one.
    EXPECT_EQ(harness.platform.OpenRecordCount(nic->Controller(), EFI_VLAN_CONFIG_PROTOCOL_GUID), 0u);
    // Firmware's own HandleProtocol records aside, the driver keeps no open.
    EXPECT_EQ(harness.platform.OpenRecordsByAgent(harness.image), 0u);
    // Searches all handles instead of asking about one child, because after a failed Start the
    // test has no child handle to ask about.
    EXPECT_TRUE(harness.platform.HandlesWithProtocol(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
    EXPECT_EQ(harness.PackageListCount(), 0u);
    EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), baseline) << harness.platform.LeakReport();
  }

  // Declared before nic, so it is destroyed after it: the interface goes away while the platform
  // it sits on still exists.
  VlanHarness harness;
  std::unique_ptr<NetworkInterface> nic;
  size_t baseline = 0;
};

TEST_F(BindingTest, StartGivesTheControllerAChildWithItsForm) {
  ASSERT_EQ(harness.Connect(nic->Controller()), EFI_SUCCESS);
  VlanControllerContext *context = harness.Context(nic->Controller());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->Signature, 0x44504356u);  // "VCPD", V first
  EXPECT_EQ(context->Controller, nic->Controller());
  EXPECT_EQ(context->BindingHandle, harness.image);
  EXPECT_EQ(context->VlanService, nic->VlanConfig());

  // The child's path is the controller's with the form set's vendor node before the end.
  std::vector<uint8_t> expected = PathBytes(HandleDevicePath(nic->Controller()));
  expected.resize(expected.size() - 4);
  const uint8_t vendor[4] = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  expected.insert(expected.end(), vendor, vendor + 4);
  const auto *guid = reinterpret_cast<const uint8_t *>(&VLAN_FORMSET_GUID);
  expected.insert(expected.end(), guid, guid + 16);
  expected.insert(expected.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  ASSERT_NE(context->Child, nullptr);
  // The browser routes the form's storage by this path: a child without it has none.
  const EFI_DEVICE_PATH_PROTOCOL *childPath = HandleDevicePath(context->Child);
  ASSERT_NE(childPath, nullptr);
  EXPECT_EQ(childPath, context->ChildPath);
  EXPECT_EQ(PathBytes(childPath), expected);
  EXPECT_EQ(harness.platform.GetInterface(context->Child, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID), &context->FormAccess);

  // The service is held by the driver for the controller and for the child.
  EXPECT_EQ(
      harness.platform.OpenRecordCount(nic->Controller(), EFI_VLAN_CONFIG_PROTOCOL_GUID, EFI_OPEN_PROTOCOL_BY_DRIVER),
      1u);
  EXPECT_EQ(harness.platform.OpenRecordCount(nic->Controller(), EFI_VLAN_CONFIG_PROTOCOL_GUID,
                                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            1u);
  // One package list, registered for the child, whose form set is the VLAN one.
  ASSERT_NE(context->PackageListHandle, nullptr);
  EXPECT_EQ(harness.PackageListCount(), 1u);
  EXPECT_EQ(harness.String(context->PackageListHandle, VLAN_STR_FORM_SET_TITLE), u"VLAN Configuration");
  EXPECT_TRUE(harness.Listed(context->PackageListHandle).empty());
}

TEST_F(BindingTest, SupportedTakesOnlyAFreeVlanService) {
  EFI_DRIVER_BINDING_PROTOCOL *binding = harness.Binding();
  ASSERT_NE(binding, nullptr);
  // A handle without the service.
  EXPECT_EQ(binding->Supported(binding, harness.hii->Handle(), nullptr), EFI_UNSUPPORTED);
  // The service held by another driver.
  auto other = harness.AddInterface(2);
  // A null handle makes InstallProtocol create a new one. The marker only gives it an interface
  // pointer, and the new handle then serves as the agent of the competing open.
  EFI_HANDLE otherDriver = nullptr;
  int marker = 0;
  ASSERT_EQ(harness.platform.InstallProtocol(&otherDriver, VLAN_CONTEXT_GUID, &marker), EFI_SUCCESS);
  VOID *service = nullptr;
  ASSERT_EQ(
      harness.platform.BootServices()->OpenProtocol(other->Controller(), &EFI_VLAN_CONFIG_PROTOCOL_GUID, &service,
                                                    otherDriver, other->Controller(), EFI_OPEN_PROTOCOL_BY_DRIVER),
      EFI_SUCCESS);
  // A driver open is exclusive: a second agent asking for one is denied, while the agent that
  // already holds it gets EFI_ALREADY_STARTED.
  EXPECT_EQ(binding->Supported(binding, other->Controller(), nullptr), EFI_ACCESS_DENIED);
  // A free service: taken, and Supported leaves no open behind.
  EXPECT_EQ(binding->Supported(binding, nic->Controller(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(harness.platform.OpenRecordCount(nic->Controller(), EFI_VLAN_CONFIG_PROTOCOL_GUID), 0u);
  // An open record is identified by agent and controller, so the close repeats both values from
  // the open above.
  harness.platform.BootServices()->CloseProtocol(other->Controller(), &EFI_VLAN_CONFIG_PROTOCOL_GUID, otherDriver,
                                                 other->Controller());
}

TEST_F(BindingTest, StartOnAStartedControllerChangesNothing) {
  ASSERT_EQ(harness.Connect(nic->Controller()), EFI_SUCCESS);
  VlanControllerContext *context = harness.Context(nic->Controller());
  // Measured with the controller started, so it differs from the fixture's baseline; the refused
  // calls below must not move it.
  const size_t blocks = harness.platform.TotalOutstandingBlocks();
  EFI_DRIVER_BINDING_PROTOCOL *binding = harness.Binding();
  EXPECT_EQ(binding->Start(binding, nic->Controller(), nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(binding->Supported(binding, nic->Controller(), nullptr), EFI_ALREADY_STARTED);
  // The same pointer shows that the second Start neither replaced nor reinstalled the context.
  EXPECT_EQ(harness.Context(nic->Controller()), context);
  EXPECT_EQ(harness.PackageListCount(), 1u);
  EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), blocks);
}

TEST_F(BindingTest, StopTakesTheChildFirstThenTheController) {
  ASSERT_EQ(harness.Connect(nic->Controller()), EFI_SUCCESS);
  VlanControllerContext *context = harness.Context(nic->Controller());
  // Copied out first, because the handle is still needed for the validity check after Stop has
  // taken the child down.
  EFI_HANDLE child = context->Child;
  EFI_DRIVER_BINDING_PROTOCOL *binding = harness.Binding();

  // Stopping takes two calls: one with the child list, which removes only the children, then one
  // with a count of zero, which releases the controller.
  ASSERT_EQ(binding->Stop(binding, nic->Controller(), 1, &child), EFI_SUCCESS);
  // A handle ceases to exist when its last protocol is uninstalled, so this shows that nothing was
  // left on the child.
  EXPECT_FALSE(harness.platform.IsValidHandle(child));
  EXPECT_EQ(harness.PackageListCount(), 0u);
  // The controller is still started: the context is there and the service held.
  EXPECT_EQ(harness.Context(nic->Controller()), context);
  EXPECT_EQ(
      harness.platform.OpenRecordCount(nic->Controller(), EFI_VLAN_CONFIG_PROTOCOL_GUID, EFI_OPEN_PROTOCOL_BY_DRIVER),
      1u);

  ASSERT_EQ(binding->Stop(binding, nic->Controller(), 0, nullptr), EFI_SUCCESS);
  ExpectNothingLeft();
  // And it starts again.
  ASSERT_EQ(harness.Connect(nic->Controller()), EFI_SUCCESS);
  EXPECT_NE(harness.Context(nic->Controller()), nullptr);
  // This time the harness does the whole stop, and it must end in the same state as the two direct
  // calls.
  ASSERT_EQ(harness.Disconnect(nic->Controller()), EFI_SUCCESS);
  ExpectNothingLeft();
}

// A Stop that finds the child still there (the platform did not stop it first) takes it
// down before the context goes: nothing may reach the freed context through the child.
TEST_F(BindingTest, StopWithoutChildrenWithdrawsALiveChild) {
  ASSERT_EQ(harness.Connect(nic->Controller()), EFI_SUCCESS);
  EFI_HANDLE child = harness.Context(nic->Controller())->Child;
  EFI_DRIVER_BINDING_PROTOCOL *binding = harness.Binding();
  ASSERT_EQ(binding->Stop(binding, nic->Controller(), 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(harness.platform.IsValidHandle(child));
  ExpectNothingLeft();
}

// The controller stopped while the list form is shown, VLANs listed and the browser
// holding the form's storage: the form, its strings and the context all go.
TEST_F(BindingTest, StopWhileTheListFormIsOpenLeavesNothing) {
  ASSERT_EQ(harness.Connect(nic->Controller()), EFI_SUCCESS);
  for (uint16_t id : {10, 20, 30}) ASSERT_EQ(nic->VlanConfig()->Set(nic->VlanConfig(), id, 1), EFI_SUCCESS);
  VlanControllerContext *context = harness.Context(nic->Controller());
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(harness.Callback(context, EFI_BROWSER_ACTION_FORM_OPEN, QID_ENTER_LIST, &request), EFI_SUCCESS);
  ASSERT_EQ(harness.Callback(context, EFI_BROWSER_ACTION_CHANGING, QID_ENTER_LIST, &request), EFI_SUCCESS);
  ASSERT_EQ(harness.Listed(context->PackageListHandle).size(), 3u);
  ASSERT_EQ(harness.Disconnect(nic->Controller()), EFI_SUCCESS);
  ExpectNothingLeft();
  // The VLANs are the service's: they outlive the form.
  EXPECT_EQ(nic->Vlans().size(), 3u);
}

TEST_F(BindingTest, StopRefusesAnyChildButTheFormsOne) {
  ASSERT_EQ(harness.Connect(nic->Controller()), EFI_SUCCESS);
  VlanControllerContext *context = harness.Context(nic->Controller());
  EFI_DRIVER_BINDING_PROTOCOL *binding = harness.Binding();
  // A live handle, but not a child of this controller, so the refusal has to come from comparing
  // it with the context's child.
  EFI_HANDLE wrong = harness.hii->Handle();
  // Both entries are the right child, so only the count of two can be the reason for refusing.
  EFI_HANDLE two[2] = {context->Child, context->Child};
  EXPECT_EQ(binding->Stop(binding, nic->Controller(), 1, &wrong), EFI_DEVICE_ERROR);
  EXPECT_EQ(binding->Stop(binding, nic->Controller(), 2, two), EFI_DEVICE_ERROR);
  EXPECT_TRUE(harness.platform.IsValidHandle(context->Child));
  EXPECT_EQ(harness.PackageListCount(), 1u);
  // A controller the driver never started.
  auto other = harness.AddInterface(2);
  // Only failure is required here; the exact status is left open.
  EXPECT_NE(binding->Stop(binding, other->Controller(), 0, nullptr), EFI_SUCCESS);
}

TEST_F(BindingTest, EachAllocationFailingInTurnInsideStartLeavesNoTrace) {
  uint64_t calls = 0;
  {
    // A clean run counts the allocations first, so the loop below covers each position without a
    // fixed number that would go stale when the driver changes.
    const uint64_t before = harness.platform.AllocationCalls();
    ASSERT_EQ(harness.Connect(nic->Controller()), EFI_SUCCESS);
    calls = harness.platform.AllocationCalls() - before;
    ASSERT_EQ(harness.Disconnect(nic->Controller()), EFI_SUCCESS);
    ExpectNothingLeft();
  }
  // Guards against an empty or trivial loop: at least four allocations must have been counted for
  // the failures below to mean anything.
  ASSERT_GT(calls, 3u);
  EFI_DRIVER_BINDING_PROTOCOL *binding = harness.Binding();
  for (uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    // The position is counted from this call: with n = 1 the very next allocation fails, with n =
    // 2 the one after it.
    harness.platform.FailAllocationAt(n);
    // Called directly, so that the status is the driver's own and not what a connect makes of it.
    const EFI_STATUS status = binding->Start(binding, nic->Controller(), nullptr);
    // Zero disarms the failure before the checks and the disconnect, which may allocate
    // themselves.
    harness.platform.FailAllocationAt(0);
    if (status == EFI_SUCCESS) {
      // A failure the start does not depend on (a title string): it is started whole.
      EXPECT_NE(harness.Context(nic->Controller()), nullptr);
      ASSERT_EQ(harness.Disconnect(nic->Controller()), EFI_SUCCESS);
    } else {
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    }
    // Both outcomes must return to the same baseline, so a leak shows up in the round that caused
    // it, with n in the trace.
    ExpectNothingLeft();
  }
}

// Makes the driver's open of the VLAN service for its child fail, once the child carries
// its protocols.
EFI_OPEN_PROTOCOL savedOpen = nullptr;
// The replacement has to be a plain function to fit the boot services table, so the real pointer
// is kept in a global instead of a capture.
EFI_STATUS EFIAPI RefuseChildOpen(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                  EFI_HANDLE Controller, UINT32 Attributes) {
  // Only the child open is refused; the driver's own open of the service still goes through, which
  // lets Start get as far as building the child.
  if (Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) return EFI_ACCESS_DENIED;
  return savedOpen(Handle, Protocol, Interface, Agent, Controller, Attributes);
}

TEST_F(BindingTest, AStartFailingBeforeTheChildOpenTakesTheChildsProtocolsBack) {
  EFI_BOOT_SERVICES *bs = harness.platform.BootServices();
  savedOpen = bs->OpenProtocol;
  bs->OpenProtocol = RefuseChildOpen;
  EFI_DRIVER_BINDING_PROTOCOL *binding = harness.Binding();
  const EFI_STATUS status = binding->Start(binding, nic->Controller(), nullptr);
  // Put back before any check, with no assertion in between that could return early and leave the
  // replacement in the table.
  bs->OpenProtocol = savedOpen;
  // Start hands the refused open's status on unchanged.
  EXPECT_EQ(status, EFI_ACCESS_DENIED);
  // No handle is left carrying a FormAccess inside a freed context.
  ExpectNothingLeft();
}

TEST_F(BindingTest, ComponentNames) {
  EFI_COMPONENT_NAME_PROTOCOL *name = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(
      harness.platform.GetInterface(harness.image, EFI_COMPONENT_NAME_PROTOCOL_GUID));
  EFI_COMPONENT_NAME2_PROTOCOL *name2 = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(
      harness.platform.GetInterface(harness.image, EFI_COMPONENT_NAME2_PROTOCOL_GUID));
  ASSERT_NE(name, nullptr);
  ASSERT_NE(name2, nullptr);
  CHAR16 *text = nullptr;
  // The two protocols spell languages differently: the older one takes three-letter codes such as
  // "eng", the newer one tags such as "en".
  ASSERT_EQ(name->GetDriverName(name, "eng", &text), EFI_SUCCESS);
  EXPECT_EQ(Text(text), u"VLAN Configuration Driver");
  // Cleared so that the next check cannot pass on the pointer left by the first protocol.
  text = nullptr;
  ASSERT_EQ(name2->GetDriverName(name2, "en", &text), EFI_SUCCESS);
  EXPECT_EQ(Text(text), u"VLAN Configuration Driver");
  EXPECT_EQ(name->GetDriverName(name, "fra", &text), EFI_UNSUPPORTED);
  EXPECT_EQ(name2->GetDriverName(name2, "fr", &text), EFI_UNSUPPORTED);

  // Connected first, so the refusals below cannot be put down to a controller the driver does not
  // manage.
  ASSERT_EQ(harness.Connect(nic->Controller()), EFI_SUCCESS);
  EFI_HANDLE child = harness.Context(nic->Controller())->Child;
  EXPECT_EQ(name->GetControllerName(name, nic->Controller(), nullptr, "eng", &text), EFI_UNSUPPORTED);
  EXPECT_EQ(name2->GetControllerName(name2, nic->Controller(), child, "en", &text), EFI_UNSUPPORTED);
}

TEST(Unload, StopsEveryStartedInterfaceAndLeavesNothingOfTheDriver) {
  VlanHarness harness;
  // Taken before Load, unlike the fixture's baseline, so whatever loading allocates must be
  // returned as well.
  const size_t baseline = harness.platform.TotalOutstandingBlocks();
  ASSERT_EQ(harness.Load(), EFI_SUCCESS);
  auto first = harness.AddInterface(1);
  auto second = harness.AddInterface(2);
  ASSERT_EQ(harness.Connect(first->Controller()), EFI_SUCCESS);
  ASSERT_EQ(harness.Connect(second->Controller()), EFI_SUCCESS);
  ASSERT_EQ(harness.PackageListCount(), 2u);

  // Neither controller was disconnected beforehand; Unload has to stop both by itself.
  ASSERT_EQ(harness.Unload(), EFI_SUCCESS);
  for (const auto *nic : {first.get(), second.get()}) {
    EXPECT_EQ(harness.Context(nic->Controller()), nullptr);
    EXPECT_EQ(harness.platform.OpenRecordCount(nic->Controller(), EFI_VLAN_CONFIG_PROTOCOL_GUID), 0u);
  }
  EXPECT_TRUE(harness.platform.HandlesWithProtocol(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
  EXPECT_TRUE(harness.platform.HandlesWithProtocol(EFI_DRIVER_BINDING_PROTOCOL_GUID).empty());
  EXPECT_TRUE(harness.platform.HandlesWithProtocol(EFI_COMPONENT_NAME2_PROTOCOL_GUID).empty());
  EXPECT_EQ(harness.PackageListCount(), 0u);
  EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), baseline) << harness.platform.LeakReport();
}

TEST(Unload, FailsAndKeepsTheDriverWhileAControllerWillNotStop) {
  VlanHarness harness;
  ASSERT_EQ(harness.Load(), EFI_SUCCESS);
  auto nic = harness.AddInterface(1);
  ASSERT_EQ(harness.Connect(nic->Controller()), EFI_SUCCESS);
  // Someone holds the driver's context on the controller, so it cannot be uninstalled.
  EFI_HANDLE holder = nullptr;
  int marker = 0;
  // Installing any protocol creates the holder's handle. It has no driver binding, so nothing can
  // ask it to give up its open.
  ASSERT_EQ(harness.platform.InstallProtocol(&holder, EFI_VLAN_CONFIG_PROTOCOL_GUID, &marker), EFI_SUCCESS);
  VOID *context = nullptr;
  ASSERT_EQ(harness.platform.BootServices()->OpenProtocol(nic->Controller(), &VLAN_CONTEXT_GUID, &context, holder,
                                                          nic->Controller(), EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);

  EXPECT_NE(harness.Unload(), EFI_SUCCESS);
  // The binding stays, so the controller can still be stopped once it is let go.
  EXPECT_EQ(harness.Context(nic->Controller()), context);
  EXPECT_NE(harness.Binding(), nullptr);
  // Closing the holder's open removes the only obstacle, so the second Unload below is a plain
  // retry of the first.
  harness.platform.BootServices()->CloseProtocol(nic->Controller(), &VLAN_CONTEXT_GUID, holder, nic->Controller());
  EXPECT_EQ(harness.Unload(), EFI_SUCCESS);
  EXPECT_EQ(harness.Context(nic->Controller()), nullptr);
  EXPECT_TRUE(harness.platform.HandlesWithProtocol(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
  // The marker is a local that is destroyed before the harness, so its interface is taken off the
  // platform first.
  harness.platform.UninstallProtocol(holder, EFI_VLAN_CONFIG_PROTOCOL_GUID, &marker);
}

}  // namespace
}  // namespace vesk::test
