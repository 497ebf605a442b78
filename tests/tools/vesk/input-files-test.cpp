// Files vesk reads and writes: what is not a regular file is refused with its cause, and
// an output set appears whole or not at all.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "vesk-cli-fixture.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

using InputFiles = VeskCli;

TEST_F(InputFiles, EveryCommandRefusesADirectoryOrFifoWhereAFileBelongs) {
  fs::create_directories(dir_ / "folder");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // A platform folder whose expected file is a directory: the volume, then pei.bin.
  fs::create_directories(dir_ / "efi" / "vesk-dxe.fv");
  fs::create_directories(dir_ / "pcd" / "pei.bin");
  std::ofstream(Path("pcd/pei-full.bin")) << "";
  const std::string folder = Quote(Path("folder"));
  struct Case {
    std::string arguments;
    std::string cause;
  } cases[] = {
      {"pcd dump " + folder, Path("folder") + ": Is a directory"},
      {"pcd dump " + Quote(Path("fifo")), Path("fifo") + ": not a regular file"},
      {"pcd build " + folder + " -o " + Quote(Path("out")), Path("folder") + ": Is a directory"},
      {"fv list " + folder, Path("folder") + ": Is a directory"},
      {"fv list " + Quote(Path("fifo")), Path("fifo") + ": not a regular file"},
      {"boot --script " + folder, Path("folder") + ": cannot read the script: Is a directory"},
      {"fv build -o " + Quote(Path("x.fv")) + " --drivers " + Quote(EfiDir()) + " --pcd-raw " + folder,
       Path("folder") + ": Is a directory"},
      {"boot --efi-dir " + Quote(Path("efi")), Path("efi/vesk-dxe.fv") + ": Is a directory"},
      {"boot --pcd-dir " + Quote(Path("pcd")), Path("pcd/pei.bin") + ": Is a directory"},
  };
  for (const Case &c : cases) {
    Outcome run = Vesk(c.arguments);
    EXPECT_EQ(run.status, 2) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.cause), std::string::npos) << c.arguments << "\n" << run.output;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  EXPECT_FALSE(fs::exists(dir_ / "x.fv"));
  // The platform counts a variable store that is no regular file as a malformed one.
  Outcome nvram = Vesk("boot --nvram " + folder);
  EXPECT_EQ(nvram.status, 1) << nvram.output;
  EXPECT_NE(nvram.output.find(Path("folder") + ": Is a directory"), std::string::npos) << nvram.output;
}

TEST_F(InputFiles, OutputSetIsWholeOrAbsentAndTheMessageNamesTheCause) {
  // tokens.txt, the last of the four, cannot be replaced: a directory holds its name.
  fs::create_directories(dir_ / "o" / "tokens.txt");
  Outcome run = Vesk("pcd build " + Quote(SampleDescription()) + " -o " + Quote(Path("o")));
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find(Path("o/tokens.txt") + ": Is a directory"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Success"), std::string::npos) << run.output;
  std::vector<std::string> left;
  for (auto &entry : fs::directory_iterator(dir_ / "o")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"tokens.txt"});

  // A complete earlier set stays as it was when the next one fails.
  fs::remove_all(dir_ / "o");
  ASSERT_EQ(Vesk("pcd build " + Quote(SampleDescription()) + " -o " + Quote(Path("o"))).status, 0);
  std::ifstream in(Path("o/dxe.bin"), std::ios::binary);
  std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(dir_ / "o" / "tokens.txt");
  fs::create_directories(dir_ / "o" / "tokens.txt");
  std::string changed = Write("changed.toml", "[[dxe.tokens]]\nname = \"Only\"\ntype = \"uint8\"\nvalue = 1\n");
  EXPECT_EQ(Vesk("pcd build " + Quote(changed) + " -o " + Quote(Path("o"))).status, 2);
  std::ifstream again(Path("o/dxe.bin"), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), before);
  // No temporary or set-aside file is left behind.
  std::vector<std::string> names;
  for (auto &entry : fs::directory_iterator(dir_ / "o")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dxe.bin", "pei-full.bin", "pei.bin", "tokens.txt"}));
}

}  // namespace
}  // namespace vesk::test
