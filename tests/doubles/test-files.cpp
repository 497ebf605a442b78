/*
 * Adapts the host file reader to report errors through gtest.
 */
#include "tests/doubles/test-files.h"

#include <gtest/gtest.h>

#include "host/files/file-reader.h"

namespace vesk::test {

std::vector<uint8_t> ReadTestFile(const std::string &path) {
  std::vector<uint8_t> bytes;
  std::string cause;
  // ADD_FAILURE is non-fatal, so the calling test runs on.
  if (!host::ReadFileBytes(path, &bytes, &cause)) ADD_FAILURE() << path << ": " << cause;
  return bytes;
}

}  // namespace vesk::test
