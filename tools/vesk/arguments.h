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

}  // namespace vesk::tool
