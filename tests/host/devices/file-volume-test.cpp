// The simulator's read-only file volume, through the protocol a driver or the probe uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/devices/file-volume.h"

namespace {

using vesk::host::FileVolume;
using vesk::host::Platform;

// Exercises a read-only file volume in memory through the UEFI file protocols. SetUp adds two
// files, installs the volume, finds its file system on the handle and opens the root directory,
// from which each test starts. Reads move a position through the open file, and lookups ignore
// case. The platform is declared before the volume because the volume is constructed from it and
// must be destroyed first.
struct FileVolumeTest : ::testing::Test {
  Platform platform;
  FileVolume volume{platform};
  EFI_FILE_PROTOCOL *root = nullptr;

  // Only files are added; a directory such as \EFI\BOOT exists because a file lies under it. A
  // failed ASSERT here keeps the test body from running with a null root.
  void SetUp() override {
    volume.AddFile("\\vesk\\pcd\\dxe.bin", {1, 2, 3, 4, 5, 6, 7});
    volume.AddFile("\\EFI\\BOOT\\BOOTX64.EFI", {'M', 'Z'});
    ASSERT_EQ(volume.Install(), EFI_SUCCESS);
    VOID *interface = nullptr;
    ASSERT_EQ(
        platform.BootServices()->HandleProtocol(volume.Handle(), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface),
        EFI_SUCCESS);
    auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
    ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
    // The handle also has a device path, so a boot manager can name files on it.
    ASSERT_EQ(platform.BootServices()->HandleProtocol(volume.Handle(), &EFI_DEVICE_PATH_PROTOCOL_GUID, &interface),
              EFI_SUCCESS);
  }
};

TEST_F(FileVolumeTest, FindsFilesWithoutRegardToCaseAndReadsThemInPieces) {
  EFI_FILE_PROTOCOL *file = nullptr;
  ASSERT_EQ(root->Open(root, &file, u"\\VESK\\Pcd\\DXE.BIN", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

  UINTN size = 0;
  // A size of 0 without a buffer asks how much room is needed. The file name is part of the
  // structure, so the answer depends on the file.
  ASSERT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> infoBytes(size);
  ASSERT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, infoBytes.data()), EFI_SUCCESS);
  auto *info = reinterpret_cast<EFI_FILE_INFO *>(infoBytes.data());
  EXPECT_EQ(info->FileSize, 7u);
  // The name comes back without its directories, and as DXE.BIN although the file was added as
  // dxe.bin.
  EXPECT_EQ(std::u16string(info->FileName), u"DXE.BIN");

  uint8_t chunk[4] = {};
  // Holds the buffer's capacity before the call and the bytes read after it, so it must be set
  // again before each read. Seven bytes arrive as 4, then 3, then 0.
  UINTN n = sizeof chunk;
  ASSERT_EQ(file->Read(file, &n, chunk), EFI_SUCCESS);
  EXPECT_EQ(n, 4u);
  n = sizeof chunk;
  ASSERT_EQ(file->Read(file, &n, chunk), EFI_SUCCESS);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(chunk[2], 7);
  n = sizeof chunk;
  ASSERT_EQ(file->Read(file, &n, chunk), EFI_SUCCESS);
  EXPECT_EQ(n, 0u);  // the end of the file
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
}

TEST_F(FileVolumeTest, OpensRelativeToADirectory) {
  EFI_FILE_PROTOCOL *directory = nullptr, *file = nullptr;
  ASSERT_EQ(root->Open(root, &directory, u"\\efi\\boot", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  // Without a leading backslash the name is resolved against the directory it is opened from.
  ASSERT_EQ(directory->Open(directory, &file, u"bootx64.efi", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  uint8_t bytes[8];
  UINTN n = sizeof bytes;
  ASSERT_EQ(file->Read(file, &n, bytes), EFI_SUCCESS);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(bytes[0], 'M');
}

TEST_F(FileVolumeTest, RefusesMissingFilesAndWrites) {
  EFI_FILE_PROTOCOL *file = nullptr;
  EXPECT_EQ(root->Open(root, &file, u"\\vesk\\missing.efi", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // A prefix of a name is neither a file nor a directory.
  EXPECT_EQ(root->Open(root, &file, u"\\vesk\\pc", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // Asking to create a file is refused as a write, not reported as a missing file.
  EXPECT_EQ(
      root->Open(root, &file, u"\\vesk\\new.bin", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0),
      EFI_WRITE_PROTECTED);
  ASSERT_EQ(root->Open(root, &file, u"\\vesk\\pcd\\dxe.bin", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  UINTN n = 1;
  uint8_t byte = 0;
  // A file opened for reading still has a Write function, which refuses as well.
  EXPECT_EQ(file->Write(file, &n, &byte), EFI_WRITE_PROTECTED);
}

}  // namespace
