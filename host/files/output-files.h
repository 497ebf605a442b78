// Writing a set of output files so that they appear together or not at all.
//
// Each file is written in full under a temporary name beside its target, then the targets
// are replaced one by one; a target that cannot be replaced (a directory in its place, a
// folder that refuses writes) puts back every file already replaced and removes the rest,
// so the folder holds either the whole new set or what it held before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::host {

struct OutputFile {
  std::string path;
  std::vector<uint8_t> bytes;
};

// Creates the folders the paths need. Returns "" on success, else "PATH: cause" with the
// system's error text for the first file that failed ("PATH: named twice in the set" for
// a set that names one file twice, which writes nothing).
std::string WriteOutputSet(const std::vector<OutputFile> &files);

}  // namespace vesk::host
