// The form's title names the interface by its MAC, read from wherever the network stack
// offers it, with the VLAN id of a controller that is itself a VLAN device.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "vlan-fixture.h"

namespace vesk::test {
namespace {

using vesk::host::NetworkInterfaceOptions;
using vesk::host::NetworkLayout;

// Each row sets up one interface and gives the exact title both help strings must hold. The layout
// decides which protocols can supply the MAC, and the path's VLAN id decides whether a suffix
// follows it.
struct TitleCase {
  const char *name;
  NetworkLayout layout;
  // Unset and 0 are separate inputs, yet both expect the plain MAC with no suffix.
  std::optional<uint16_t> pathVlanId;
  // The id follows a backslash as four uppercase hex digits, padded with zeros: 0x0ABC gives \0ABC
  // and 7 gives \0007.
  const char16_t *title;
};

// The harness gives interface 1 the MAC 00-50-56-C0-00-A1.
const TitleCase kTitleCases[] = {
    {"SimpleNetworkOnTheController", NetworkLayout::kFull, std::nullopt, u"VLAN Configuration (MAC:005056C000A1)"},
    {"VlanNodeOnThePath", NetworkLayout::kFull, 0x0064, u"VLAN Configuration (MAC:005056C000A1\\0064)"},
    {"VlanNodeWithLetters", NetworkLayout::kFull, 0x0ABC, u"VLAN Configuration (MAC:005056C000A1\\0ABC)"},
    {"VlanIdZeroAddsNothing", NetworkLayout::kFull, 0, u"VLAN Configuration (MAC:005056C000A1)"},
    {"SimpleNetworkOnAParent", NetworkLayout::kSimpleOnParent, std::nullopt, u"VLAN Configuration (MAC:005056C000A1)"},
    {"ManagedNetworkNotStarted", NetworkLayout::kManagedNetworkOnly, std::nullopt,
     u"VLAN Configuration (MAC:005056C000A1)"},
    {"ManagedNetworkWithVlanNode", NetworkLayout::kManagedNetworkOnly, 7,
     u"VLAN Configuration (MAC:005056C000A1\\0007)"},
};

class TitleTest : public testing::TestWithParam<TitleCase> {};

// Runs once per row with a harness of its own, so no handle or string carries over from one row to
// the next.
TEST_P(TitleTest, HelpTextsCarryTheMac) {
  const TitleCase &c = GetParam();
  VlanHarness harness;
  ASSERT_EQ(harness.Load(), EFI_SUCCESS);
  // AddInterface sets the MAC and the PCI device itself, so only the layout and the VLAN id need
  // filling in here.
  NetworkInterfaceOptions options;
  options.layout = c.layout;
  options.pathVlanId = c.pathVlanId;
  auto nic = harness.AddInterface(1, options);
  // Load has to come first: connecting can only offer the controller to bindings that are already
  // installed.
  ASSERT_EQ(harness.Connect(nic->Controller()), EFI_SUCCESS);
  VlanControllerContext *context = harness.Context(nic->Controller());
  // An assertion rather than an expectation, because the lines below read the package list handle
  // through this pointer.
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(harness.String(context->PackageListHandle, VLAN_STR_FORM_SET_HELP), c.title);
  EXPECT_EQ(harness.String(context->PackageListHandle, VLAN_STR_FORM_HELP), c.title);
  // The title strings are replaced, not the others.
  EXPECT_EQ(harness.String(context->PackageListHandle, VLAN_STR_FORM_TITLE), u"VLAN Configuration");
  // A managed network child made for reading the address is gone again.
  EXPECT_EQ(nic->ManagedNetworkChildren(), 0u);
  // Only this layout expects a managed network child. The counts below then require exactly one
  // address query and one child destroyed; the other layouts must do neither.
  const bool throughManagedNetwork = c.layout == NetworkLayout::kManagedNetworkOnly;
  const auto &calls = nic->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetModeData"), throughManagedNetwork ? 1 : 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DestroyChild"), throughManagedNetwork ? 1 : 0);
}

// The row's name becomes the last part of the test's name, so GoogleTest needs it to be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Sources, TitleTest, testing::ValuesIn(kTitleCases),
                         [](const testing::TestParamInfo<TitleCase> &info) { return info.param.name; });

// Start has to fail as a whole here: no context, no package list, no config access handle and no
// memory kept.
TEST(Title, AnInterfaceWithoutAnyAddressSourceIsNotStarted) {
  VlanHarness harness;
  ASSERT_EQ(harness.Load(), EFI_SUCCESS);
  // A VLAN service alone: no simple network on the path, no managed network service.
  auto nic = harness.AddInterface(1, {.layout = NetworkLayout::kManagedNetworkOnly});
  ASSERT_EQ(harness.platform.UninstallProtocol(nic->Controller(), EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                                               nic->ManagedNetworkService()),
            EFI_SUCCESS);
  // Taken after the setup and just before connecting, so a difference at the end can only come
  // from the failed start.
  const size_t blocks = harness.platform.TotalOutstandingBlocks();
  EXPECT_NE(harness.Connect(nic->Controller()), EFI_SUCCESS);
  EXPECT_EQ(harness.Context(nic->Controller()), nullptr);
  EXPECT_EQ(harness.PackageListCount(), 0u);
  EXPECT_TRUE(harness.platform.HandlesWithProtocol(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
  EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), blocks) << harness.platform.LeakReport();
}

TEST(Title, AManagedNetworkThatFailsStopsTheStartAndLeavesNoChild) {
  // The two failures hit different stages. With kCreateChild there is no child to clean up; with
  // kGetModeData the child already exists and has to be destroyed on the way out.
  for (auto [call, status] : {std::pair{vesk::host::ManagedNetworkCall::kCreateChild, EFI_OUT_OF_RESOURCES},
                              std::pair{vesk::host::ManagedNetworkCall::kGetModeData, EFI_DEVICE_ERROR}}) {
    VlanHarness harness;
    ASSERT_EQ(harness.Load(), EFI_SUCCESS);
    auto nic = harness.AddInterface(1, {.layout = NetworkLayout::kManagedNetworkOnly});
    nic->FailManagedNetworkCall(call, status);
    const size_t blocks = harness.platform.TotalOutstandingBlocks();
    EFI_DRIVER_BINDING_PROTOCOL *binding = harness.Binding();
    // Start is called directly because ConnectController reports a result of its own, which would
    // hide the driver's status.
    EXPECT_EQ(binding->Start(binding, nic->Controller(), nullptr), status);
    EXPECT_EQ(nic->ManagedNetworkChildren(), 0u);
    EXPECT_EQ(harness.Context(nic->Controller()), nullptr);
    EXPECT_EQ(harness.PackageListCount(), 0u);
    EXPECT_TRUE(harness.platform.HandlesWithProtocol(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
    // A protocol still opened by the driver's image would show up here even if its memory had been
    // freed.
    EXPECT_EQ(harness.platform.OpenRecordsByAgent(harness.image), 0u);
    EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), blocks) << harness.platform.LeakReport();
  }
}

// The title holds 90 characters: "VLAN Configuration (MAC:" is 24, the MAC text two per
// address byte and five for the VLAN id. A part that no longer fits is left out whole.
TEST(Title, ATitleOverNinetyCharactersLeavesOutWhatDoesNotFit) {
  const struct {
    uint8_t addressSize;
    std::u16string title;
  } cases[] = {
      {30, u"VLAN Configuration (MAC:005056C000A1" + std::u16string(48, u'0') + u"\\0064)"},  // 90 exactly
      {31, u"VLAN Configuration (MAC:)"},
      {32, u"VLAN Configuration (MAC:)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.addressSize);
    VlanHarness harness;
    ASSERT_EQ(harness.Load(), EFI_SUCCESS);
    auto nic = harness.AddInterface(1, {.pathVlanId = 0x0064});
    nic->SimpleNetwork()->Mode->HwAddressSize = c.addressSize;
    ASSERT_EQ(harness.Connect(nic->Controller()), EFI_SUCCESS);
    VlanControllerContext *context = harness.Context(nic->Controller());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(harness.String(context->PackageListHandle, VLAN_STR_FORM_SET_HELP), c.title);
    EXPECT_EQ(harness.String(context->PackageListHandle, VLAN_STR_FORM_HELP), c.title);
  }
}

TEST(Title, AnAddressSizeBeyondTheRecordReadsNoFurtherThanTheAddress) {
  VlanHarness harness;
  ASSERT_EQ(harness.Load(), EFI_SUCCESS);
  auto nic = harness.AddInterface(1);
  // Changed before Connect, since the title is built while the driver starts on the controller.
  nic->SimpleNetwork()->Mode->HwAddressSize = 200;
  ASSERT_EQ(harness.Connect(nic->Controller()), EFI_SUCCESS);
  VlanControllerContext *context = harness.Context(nic->Controller());
  ASSERT_NE(context, nullptr);
  // The 32 bytes of the address field, no more: the broadcast address after it is not read.
  const std::u16string digits = u"005056C000A1" + std::u16string(52, u'0');
  // Six address bytes give 12 digits and the remaining 26 zero bytes give 52, so the title holds
  // 64 digits for 32 bytes.
  EXPECT_EQ(harness.String(context->PackageListHandle, VLAN_STR_FORM_SET_HELP),
            u"VLAN Configuration (MAC:" + digits + u")");
}

}  // namespace
}  // namespace vesk::test
