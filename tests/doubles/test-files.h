// Reading the files a test compares against (seed corpora, built images), through the
// platform's one file reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::test {

// The file's bytes; a file that cannot be read fails the test (naming the path and the
// cause) and gives no bytes.
std::vector<uint8_t> ReadTestFile(const std::string &path);

}  // namespace vesk::test
