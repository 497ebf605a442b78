// vesk check: our four drivers break no rule; each planted driver is named for the one
// rule it breaks; what could not be checked is said.
#include "tools/vesk/driver-check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vesk-cli-fixture.h"

namespace {

using vesk::tool::CheckFile;
using vesk::tool::CheckFinding;
using vesk::tool::CheckOptions;
using vesk::tool::CheckReport;

CheckOptions Options() {
  CheckOptions options;
  options.pcdDir = vesk::test::SamplePcdDir();
  options.objdump = vesk::tool::FindObjdump();
  return options;
}

std::string Planted(const std::string &name) { return std::string(VESK_PLANTED_DIR) + "/planted-" + name + ".efi"; }

std::string Findings(const CheckReport &report) {
  std::string text;
  for (const CheckFinding &f : report.broken) text += "\n  " + f.check + " (" + f.step + "): " + f.text;
  for (const std::string &n : report.notChecked) text += "\n  not checked: " + n;
  return text;
}

bool NotChecked(const CheckReport &report, const std::string &fragment) {
  for (const std::string &n : report.notChecked)
    if (n.find(fragment) != std::string::npos) return true;
  return false;
}

TEST(DriverCheck, OurDriversFromTheirVolumeBreakNoRule) {
  ASSERT_FALSE(Options().objdump.empty()) << "llvm-objdump is part of the project's set-up";
  auto reports = CheckFile(vesk::test::EfiDir() + "/vesk-dxe.fv", Options());
  ASSERT_TRUE(reports) << reports.Error().message;
  ASSERT_EQ(reports->size(), 4u);
  for (const CheckReport &r : *reports) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.broken.empty()) << Findings(r);
    EXPECT_EQ(r.entryStatus, "Success");
    EXPECT_TRUE(r.instructionsScanned);
    EXPECT_GT(r.instructionsListed, 1000u);
  }
  // What was checked, driver by driver: the VLAN driver bound both network interfaces,
  // published a form set on each, and unloaded; the others have no binding.
  const CheckReport &vlan = (*reports)[2];
  ASSERT_EQ(vlan.name, "vlan-config-driver");
  EXPECT_EQ(vlan.bindings, 1u);
  EXPECT_EQ(vlan.controllers.size(), 2u);
  EXPECT_EQ(vlan.formSets.size(), 2u);
  EXPECT_EQ(vlan.unloadStatus, "Success");
  const CheckReport &health = (*reports)[3];
  ASSERT_EQ(health.name, "health-manager-driver");
  EXPECT_EQ(health.formSets.size(), 2u);
  EXPECT_FALSE(health.hasUnload);
  EXPECT_TRUE(NotChecked(health, "no unload handler"));
  EXPECT_TRUE(NotChecked((*reports)[0], "no driver binding"));
}

// The three images that need nothing of their own file break no rule as plain files; the
// PCD database reads its database from its volume file, and is told so.
TEST(DriverCheck, OurImagesAsFiles) {
  for (const char *name : {"platform-setup-driver", "vlan-config-driver", "health-manager-driver"}) {
    auto reports = CheckFile(vesk::test::EfiDir() + "/" + name + ".efi", Options());
    ASSERT_TRUE(reports) << reports.Error().message;
    ASSERT_EQ(reports->size(), 1u);
    EXPECT_TRUE(reports->front().broken.empty()) << name << Findings(reports->front());
  }
  auto pcd = CheckFile(vesk::test::EfiDir() + "/pcd-database-driver.efi", Options());
  ASSERT_TRUE(pcd);
  ASSERT_EQ(pcd->front().broken.size(), 1u) << Findings(pcd->front());
  EXPECT_EQ(pcd->front().broken[0].check, "entry");
  EXPECT_EQ(pcd->front().broken[0].text, "the entry point returned Not Found");
  EXPECT_TRUE(NotChecked(pcd->front(), "check the volume that holds it"));
}

struct PlantedCase {
  const char *image;
  std::vector<std::string> checks;  // the broken rules, in report order
  const char *step;                 // of the first
  const char *fragment;             // in the first one's text
  const char *rule;                 // in the first one's rule
};

TEST(DriverCheck, EachPlantedDriverIsNamedForTheRuleItBreaks) {
  const PlantedCase cases[] = {
      {"clean", {}, "", "", ""},
      {"leak", {"pool"}, "unload", "1 pool block of 64 bytes still allocated by the image", "frees what it allocated"},
      {"tpl-breach",
       {"platform"},
       "entry point",
       "pool allocated at TPL_HIGH_LEVEL, above TPL_NOTIFY",
       "TPL_NOTIFY or below"},
      {"protocol-left",
       {"platform"},
       "unload",
       "image planted-protocol-left went with its 6D3C2A51-8E47-4B09-9A1F-3C527E0B44D8 still installed on handle #",
       "uninstalls its protocols"},
      {"wx-section", {"sections", "load"}, "", "section .text is rwx", "writable and executable"},
      {"sse", {"instructions"}, "", "1 SSE instruction in code, the first: ", "general-purpose registers only"},
      {"import", {"imports"}, "", "imports 1 function from planted.dll (PlantedImported)", "no dynamic linker"},
      {"code-write", {"machine"}, "entry point", "write to the code of a loaded image (.text + 0x", "own code"},
  };
  for (const PlantedCase &c : cases) {
    SCOPED_TRACE(c.image);
    auto reports = CheckFile(Planted(c.image), Options());
    ASSERT_TRUE(reports) << reports.Error().message;
    const CheckReport &r = reports->front();
    std::vector<std::string> checks;
    for (const CheckFinding &f : r.broken) checks.push_back(f.check);
    EXPECT_EQ(checks, c.checks) << Findings(r);
    if (r.broken.empty()) continue;
    EXPECT_EQ(r.broken[0].step, c.step);
    EXPECT_NE(r.broken[0].text.find(c.fragment), std::string::npos) << r.broken[0].text;
    EXPECT_NE(r.broken[0].rule.find(c.rule), std::string::npos) << r.broken[0].rule;
  }
}

TEST(DriverCheck, ChecksThatCouldNotBeMadeAreSaid) {
  // A binding for a device the sample platform does not have binds to nothing.
  auto unbound = CheckFile(Planted("unbound"), Options());
  ASSERT_TRUE(unbound);
  EXPECT_TRUE(unbound->front().broken.empty()) << Findings(unbound->front());
  EXPECT_EQ(unbound->front().bindings, 1u);
  EXPECT_TRUE(NotChecked(unbound->front(), "its driver binding took no controller of the sample platform"));
  // Without a disassembler the instructions are not passed but named as unchecked.
  CheckOptions noObjdump = Options();
  noObjdump.objdump.clear();
  auto sse = CheckFile(Planted("sse"), noObjdump);
  ASSERT_TRUE(sse);
  EXPECT_TRUE(sse->front().broken.empty()) << Findings(sse->front());
  EXPECT_TRUE(NotChecked(sse->front(), "llvm-objdump is not installed"));
  // An image that does not load is checked no further, and says so.
  auto wx = CheckFile(Planted("wx-section"), Options());
  ASSERT_TRUE(wx);
  EXPECT_TRUE(NotChecked(wx->front(), "the image did not load"));
}

// The image's code runs natively: it must not reach the host. The planted escape tries to
// create a file, to start a program and to signal the process that started it, and
// fails its entry point if any works.
TEST(DriverCheck, TheImageCannotReachTheHost) {
  const std::string escaped = std::string(VESK_PLANTED_DIR) + "/escaped";
  std::remove(escaped.c_str());
  auto reports = CheckFile(Planted("escape"), Options());
  ASSERT_TRUE(reports);
  EXPECT_EQ(reports->front().entryStatus, "Success") << Findings(reports->front());
  EXPECT_TRUE(reports->front().broken.empty()) << Findings(reports->front());
  FILE *f = fopen(escaped.c_str(), "r");
  EXPECT_EQ(f, nullptr) << escaped << " was created";
  if (f != nullptr) fclose(f);
}

TEST(DriverCheck, FilesThatAreNoImage) {
  std::string dir = ::testing::TempDir();
  std::string text = dir + "/vesk-check-not-an-image.txt";
  FILE *f = fopen(text.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("MZ but nothing after it", f);
  fclose(f);
  auto reports = CheckFile(text, Options());
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->front().broken.size(), 1u);
  EXPECT_EQ(reports->front().broken[0].check, "format");
  EXPECT_FALSE(reports->front().ran);
  EXPECT_FALSE(CheckFile(dir + "/vesk-check-missing.efi", Options()));
  std::remove(text.c_str());
}

class CheckCommand : public vesk::test::VeskCli {};

TEST_F(CheckCommand, ExitStatusAndJson) {
  // A file that has a volume's signature and nothing else of one: invalid input.
  std::vector<uint8_t> notVolume(64, 0);
  std::memcpy(notVolume.data() + 40, "_FVH", 4);
  FILE *f = fopen(Path("not-a-volume.fv").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(notVolume.data(), 1, notVolume.size(), f);
  fclose(f);
  struct Case {
    std::string arguments;
    int status;
  } cases[] = {
      {vesk::test::Quote(Planted("clean")), 0},
      {vesk::test::Quote(Planted("clean")) + " " + vesk::test::Quote(Planted("leak")), 1},
      {vesk::test::Quote(Planted("unbound")), 0},  // unchecked is said, not failed
      {vesk::test::Quote(Path("missing.efi")), 2},
      {vesk::test::Quote(Path("not-a-volume.fv")), 1},
      {"", 2},
      {"--jsno " + vesk::test::Quote(Planted("clean")), 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(vesk::test::Vesk("check " + c.arguments).status, c.status);
  }
  auto run = vesk::test::VeskStdout("check --json " + vesk::test::Quote(Planted("clean")) + " " +
                                    vesk::test::Quote(Planted("leak")));
  ASSERT_EQ(run.status, 1);
  nlohmann::json report = nlohmann::json::parse(run.output);
  EXPECT_FALSE(report["ok"]);
  ASSERT_EQ(report["images"].size(), 2u);
  EXPECT_EQ(report["images"][0]["name"], "planted-clean");
  EXPECT_TRUE(report["images"][0]["ok"]);
  EXPECT_EQ(report["images"][1]["broken"][0]["check"], "pool");
  EXPECT_EQ(report["images"][1]["broken"][0]["step"], "unload");
  EXPECT_EQ(report["images"][1]["platform"]["unload"], "Success");
  auto text = vesk::test::VeskStdout("check " + vesk::test::Quote(Planted("tpl-breach")));
  EXPECT_NE(text.output.find("  BROKEN platform (entry point): pool allocated at TPL_HIGH_LEVEL, above TPL_NOTIFY\n"
                             "         rule: pool is allocated and freed at TPL_NOTIFY or below\n"),
            std::string::npos)
      << text.output;
}

// Drivers that lie only in a volume nested in the volume given, as it lies or inside
// LZMA: each is checked, loaded from the nested volume's handle as dispatch loads it,
// and the report reads as that of the flat volume, the file given aside.
TEST_F(CheckCommand, ChecksTheDriversOfNestedVolumesAsThoseOfTheFlatVolume) {
  const std::string flatPath = vesk::test::EfiDir() + "/vesk-dxe.fv";
  auto flat = vesk::test::VeskStdout("check " + vesk::test::Quote(flatPath));
  ASSERT_EQ(flat.status, 0) << flat.output;
  ASSERT_NE(flat.output.find("pcd-database-driver (" + flatPath + ")\n"), std::string::npos) << flat.output;
  for (bool lzma : {false, true}) {
    SCOPED_TRACE(lzma ? "inside LZMA" : "as it lies");
    const std::string path = Path(lzma ? "outer-lzma.fv" : "outer.fv");
    auto build = vesk::test::BuildNestedSampleVolume(path, lzma);
    ASSERT_EQ(build.status, 0) << build.output;
    auto nested = vesk::test::VeskStdout("check " + vesk::test::Quote(path));
    EXPECT_EQ(nested.status, 0) << nested.output;
    std::string asFlat = nested.output;
    for (size_t at; (at = asFlat.find("(" + path + ")")) != std::string::npos;)
      asFlat.replace(at, path.size() + 2, "(" + flatPath + ")");
    EXPECT_EQ(asFlat, flat.output);
  }
}

}  // namespace
