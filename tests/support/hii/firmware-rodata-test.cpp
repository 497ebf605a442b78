// The builder-written packages, compiled for the firmware target, are plain read-only
// data: each sits in a .rdata section of its exact size and the object carries no
// dynamic initialiser (no .CRT$XC* section, no initialiser symbol).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string RunCommand(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

struct Section {
  std::string name;
  unsigned long size;
};

TEST(FirmwarePackages, AreReadOnlyDataWithoutInitialisers) {
  const std::string objdump = VESK_LLVM_OBJDUMP;
  const std::string object = VESK_FIRMWARE_PROBE_OBJECT;
  ASSERT_FALSE(objdump.empty()) << "llvm-objdump not found at configure time";

  // "Idx Name Size VMA Type": indices count from 0, the symbol table's from 1.
  std::map<int, Section> sections;
  std::istringstream headers(RunCommand("'" + objdump + "' -h '" + object + "'"));
  const std::regex sectionLine(R"(^\s*(\d+)\s+(\S+)\s+([0-9a-fA-F]+)\s)");
  for (std::string line; std::getline(headers, line);) {
    std::smatch m;
    if (std::regex_search(line, m, sectionLine)) {
      sections[std::stoi(m[1]) + 1] = {m[2], std::stoul(m[3], nullptr, 16)};
    }
  }
  ASSERT_FALSE(sections.empty());
  for (const auto &[index, section] : sections) {
    EXPECT_EQ(section.name.rfind(".CRT$XC", 0), std::string::npos) << "dynamic initialiser section " << section.name;
  }

  const std::string symbols = RunCommand("'" + objdump + "' -t '" + object + "'");
  EXPECT_EQ(symbols.find("??__E"), std::string::npos) << "dynamic initialiser symbol";
  const std::pair<const char *, unsigned long> packages[] = {{"SettingsFormsBlock", 178}, {"SettingsStringsBlock", 999},
                                                             {"FullListFormsBlock", 134}, {"ConfigListFormsBlock", 134},
                                                             {"HealthStringsBlock", 824}, {"VlanFormsPackage", 265}};
  for (const auto &[name, size] : packages) {
    std::smatch m;
    const std::regex symbolLine(std::string(R"(\(sec\s+(\d+)\).*\?)") + name + "@");
    ASSERT_TRUE(std::regex_search(symbols, m, symbolLine)) << name;
    const Section &section = sections[std::stoi(m[1])];
    EXPECT_EQ(section.name, ".rdata") << name;
    EXPECT_EQ(section.size, size) << name;
  }
}

}  // namespace
