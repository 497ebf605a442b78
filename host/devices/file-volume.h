// A read-only FAT-like volume for the simulator: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL over a set
// of in-memory files named by their full path ("\EFI\BOOT\BOOTX64.EFI"), on a handle of
// its own with a vendor device path. Directories exist implicitly as path prefixes; names
// compare without regard to case, as on FAT.
//
// Open files stay allocated until the volume goes, which must outlive every file a
// driver opened on it; destroying it uninstalls the file system protocol.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/devices/device-model.h"
#include "host/helpers/protocol-record.h"
#include "uefi/simple-file-system.h"

namespace vesk::host {

class FileVolume : DeviceModel {
 public:
  explicit FileVolume(Platform &platform);
  ~FileVolume();

  // Path with "\" separators, starting at the root.
  void AddFile(const std::string &path, std::vector<uint8_t> bytes);
  // Creates the handle and installs the device path and the file system;
  // EFI_ALREADY_STARTED when installed, and nothing is left when a step fails.
  EFI_STATUS Install();
  // Removes the file system and the handle.
  EFI_STATUS Uninstall();
  EFI_HANDLE Handle() const { return handle_; }

  struct File;

 private:
  friend struct FileVolumeAccess;
  using Binding = ProtocolRecord<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, FileVolume>;
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);

  Binding binding_;
  std::map<std::string, std::vector<uint8_t>> files_;  // key: upper-case path
  std::vector<std::unique_ptr<File>> open_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace vesk::host
