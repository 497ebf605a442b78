// The graphics output device model: mode information in pool, refused and failing
// queries, mode switches and block transfers within the visible area.
#include <gtest/gtest.h>

#include <vector>

#include "host/core/platform.h"
#include "host/devices/graphics-output.h"

namespace {

using vesk::host::GraphicsOutputDevice;
using vesk::host::Platform;

// Drives a simulated graphics output device through its UEFI protocol, covering mode queries,
// installation, mode switches and block transfers. The tests compare what the protocol reports
// with the device's own records: its mode list, its query log and its frame buffer. Only the
// notification test installs the device; the others take the protocol pointer straight from it.
// The drawing tests select a mode first, because its width is the row length by which they index
// the frame buffer.
TEST(GraphicsDevice, QueryModeHandsOutPoolBlocksAndHonoursFailures) {
  Platform platform;
  auto device = vesk::host::MakeSampleGraphicsDevice(platform);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = device->Protocol();
  ASSERT_EQ(gop->Mode->MaxMode, vesk::host::SampleGraphicsModes().size());
  // The sample list offers one size twice (different pixel formats).
  EXPECT_EQ(device->Modes()[1].width, device->Modes()[2].width);
  EXPECT_EQ(device->Modes()[1].height, device->Modes()[2].height);

  // Taken after the device is built, so later differences come from the queries alone.
  const size_t before = platform.TotalOutstandingBlocks();
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  ASSERT_EQ(gop->QueryMode(gop, 3, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
  EXPECT_EQ(info->HorizontalResolution, 1024u);
  EXPECT_EQ(info->VerticalResolution, 768u);
  EXPECT_EQ(info->PixelsPerScanLine, 1024u);
  EXPECT_EQ(platform.TotalOutstandingBlocks(), before + 1) << "the caller owns the block";
  EXPECT_EQ(platform.BootServices()->FreePool(info), EFI_SUCCESS);

  info = nullptr;
  // Modes count from 0, so MaxMode itself is the first number out of range.
  EXPECT_EQ(gop->QueryMode(gop, gop->Mode->MaxMode, &size, &info), EFI_INVALID_PARAMETER);
  device->FailQueryMode(0);
  EXPECT_EQ(gop->QueryMode(gop, 0, &size, &info), EFI_DEVICE_ERROR);
  // The pointer was reset before the two refused queries, so null shows that neither of them
  // stored a block.
  EXPECT_EQ(info, nullptr);
  // The copy has the same function pointers at another address; the device accepts only its own
  // protocol pointer.
  EFI_GRAPHICS_OUTPUT_PROTOCOL stranger = *gop;
  EXPECT_EQ(gop->QueryMode(&stranger, 1, &size, &info), EFI_INVALID_PARAMETER);
  platform.FailAllocationAt(1);
  EXPECT_EQ(gop->QueryMode(gop, 1, &size, &info), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(platform.TotalOutstandingBlocks(), before);
  // Five calls leave four entries. Queries refused for their range (6) or told to fail (0) are
  // logged, while the two for mode 1, one of them made with the copied protocol, leave a single
  // entry.
  EXPECT_EQ(device->QueriedModes(), (std::vector<uint32_t>{3, 6, 0, 1}));
}

int notifications = 0;
VOID EFIAPI CountNotification(EFI_EVENT, VOID *) { ++notifications; }

// The event is registered before Install, so that installing the protocol is what signals it.
TEST(GraphicsDevice, InstallRunsNotificationsAndUninstallWithdraws) {
  Platform platform;
  GraphicsOutputDevice device(platform, {{640, 480}});
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotification, nullptr, &event), EFI_SUCCESS);
  VOID *key = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, event, &key), EFI_SUCCESS);
  ASSERT_EQ(device.Install(), EFI_SUCCESS);
  // The count is already 1 here, so the callback ran before Install returned.
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(device.Install(), EFI_ALREADY_STARTED);
  VOID *found = nullptr;
  // The registration key limits the search to interfaces installed since the notification was
  // registered.
  ASSERT_EQ(bs->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, key, &found), EFI_SUCCESS);
  EXPECT_EQ(found, device.Protocol());
  EXPECT_NE(platform.GetInterface(device.Handle(), EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(device.Uninstall(), EFI_SUCCESS);
  EXPECT_FALSE(platform.HasProtocol(device.Handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID));
  bs->CloseEvent(event);
}

TEST(GraphicsDevice, SetModeAndBltStayInsideTheScreen) {
  Platform platform;
  GraphicsOutputDevice device(platform, {{8, 4}, {16, 8}});
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = device.Protocol();
  ASSERT_EQ(gop->SetMode(gop, 1), EFI_SUCCESS);
  EXPECT_EQ(gop->Mode->Mode, 1u);
  EXPECT_EQ(gop->Mode->Info->HorizontalResolution, 16u);
  // 16 x 8 pixels of 4 bytes each: 512 bytes.
  EXPECT_EQ(gop->Mode->FrameBufferSize, 16u * 8u * 4u);
  // With two modes, number 2 is out of range. SetMode answers EFI_UNSUPPORTED for this, where
  // QueryMode answers EFI_INVALID_PARAMETER.
  EXPECT_EQ(gop->SetMode(gop, 2), EFI_UNSUPPORTED);

  // The members are in the order blue, green, red, reserved, so the third value is the red one.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL red{0, 0, 0xFF, 0};
  // The numbers are source x and y, destination x and y, width, height and Delta. This fills
  // columns 2 to 4 of rows 1 and 2, and a fill reads just one pixel from the buffer.
  ASSERT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 2, 1, 3, 2, 0), EFI_SUCCESS);
  EXPECT_EQ(device.FrameBuffer()[1 * 16 + 2].Red, 0xFF);
  EXPECT_EQ(device.FrameBuffer()[2 * 16 + 4].Red, 0xFF);
  // Column 5 is the first one right of the filled rectangle.
  EXPECT_EQ(device.FrameBuffer()[2 * 16 + 5].Red, 0);
  // A rectangle reaching past the right or bottom edge is refused and draws nothing.
  EXPECT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 15, 0, 2, 1, 0), EFI_INVALID_PARAMETER);
  // Rows 7 and 8 are asked for, but the last row is 7. The call above failed the same way on
  // columns 15 and 16.
  EXPECT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 0, 7, 1, 2, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(device.FrameBuffer()[15].Red, 0);

  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> copy(6);
  // A Delta of 0 means that the buffer is exactly as wide as the rectangle, so 3 x 2 pixels fill
  // all six entries.
  ASSERT_EQ(gop->Blt(gop, copy.data(), EfiBltVideoToBltBuffer, 2, 1, 0, 0, 3, 2, 0), EFI_SUCCESS);
  for (const auto &pixel : copy) EXPECT_EQ(pixel.Red, 0xFF);
  // Overlapping move one pixel to the right.
  ASSERT_EQ(gop->Blt(gop, nullptr, EfiBltVideoToVideo, 2, 1, 3, 1, 3, 2, 0), EFI_SUCCESS);
  // Columns 2 to 4 moved to 3 to 5. Column 5 was outside the fill, so its red can only come from
  // the move.
  EXPECT_EQ(device.FrameBuffer()[1 * 16 + 5].Red, 0xFF);
  EXPECT_EQ(device.FrameBuffer()[1 * 16 + 2].Red, 0xFF) << "the source column stays as it was";
}

// A rectangle out of a larger blt buffer (Delta is its row length in bytes) onto the
// screen and back into another buffer at an offset.
TEST(GraphicsDevice, BufferRectanglesUseTheirDeltaBothWays) {
  Platform platform;
  GraphicsOutputDevice device(platform, {{8, 4}});
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = device.Protocol();
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  constexpr UINTN kRow = 4;  // the source buffer: 4 x 3 pixels, Blue = its index
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> source(kRow * 3);
  // The values run from 1 to 12, which leaves 0 to mean a pixel nobody wrote.
  for (size_t i = 0; i < source.size(); ++i) source[i].Blue = static_cast<UINT8>(i + 1);
  const UINTN delta = kRow * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  // Its 2 x 2 block at (1, 1) to the screen at (5, 2).
  ASSERT_EQ(gop->Blt(gop, source.data(), EfiBltBufferToVideo, 1, 1, 5, 2, 2, 2, delta), EFI_SUCCESS);
  const auto &frame = device.FrameBuffer();
  // The source pixel at (1, 1) has index 1 * 4 + 1 = 5 and so the value 6. The next row starts one
  // Delta later, at index 9 with the value 10.
  EXPECT_EQ(frame[2 * 8 + 5].Blue, 6);
  EXPECT_EQ(frame[2 * 8 + 6].Blue, 7);
  EXPECT_EQ(frame[3 * 8 + 5].Blue, 10);
  EXPECT_EQ(frame[3 * 8 + 6].Blue, 11);
  EXPECT_EQ(frame[2 * 8 + 4].Blue, 0);
  EXPECT_EQ(frame[2 * 8 + 7].Blue, 0);
  // Back into a 3-wide buffer at (1, 0).
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(3 * 2);
  ASSERT_EQ(gop->Blt(gop, back.data(), EfiBltVideoToBltBuffer, 5, 2, 1, 0, 2, 2, 3 * sizeof back[0]), EFI_SUCCESS);
  // The copy starts at column 1 of a 3-wide buffer, so column 0, indices 0 and 3, keeps its 0.
  const UINT8 expected[] = {0, 6, 7, 0, 10, 11};
  for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].Blue, expected[i]) << i;
  // Rows shorter than the rectangle, a rectangle past the screen, or no buffer: refused.
  EXPECT_EQ(gop->Blt(gop, source.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 3, 1, 2 * sizeof source[0]),
            EFI_INVALID_PARAMETER);
  // Columns 7 and 8 are asked for on a screen whose last column is 7.
  EXPECT_EQ(gop->Blt(gop, source.data(), EfiBltBufferToVideo, 0, 0, 7, 0, 2, 1, delta), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gop->Blt(gop, nullptr, EfiBltBufferToVideo, 0, 0, 0, 0, 1, 1, 0), EFI_INVALID_PARAMETER);
  // The value 9 lies outside the four defined operations.
  EXPECT_EQ(gop->Blt(gop, source.data(), static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(9), 0, 0, 0, 0, 1, 1, 0),
            EFI_INVALID_PARAMETER);
  // Three of the four refused transfers aimed at this pixel, and it is still untouched.
  EXPECT_EQ(frame[0].Blue, 0);
}

}  // namespace
