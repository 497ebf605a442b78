// Start-up of the platform setup driver: the stored resolution handed to the PCD service,
// what the entry publishes, the hand-off table, every failure path undone in reverse
// order, and each allocation failing in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform-setup/settings-packages.h"
#include "setup-fixture.h"
#include "support/platform-binding.h"
#include "uefi/pi-hob.h"

namespace {

using vesk::test::Bytes;
using vesk::test::PcdCall;
using vesk::test::ServiceSpy;
using vesk::test::SetupHarness;

Bytes Le32Pair(uint32_t a, uint32_t b) {
  Bytes out(8);
  std::memcpy(out.data(), &a, 4);
  std::memcpy(out.data() + 4, &b, 4);
  return out;
}

TEST(StoredResolution, ReachesThePcdTokensInOrder) {
  struct Case {
    const char *name;
    bool stored;
    Bytes data;
    std::vector<PcdCall> calls;
  };
  Bytes twelve = Le32Pair(1920, 1080);
  twelve.resize(12, 0xEE);
  const Case cases[] = {
      {"1024x768",
       true,
       Le32Pair(1024, 768),
       {{17, 43, 1024}, {17, 37, 1024}, {17, 44, 768}, {17, 38, 768}, {15, 53, 1}}},
      {"zeros", true, Le32Pair(0, 0), {{17, 43, 0}, {17, 37, 0}, {17, 44, 0}, {17, 38, 0}, {15, 53, 1}}},
      {"longer record", true, twelve, {{17, 43, 1920}, {17, 37, 1920}, {17, 44, 1080}, {17, 38, 1080}, {15, 53, 1}}},
      {"no variable", false, {}, {}},
      {"short record", true, {0x00, 0x04, 0x00, 0x00, 0x00, 0x03}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetupHarness harness;
    if (c.stored) harness.StoreSettings(c.data);
    ServiceSpy spy(harness.platform, *harness.hii);
    EXPECT_EQ(harness.Start(), EFI_SUCCESS);
    EXPECT_EQ(harness.pcd.Calls(), c.calls);
    // Without a stored resolution the PCD service is not even looked for.
    EXPECT_EQ(spy.Located(PCD_NATIVE_PROTOCOL_GUID), !c.calls.empty());
  }
}

TEST(StoredResolution, MissingPcdServiceIsPassedOver) {
  SetupHarness harness;
  for (EFI_HANDLE handle : harness.platform.HandlesWithProtocol(PCD_NATIVE_PROTOCOL_GUID)) {
    ASSERT_EQ(harness.platform.UninstallProtocol(handle, PCD_NATIVE_PROTOCOL_GUID, &harness.pcd.table), EFI_SUCCESS);
  }
  harness.StoreResolution(800, 600);
  EXPECT_EQ(harness.Start(), EFI_SUCCESS);
  EXPECT_TRUE(harness.pcd.Calls().empty());
  EXPECT_NE(harness.Access(), nullptr);
}

TEST(Startup, PublishesFormProtocolsAndPackages) {
  SetupHarness harness;
  ASSERT_EQ(harness.Start(), EFI_SUCCESS);

  EFI_HII_CONFIG_ACCESS_PROTOCOL *access = harness.Access();
  ASSERT_NE(access, nullptr);
  EXPECT_EQ(access->ExtractConfig, &ExtractConfig);
  EXPECT_EQ(access->RouteConfig, &RouteConfig);
  EXPECT_EQ(access->Callback, &Callback);

  // One vendor node naming the driver, then the end node.
  const auto *path =
      static_cast<const uint8_t *>(harness.platform.GetInterface(harness.image, EFI_DEVICE_PATH_PROTOCOL_GUID));
  ASSERT_NE(path, nullptr);
  Bytes expected{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  const auto *guid = reinterpret_cast<const uint8_t *>(&PLATFORM_SETUP_DRIVER_GUID);
  expected.insert(expected.end(), guid, guid + 16);
  expected.insert(expected.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  EXPECT_EQ(Bytes(path, path + 24), expected);

  // The list: header, strings package, forms package (as built, no device yet), then
  // what the database adds (the driver handle's device path, the end package).
  const Bytes list = harness.ExportSettingsList();
  const auto &strings = settings_packages::SettingsStringsBlock;
  const auto &forms = settings_packages::SettingsFormsBlock;
  const size_t header = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  ASSERT_GE(list.size(), header + (strings.Size - 4) + (forms.Size - 4));
  EXPECT_EQ(0, std::memcmp(list.data() + header, strings.Data + 4, strings.Size - 4));
  EXPECT_EQ(0, std::memcmp(list.data() + header + strings.Size - 4, forms.Data + 4, forms.Size - 4));
  EFI_HANDLE driver = nullptr;
  auto *db = harness.hii->Database().Protocol();
  ASSERT_EQ(db->GetPackageListHandle(db, harness.SettingsList(), &driver), EFI_SUCCESS);
  EXPECT_EQ(driver, harness.image);

  EXPECT_EQ(harness.String(2), u"VESK Platform Configuration");
  EXPECT_EQ(harness.String(9), u"Commit Changes and Exit");
  EXPECT_FALSE(harness.HasResolutionQuestion());
  EXPECT_EQ(harness.platform.FindConfigurationTable(HANDOFF_TABLE_GUID), nullptr);
}

TEST(Startup, SourceFormPackagesMatchTheirFixedSizes) {
  // Other tools (the browser's tests, stored images) know the packages by these sizes.
  EXPECT_EQ(settings_packages::SettingsFormsBlock.Size, 178u);
  EXPECT_EQ(settings_packages::SettingsStringsBlock.Size, 999u);
  uint32_t length = 0;
  std::memcpy(&length, settings_packages::SettingsStringsBlock.Data, 4);
  EXPECT_EQ(length, 999u);
  std::memcpy(&length, settings_packages::SettingsFormsBlock.Data, 4);
  EXPECT_EQ(length, 178u);
}

// ---- Hand-off table ------------------------------------------------------------------

int tableA = 0;
int tableB = 0;

TEST(HandoffTable, FirstOfTwoHobsIsPublished) {
  SetupHarness harness;
  harness.PublishHobList({&tableA, &tableB});
  ASSERT_EQ(harness.Start(), EFI_SUCCESS);
  EXPECT_EQ(harness.platform.FindConfigurationTable(HANDOFF_TABLE_GUID), &tableA);
}

// A PHIT, then the HOBs given, all built by hand.
Bytes Phit(size_t endOffset, uintptr_t base) {
  Bytes hob(sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0);
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof phit, 0};
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.EfiEndOfHobList = base + endOffset;
  std::memcpy(hob.data(), &phit, sizeof phit);
  return hob;
}

Bytes HandoffHob(const void *table, uint16_t length = 32) {
  Bytes hob(length, 0);
  EFI_HOB_GUID_TYPE header{{EFI_HOB_TYPE_GUID_EXTENSION, length, 0}, HANDOFF_TABLE_GUID};
  std::memcpy(hob.data(), &header, sizeof header);
  const uint64_t pointer = reinterpret_cast<uint64_t>(table);
  if (length >= 32) std::memcpy(hob.data() + 24, &pointer, 8);
  return hob;
}

Bytes EndHob() { return Bytes{0xFF, 0xFF, 8, 0, 0, 0, 0, 0}; }

TEST(HandoffTable, MalformedListsAreNotWalkedPastTheirEnd) {
  struct Case {
    const char *name;
    // Builds the list for a buffer that will sit at `base`.
    std::function<Bytes(uintptr_t base)> build;
    const void *published;
  };
  const Case cases[] = {
      // The PHIT says the list ends after 56 bytes, and there is no end HOB there; a
      // hand-off HOB lies beyond, which must not be read.
      {"no end HOB",
       [](uintptr_t base) {
         Bytes list = Phit(56, base);
         Bytes beyond = HandoffHob(&tableB);
         list.insert(list.end(), beyond.begin(), beyond.end());
         return list;
       },
       nullptr},
      {"zero-length HOB",
       [](uintptr_t base) {
         Bytes list = Phit(56 + 8 + 32, base);
         list.insert(list.end(), {0x04, 0x00, 0x00, 0x00, 0, 0, 0, 0});
         Bytes after = HandoffHob(&tableB);
         list.insert(list.end(), after.begin(), after.end());
         Bytes end = EndHob();
         list.insert(list.end(), end.begin(), end.end());
         return list;
       },
       nullptr},
      {"HOB running past the end",
       [](uintptr_t base) {
         Bytes list = Phit(56 + 32, base);
         // The PHIT's bound ends after the end HOB, at 96; this HOB would end at 104.
         Bytes handoff = HandoffHob(&tableA, 48);
         list.insert(list.end(), handoff.begin(), handoff.end());
         Bytes end = EndHob();
         list.insert(list.end(), end.begin(), end.end());
         return list;
       },
       nullptr},
      // Only the first hand-off HOB counts: one without room for its pointer publishes
      // nothing, and the one after it is not taken in its place.
      {"hand-off HOB too short for its pointer, then a whole one",
       [](uintptr_t base) {
         Bytes list = Phit(56 + 24 + 32, base);
         Bytes shortHob = HandoffHob(&tableA, 24);
         Bytes whole = HandoffHob(&tableB);
         list.insert(list.end(), shortHob.begin(), shortHob.end());
         list.insert(list.end(), whole.begin(), whole.end());
         Bytes end = EndHob();
         list.insert(list.end(), end.begin(), end.end());
         return list;
       },
       nullptr},
      {"no hand-off HOB",
       [](uintptr_t base) {
         Bytes list = Phit(56, base);
         Bytes end = EndHob();
         list.insert(list.end(), end.begin(), end.end());
         return list;
       },
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetupHarness harness;
    // Publish once to learn where the buffer lands, then rebuild with the real base.
    harness.PublishRawHobList(c.build(0));
    const auto base = reinterpret_cast<uintptr_t>(harness.platform.FindConfigurationTable(EFI_HOB_LIST_GUID));
    const Bytes list = c.build(base);
    harness.PublishRawHobList(list);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(harness.platform.FindConfigurationTable(EFI_HOB_LIST_GUID)), base);
    ASSERT_EQ(harness.Start(), EFI_SUCCESS);
    EXPECT_EQ(harness.platform.FindConfigurationTable(HANDOFF_TABLE_GUID), c.published);
  }
}

// ---- Failure paths -------------------------------------------------------------------

TEST(Startup, FailuresAreUndoneInReverseOrder) {
  struct Case {
    const char *name;
    vesk::test::ServiceFaults faults;
    bool withHii;
    EFI_STATUS status;
    std::vector<std::string> undo;  // calls after the failing one
  };
  const Case cases[] = {
      {"install", {.installMultiple = EFI_OUT_OF_RESOURCES}, true, EFI_OUT_OF_RESOURCES, {}},
      {"registration", {}, false, EFI_OUT_OF_RESOURCES, {"UninstallMultipleProtocolInterfaces"}},
      {"event",
       {.createEvent = EFI_INVALID_PARAMETER},
       true,
       EFI_INVALID_PARAMETER,
       {"RemovePackageList", "UninstallMultipleProtocolInterfaces"}},
      {"notification",
       {.registerNotify = EFI_OUT_OF_RESOURCES},
       true,
       EFI_OUT_OF_RESOURCES,
       {"CloseEvent", "RemovePackageList", "UninstallMultipleProtocolInterfaces"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetupHarness harness(c.withHii);
    harness.StoreResolution(1024, 768);
    // Without HII services the spy has no database to watch; give it a spare one.
    std::unique_ptr<vesk::host::HiiServices> spare;
    vesk::host::HiiServices *watched = harness.hii.get();
    if (watched == nullptr) {
      spare = std::make_unique<vesk::host::HiiServices>(harness.platform);
      watched = spare.get();
    }
    ServiceSpy spy(harness.platform, *watched);
    spy.faults = c.faults;
    const size_t outstanding = harness.platform.TotalOutstandingBlocks();
    EXPECT_EQ(harness.Start(), c.status);

    const std::vector<std::string> &calls = spy.calls;
    const char *failing = c.faults.installMultiple != EFI_SUCCESS  ? "InstallMultipleProtocolInterfaces"
                          : c.faults.createEvent != EFI_SUCCESS    ? "CreateEvent"
                          : c.faults.registerNotify != EFI_SUCCESS ? "RegisterProtocolNotify"
                                                                   : "InstallMultipleProtocolInterfaces";
    auto at = std::find(calls.begin(), calls.end(), failing);
    ASSERT_NE(at, calls.end());
    std::vector<std::string> after(at + 1, calls.end());
    after.erase(std::remove(after.begin(), after.end(), "LocateProtocol"), after.end());
    EXPECT_EQ(after, c.undo);
    if (c.faults.registerNotify != EFI_SUCCESS) EXPECT_EQ(spy.closedEvent, spy.createdEvent);

    EXPECT_TRUE(harness.platform.HandlesWithProtocol(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
    EXPECT_EQ(harness.SettingsList(), nullptr);
    EXPECT_EQ(harness.platform.FindConfigurationTable(HANDOFF_TABLE_GUID), nullptr);
    EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), outstanding) << harness.platform.LeakReport();
    // The PCD values set before the failure stay set.
    EXPECT_EQ(harness.pcd.Calls().size(), 5u);
  }
}

TEST(Startup, EachAllocationFailingInTurnLeavesNoTrace) {
  // A clean run first, to count the allocations of a start and a device's arrival.
  uint64_t calls = 0;
  {
    SetupHarness harness;
    harness.StoreResolution(800, 600);
    auto gop = vesk::host::MakeSampleGraphicsDevice(harness.platform);
    const uint64_t before = harness.platform.AllocationCalls();
    ASSERT_EQ(harness.Start(), EFI_SUCCESS);
    ASSERT_EQ(gop->Install(), EFI_SUCCESS);
    calls = harness.platform.AllocationCalls() - before;
    ASSERT_TRUE(harness.HasResolutionQuestion());
  }
  ASSERT_GT(calls, 10u);

  for (uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    SetupHarness harness;
    harness.StoreResolution(800, 600);
    auto gop = vesk::host::MakeSampleGraphicsDevice(harness.platform);
    const size_t outstanding = harness.platform.TotalOutstandingBlocks();
    harness.platform.FailAllocationAt(n);
    const EFI_STATUS status = harness.Start();
    if (!EFI_ERROR(status)) ASSERT_EQ(gop->Install(), EFI_SUCCESS);
    harness.platform.FailAllocationAt(0);

    if (EFI_ERROR(status)) {
      // Only the package registration can fail the entry.
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      EXPECT_TRUE(harness.platform.HandlesWithProtocol(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
      EXPECT_EQ(harness.SettingsList(), nullptr);
      EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), outstanding) << harness.platform.LeakReport();
      continue;
    }
    // A failure inside the notification passes the device over and keeps the event
    // armed: the next device installed gets the question in.
    if (!harness.HasResolutionQuestion()) {
      auto second = std::make_unique<vesk::host::GraphicsOutputDevice>(
          harness.platform, std::vector<vesk::host::GraphicsMode>{{1024, 768}}, 3);
      ASSERT_EQ(second->Install(), EFI_SUCCESS);
      EXPECT_EQ(harness.ResolutionOptions().size(), 1u);
    } else {
      EXPECT_EQ(harness.ResolutionOptions().size(), 6u);
    }
    // A failed variable read only means no PCD value this boot.
    EXPECT_TRUE(harness.pcd.Calls().empty() || harness.pcd.Calls().size() == 5u);
    EXPECT_EQ(harness.Unload(), EFI_SUCCESS);
    EXPECT_EQ(harness.SettingsList(), nullptr);
    EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), outstanding) << harness.platform.LeakReport();
  }
}

}  // namespace
