// Reading a whole file, for the platform and the vesk program.
//
// Only a regular file is read: a directory, a device, a FIFO or a socket is refused
// before any read, since reading one may fail midway, block, or never end.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vesk::host {

inline constexpr uint64_t kNoFileSizeLimit = std::numeric_limits<uint64_t>::max();

// Reads the regular file at path into *bytes. On failure returns false, leaves *bytes
// empty and, when error is given, sets *error to the cause alone (callers add the path):
// the system's error text ("No such file or directory", "Permission denied", "Is a
// directory"...), "not a regular file", or "larger than N bytes" when the file holds more
// than maxSize bytes.
bool ReadFileBytes(const std::string &path, std::vector<uint8_t> *bytes, std::string *error = nullptr,
                   uint64_t maxSize = kNoFileSizeLimit);

// The same, for a text file read as its bytes.
bool ReadFileText(const std::string &path, std::string *text, std::string *error = nullptr,
                  uint64_t maxSize = kNoFileSizeLimit);

}  // namespace vesk::host
