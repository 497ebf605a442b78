// The resolution list and question: built from the first device whose modes can all be
// read, once per image life; devices that cannot be read are passed over; unload with
// and without a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "setup-fixture.h"

namespace {

using vesk::host::GraphicsMode;
using vesk::host::GraphicsOutputDevice;
using vesk::test::ResolutionOption;
using vesk::test::ServiceSpy;
using vesk::test::SetupHarness;

// The device is built but not installed, so each test decides when the driver gets to see it.
// Tests with several devices give each its own pciDevice number.
std::unique_ptr<GraphicsOutputDevice> Device(SetupHarness &harness, std::vector<GraphicsMode> modes,
                                             uint8_t pciDevice) {
  return std::make_unique<GraphicsOutputDevice>(harness.platform, std::move(modes), pciDevice);
}

// Keeps only the labels, in list order, so that a whole list can be compared at once and a
// missing, extra or swapped entry shows up.
std::vector<std::u16string> Texts(const std::vector<ResolutionOption> &options) {
  std::vector<std::u16string> out;
  for (const auto &o : options) out.push_back(o.text);
  return out;
}

TEST(ResolutionQuestion, OffersEveryModeInModeOrder) {
  SetupHarness harness;
  // The third mode repeats 800x600 with another pixel format. It must still be offered, because an
  // option's value is its mode number and leaving one out would shift those after it.
  auto gop = Device(harness, {{1024, 768}, {800, 600}, {800, 600, PixelRedGreenBlueReserved8BitPerColor}}, 2);
  ASSERT_EQ(harness.Start(), EFI_SUCCESS);
  ASSERT_EQ(gop->Install(), EFI_SUCCESS);

  const std::vector<ResolutionOption> options = harness.ResolutionOptions();
  // Fatal, because the loop below relies on the list having one entry per mode.
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(Texts(options), (std::vector<std::u16string>{u"1024x768", u"800x600", u"800x600"}));
  for (uint32_t i = 0; i < options.size(); ++i) {
    EXPECT_EQ(options[i].value, i);
    EXPECT_EQ(options[i].flags, 0u);
    EXPECT_EQ(options[i].type, EFI_IFR_TYPE_NUM_SIZE_32);
  }
  // Every information block QueryMode handed out was given back.
  EXPECT_EQ(gop->QueriedModes(), (std::vector<uint32_t>{0, 1, 2}));

  // The question lies right after label 1 and before the commit action.
  const vesk::test::Bytes list = harness.ExportSettingsList();
  // Gives the byte offset of the first match, or the size of the list when there is none.
  auto find = [&](std::initializer_list<uint8_t> pattern) {
    return std::search(list.begin(), list.end(), pattern.begin(), pattern.end()) - list.begin();
  };
  // The bytes of the question's opcode: its length of 26 with the scope bit 0x80, prompt 7, help
  // 8, question 2, storage 1, offset 32 and two flag bytes, the second marking 4-byte values.
  // Offset 32 is the 0x20 that the configuration strings use for the selected mode.
  const auto oneOf = find({EFI_IFR_ONE_OF_OP, 0x80 | 26, 7, 0, 8, 0, 2, 0, 1, 0, 32, 0, 0, EFI_IFR_NUMERIC_SIZE_4});
  const auto commit = find({EFI_IFR_ACTION_OP, 0x80 | 15, 9, 0, 9, 0, 3, 0});
  const auto label = find({EFI_IFR_GUID_OP, 21});
  // A pattern that is not found gives the list's size, so this confirms that the question exists
  // before its position is compared.
  ASSERT_LT(oneOf, static_cast<long>(list.size()));
  // The label opcode is 21 bytes long, so the question must begin on the very next byte.
  EXPECT_EQ(label + 21, oneOf);
  EXPECT_LT(oneOf, commit);

  // Two modes of one size: the stored one selects the lower mode number.
  harness.StoreResolution(800, 600);
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  ASSERT_EQ(harness.Access()->ExtractConfig(harness.Access(), nullptr, &progress, &results), EFI_SUCCESS);
  // Modes 1 and 2 are both 800x600, and the lookup stops at the first.
  EXPECT_EQ(harness.Decode(results).SelectedMode, 1u);
  harness.platform.BootServices()->FreePool(results);
}

TEST(ResolutionQuestion, LabelIsNotInsertedTwice) {
  SetupHarness harness;
  auto gop = vesk::host::MakeSampleGraphicsDevice(harness.platform);
  ASSERT_EQ(harness.Start(), EFI_SUCCESS);
  ASSERT_EQ(gop->Install(), EFI_SUCCESS);
  const vesk::test::Bytes list = harness.ExportSettingsList();
  const uint8_t label[] = {EFI_IFR_GUID_OP, 21};
  size_t labels = 0;
  // The search resumes one byte after each hit, so a second label anywhere in the list would be
  // counted.
  for (auto it = list.begin(); (it = std::search(it, list.end(), label, label + 2)) != list.end(); ++it) ++labels;
  EXPECT_EQ(labels, 1u);
  // Confirms that the form really was updated. Without this, a form that was never touched would
  // also have exactly one label.
  EXPECT_EQ(harness.ResolutionOptions().size(), 6u);
}

TEST(GraphicsNotification, DeviceArrivingLaterIsReadOnceAndLaterDevicesAreIgnored) {
  SetupHarness harness;
  ASSERT_EQ(harness.Start(), EFI_SUCCESS);
  // Before a device arrives the form has no resolution question at all, rather than an empty one.
  EXPECT_FALSE(harness.HasResolutionQuestion());

  auto first = Device(harness, {{640, 480}, {1280, 1024}}, 2);
  ASSERT_EQ(first->Install(), EFI_SUCCESS);
  EXPECT_EQ(Texts(harness.ResolutionOptions()), (std::vector<std::u16string>{u"640x480", u"1280x1024"}));

  auto second = Device(harness, {{1920, 1080}}, 3);
  ASSERT_EQ(second->Install(), EFI_SUCCESS);
  // No mode was queried, so the second device was not even looked at. An unchanged list alone
  // could not show that.
  EXPECT_TRUE(second->QueriedModes().empty());
  EXPECT_EQ(Texts(harness.ResolutionOptions()), (std::vector<std::u16string>{u"640x480", u"1280x1024"}));
}

TEST(GraphicsNotification, UnreadableDevicesArePassedOver) {
  SetupHarness harness;
  ASSERT_EQ(harness.Start(), EFI_SUCCESS);
  // Counted after the start, so what the driver itself holds is in the baseline and only blocks
  // left over from the two unreadable devices would show.
  const size_t outstanding = harness.platform.TotalOutstandingBlocks();
  // One without modes, one whose last mode cannot be queried.
  auto empty = Device(harness, {}, 2);
  auto failing = Device(harness, {{640, 480}, {800, 600}, {1024, 768}}, 3);
  // Modes 0 and 1 are read before mode 2 fails, so the driver already holds a partial list, which
  // it must drop completely.
  failing->FailQueryMode(2);
  ASSERT_EQ(empty->Install(), EFI_SUCCESS);
  ASSERT_EQ(failing->Install(), EFI_SUCCESS);
  EXPECT_EQ(failing->QueriedModes(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_FALSE(harness.HasResolutionQuestion());
  EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), outstanding) << harness.platform.LeakReport();

  // Still armed: the next device is read.
  auto good = Device(harness, {{1024, 768}, {1920, 1080}}, 4);
  ASSERT_EQ(good->Install(), EFI_SUCCESS);
  // Only the third device's modes appear. Nothing read from the failing one, such as 640x480 or
  // 800x600, may have leaked into the list.
  EXPECT_EQ(Texts(harness.ResolutionOptions()), (std::vector<std::u16string>{u"1024x768", u"1920x1080"}));
}

// A device whose QueryMode fails after writing its Info output: on an error nothing was
// handed over, so nothing may be given back to the pool.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION staleInfo{};

// The Info it hands out points at a static object, not a pool block, so a caller that freed it in
// spite of the error would raise the platform's count of invalid frees.
EFI_STATUS EFIAPI FailingQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32, UINTN *SizeOfInfo,
                                   EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  *SizeOfInfo = sizeof staleInfo;
  *Info = &staleInfo;
  return EFI_DEVICE_ERROR;
}

TEST(GraphicsNotification, FailedQueryHandsNothingBackToThePool) {
  SetupHarness harness;
  ASSERT_EQ(harness.Start(), EFI_SUCCESS);
  // Both counters are read before the protocol is installed, because the driver reacts during the
  // installation.
  const uint64_t invalidFrees = harness.platform.InvalidFrees();
  const size_t outstanding = harness.platform.TotalOutstandingBlocks();
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  // With a count of 0 the device would be passed over as having no modes, and QueryMode would
  // never be reached.
  mode.MaxMode = 1;
  EFI_GRAPHICS_OUTPUT_PROTOCOL gop{};
  gop.QueryMode = FailingQueryMode;
  gop.Mode = &mode;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(harness.platform.InstallProtocol(&handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop), EFI_SUCCESS);
  EXPECT_EQ(harness.platform.InvalidFrees(), invalidFrees);
  EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), outstanding) << harness.platform.LeakReport();
  EXPECT_FALSE(harness.HasResolutionQuestion());
  // The protocol and its mode block are locals of this test and are destroyed before the harness,
  // so the platform must let go of them here.
  ASSERT_EQ(harness.platform.UninstallProtocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop), EFI_SUCCESS);
}

// The hook changes the number of modes while mode 0 is being queried. The first count is an upper
// limit for the list, while a lower count ends the walk early.
TEST(GraphicsNotification, ModeCountChangingDuringTheWalk) {
  struct Case {
    const char *name;
    std::function<void(GraphicsOutputDevice &, uint32_t)> hook;
    std::vector<std::u16string> texts;
    std::vector<uint32_t> queried;
  };
  const Case cases[] = {
      // More modes appear: only those counted at first fit the list.
      {"grows",
       [](GraphicsOutputDevice &d, uint32_t mode) {
         if (mode == 0) {
           // The device now has five modes, but the list was sized for three, so modes 3 and 4
           // must be neither queried nor stored.
           d.AddMode({1600, 1200});
           d.AddMode({1920, 1080});
         }
       },
       {u"640x480", u"800x600", u"1024x768"},
       {0, 1, 2}},
      // Fewer modes: the list holds the modes that were there.
      {"shrinks",
       [](GraphicsOutputDevice &d, uint32_t mode) {
         // Mode 2 is not queried after this, which shows that the count is looked at again during
         // the walk.
         if (mode == 0) d.SetReportedMaxMode(2);
       },
       {u"640x480", u"800x600"},
       {0, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetupHarness harness;
    auto gop = Device(harness, {{640, 480}, {800, 600}, {1024, 768}}, 2);
    // The hook is stored in the device it changes, so it captures a plain pointer and leaves
    // ownership with gop.
    GraphicsOutputDevice *device = gop.get();
    gop->SetQueryModeHook([&, device](uint32_t mode) { c.hook(*device, mode); });
    ASSERT_EQ(harness.Start(), EFI_SUCCESS);
    ASSERT_EQ(gop->Install(), EFI_SUCCESS);
    EXPECT_EQ(Texts(harness.ResolutionOptions()), c.texts);
    EXPECT_EQ(gop->QueriedModes(), c.queried);
    // A mode past the list cannot be committed.
    const std::u16string config = harness.ConfigHdr() + u"&OFFSET=0020&WIDTH=0004&VALUE=00000003";
    EFI_STRING progress = nullptr;
    // In the "grows" case the device does have a mode 3 by now, yet it is refused: the limit is
    // the length of the list, not the device's current count.
    EXPECT_EQ(harness.Access()->RouteConfig(harness.Access(), config.c_str(), &progress), EFI_INVALID_PARAMETER);
  }
}

TEST(Unload, WithADeviceFreesTheListAndWithdrawsEverything) {
  SetupHarness harness;
  auto gop = vesk::host::MakeSampleGraphicsDevice(harness.platform);
  // Taken before the driver starts, so the comparison after unloading covers everything that
  // starting and reading the device allocated.
  const size_t outstanding = harness.platform.TotalOutstandingBlocks();
  ASSERT_EQ(harness.Start(), EFI_SUCCESS);
  ASSERT_EQ(gop->Install(), EFI_SUCCESS);
  ASSERT_TRUE(harness.HasResolutionQuestion());
  // Exactly one block more than before the start: the information blocks from QueryMode and any
  // temporary buffers must already be freed.
  EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), outstanding + 1) << "the list stays allocated";

  EXPECT_EQ(harness.Unload(), EFI_SUCCESS);
  EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), outstanding) << harness.platform.LeakReport();
  EXPECT_EQ(harness.SettingsList(), nullptr);
  EXPECT_TRUE(harness.platform.HandlesWithProtocol(EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID).empty());
}

TEST(Unload, WithoutADeviceClosesTheEvent) {
  SetupHarness harness;
  // Created before the start, so that it is in place when the driver creates its event.
  ServiceSpy spy(harness.platform, *harness.hii);
  ASSERT_EQ(harness.Start(), EFI_SUCCESS);
  ASSERT_NE(spy.createdEvent, nullptr);
  EXPECT_EQ(spy.closedEvent, nullptr);
  const size_t outstanding = harness.platform.TotalOutstandingBlocks();

  EXPECT_EQ(harness.Unload(), EFI_SUCCESS);
  // No device has arrived, so the event is still open and unloading has to close it. Otherwise a
  // later installation would notify code in an image that is gone.
  EXPECT_EQ(spy.closedEvent, spy.createdEvent);
  EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), outstanding);
  EXPECT_EQ(harness.SettingsList(), nullptr);

  // Nobody listens any more.
  auto gop = vesk::host::MakeSampleGraphicsDevice(harness.platform);
  ASSERT_EQ(gop->Install(), EFI_SUCCESS);
  EXPECT_TRUE(gop->QueriedModes().empty());
}

TEST(Unload, RefusedWhileTheFormProtocolIsHeldOpen) {
  SetupHarness harness;
  auto gop = vesk::host::MakeSampleGraphicsDevice(harness.platform);
  ASSERT_EQ(harness.Start(), EFI_SUCCESS);
  ASSERT_EQ(gop->Install(), EFI_SUCCESS);
  EFI_BOOT_SERVICES *bs = harness.platform.BootServices();
  EFI_HANDLE agent = harness.platform.FirmwareImageHandle();
  VOID *interface = nullptr;
  // An open with BY_DRIVER keeps the interface from being uninstalled until the agent closes it,
  // and that is what makes the unload fail below.
  ASSERT_EQ(bs->OpenProtocol(harness.image, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &interface, agent, harness.image,
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);

  // The protocols live in the image: it must stay, fully working.
  EXPECT_TRUE(EFI_ERROR(harness.Unload()));
  ASSERT_NE(harness.Access(), nullptr);
  EXPECT_NE(harness.SettingsList(), nullptr);
  const std::u16string config = harness.ConfigHdr() + u"&OFFSET=0020&WIDTH=0004&VALUE=00000003";
  EFI_STRING progress = nullptr;
  // Accepting mode 3 needs the list of modes, so this shows that the refused unload did not free
  // it on the way.
  EXPECT_EQ(harness.Access()->RouteConfig(harness.Access(), config.c_str(), &progress), EFI_SUCCESS);

  // The agent and controller must be the ones given to OpenProtocol, since together they identify
  // the open to be closed.
  ASSERT_EQ(bs->CloseProtocol(harness.image, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, agent, harness.image), EFI_SUCCESS);
  // The same call that was refused now succeeds, so the first attempt must have left the driver in
  // a state from which it can be repeated.
  EXPECT_EQ(harness.Unload(), EFI_SUCCESS);
  EXPECT_EQ(harness.SettingsList(), nullptr);
}

}  // namespace
