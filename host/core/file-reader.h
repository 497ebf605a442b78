// Reading a whole input file, the one way every part of vesk and the platform does it.
//
// Only regular files are read: a directory, FIFO, socket or device given where a file is
// expected is refused at once (a FIFO would otherwise block, a directory fail mid-read),
// with the cause in words a user recognises, the system's own error text where there is
// one ("Is a directory", "No such file or directory", "Permission denied").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::host {

struct FileContents {
  std::vector<uint8_t> bytes;
  std::string error;  // empty when the file was read; else why not, without the path

  bool ok() const { return error.empty(); }
  std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
};

// Reads the regular file at `path` in full. Never throws, never blocks on a FIFO.
FileContents ReadRegularFile(const std::string &path);

}  // namespace vesk::host
