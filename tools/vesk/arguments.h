// Reading the options of a vesk command: each value option once, its value present.
#pragma once

#include <cstdio>
#include <set>
#include <string>

namespace vesk::tool {

class OptionValues {
 public:
  explicit OptionValues(std::string command) : command_(std::move(command)) {}

  // The value after the option argv[*i] into *value, *i moved onto it. False, told on
  // standard error as "vesk COMMAND: ...", when the value is missing or the option was
  // given before: two values of one option contradict each other, and neither is taken
  // over the other silently.
  bool Take(int argc, char **argv, int *i, std::string *value) {
    const std::string option = argv[*i];
    if (*i + 1 >= argc) {
      std::fprintf(stderr, "vesk %s: %s needs a value\n", command_.c_str(), option.c_str());
      return false;
    }
    if (!seen_.insert(option).second) {
      std::fprintf(stderr, "vesk %s: %s is given twice ('%s' and '%s'): give it once\n", command_.c_str(),
                   option.c_str(), value->c_str(), argv[*i + 1]);
      return false;
    }
    *value = argv[++*i];
    return true;
  }

 private:
  std::string command_;
  std::set<std::string> seen_;
};

// The DXE volume a booting command uses: the folder's vesk-dxe.fv (--efi-dir DIR, by
// default the build's efi/) or the volume --fv FILE, not both.
class VolumeOption {
 public:
  // True when argv[*i] is --efi-dir or --fv: its value is taken through `values` and *ok
  // says whether that went well.
  bool Take(OptionValues &values, int argc, char **argv, int *i, bool *ok) {
    const std::string option = argv[*i];
    if (option == "--efi-dir") {
      *ok = values.Take(argc, argv, i, &efiDir_);
      efiDirGiven_ = true;
      return true;
    }
    if (option == "--fv") {
      *ok = values.Take(argc, argv, i, &volume_);
      return true;
    }
    return false;
  }
  // After the options: false, told on standard error as "vesk COMMAND: ...", when both
  // were given.
  bool Check(const std::string &command) const {
    if (!efiDirGiven_ || volume_.empty()) return true;
    std::fprintf(stderr, "vesk %s: --fv names the volume and --efi-dir the folder of vesk-dxe.fv: give one\n",
                 command.c_str());
    return false;
  }
  const std::string &EfiDir() const { return efiDir_; }
  // The volume --fv gave; empty without one.
  const std::string &GivenVolume() const { return volume_; }
  std::string VolumePath() const { return !volume_.empty() ? volume_ : efiDir_ + "/vesk-dxe.fv"; }

 private:
  std::string efiDir_ = VESK_DEFAULT_EFI_DIR;
  bool efiDirGiven_ = false;
  std::string volume_;
};

}  // namespace vesk::tool
