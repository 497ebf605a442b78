// The DXE dispatcher over real volume bytes: a priori files first, then passes that start
// each driver once its expression holds, and a report of those that never start.
//
// Each test driver is a host image whose entry installs, on a new handle, the protocols
// its file's RAW section lists; its PE32 section is never read.
#include "host/dxe/dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "host/helpers/names.h"
#include "host/pi/firmware-volume.h"
#include "support/memory.h"
#include "uefi/pi-dependency.h"

namespace vesk::host {
namespace {

constexpr EFI_GUID kProtocolA = {0xA0000001, 0x0001, 0x4001, {0x80, 1, 2, 3, 4, 5, 6, 7}};
constexpr EFI_GUID kProtocolB = {0xB0000002, 0x0002, 0x4002, {0x80, 1, 2, 3, 4, 5, 6, 7}};
constexpr EFI_GUID kProtocolC = {0xC0000003, 0x0003, 0x4003, {0x80, 1, 2, 3, 4, 5, 6, 7}};
// No test driver installs this one, so an expression that needs it stays false through every pass.
constexpr EFI_GUID kNeverInstalled = {0xDEAD0004, 0x0004, 0x4004, {0x80, 1, 2, 3, 4, 5, 6, 7}};

// The number goes into the first field and the last byte, so each number gives a distinct name.
// Numbers without a driver, such as 9 and 42, name files that are not in the volume.
EFI_GUID FileGuid(uint8_t n) { return {0xF11E0000u + n, 0x0000, 0x4000, {0x90, 0, 0, 0, 0, 0, 0, n}}; }

std::vector<uint8_t> Op(uint8_t op) { return {op}; }
std::vector<uint8_t> Op(uint8_t op, const EFI_GUID &guid) {
  std::vector<uint8_t> bytes{op};
  const auto *g = reinterpret_cast<const uint8_t *>(&guid);
  bytes.insert(bytes.end(), g, g + sizeof guid);
  return bytes;
}
// The unnamed namespace keeps this and the other helpers local to this file, so equal names in
// dependency-test.cpp do not clash at link time.
std::vector<uint8_t> Program(std::initializer_list<std::vector<uint8_t>> pieces) {
  std::vector<uint8_t> bytes;
  for (const auto &piece : pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
  return bytes;
}
std::vector<uint8_t> Needs(const EFI_GUID &protocol) { return Program({Op(EFI_DEP_PUSH, protocol), Op(EFI_DEP_END)}); }
// A complete program with its END, unlike the constant of the same name in dependency-test.cpp,
// which is the bare opcode.
const std::vector<uint8_t> kTrue = Program({Op(EFI_DEP_TRUE), Op(EFI_DEP_END)});

// The body of an a priori file: GUIDs of 16 bytes back to back, with no count and no terminator.
// Its length alone tells how many there are.
std::vector<uint8_t> GuidList(std::initializer_list<EFI_GUID> guids) {
  std::vector<uint8_t> bytes(guids.size() * sizeof(EFI_GUID));
  std::memcpy(bytes.data(), guids.begin(), bytes.size());
  return bytes;
}

// Widens each character to two little-endian bytes and adds a two-byte terminator, so "x" becomes
// 78 00 00 00. This is right for ASCII text only.
std::vector<uint8_t> Ucs2(const std::string &text) {
  std::vector<uint8_t> out;
  for (char c : text) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
  out.insert(out.end(), {0, 0});
  return out;
}

struct TestDriver {
  uint8_t number;                  // file FileGuid(number), named "driver-<number>"
  std::vector<uint8_t> depex;      // empty: no DXE_DEPEX section
  std::vector<EFI_GUID> installs;  // what its entry installs
  int depexSections = 1;           // 2: the section twice
  bool lzma = false;               // every section inside one LZMA-compressed section
  std::vector<uint8_t> volume{};   // non-empty: a volume file "volume-<number>" holding it
};

// What each started image installs, by image handle.
std::map<EFI_HANDLE, std::vector<EFI_GUID>> gInstalls;

// One entry serves all test drivers; the image handle is what tells them apart. The handle starts
// out null, so the first install creates a new one and the following installs add to it. A failed
// install ends the entry, and its status is what the entry returns.
EFI_STATUS EFIAPI TestDriverEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *systemTable) {
  EFI_HANDLE handle = nullptr;
  // Indexing adds an empty list for an image without an entry, so a driver that installs nothing
  // simply succeeds.
  for (const EFI_GUID &guid : gInstalls[image]) {
    EFI_STATUS status =
        systemTable->BootServices->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, nullptr);
    if (status != EFI_SUCCESS) return status;
  }
  return EFI_SUCCESS;
}

class Dispatch : public ::testing::Test {
 protected:
  // Handles belong to the platform of one test. A later platform could hand out the same values,
  // and a leftover entry would then give a driver protocols it does not list.
  void TearDown() override { gInstalls.clear(); }

  // A volume's bytes.
  static std::vector<uint8_t> Bytes(const std::vector<TestDriver> &drivers, const std::vector<uint8_t> *apriori) {
    FirmwareVolumeBuilder builder;
    if (apriori != nullptr) builder.AddFile(EFI_APRIORI_GUID, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, *apriori}});
    for (const TestDriver &d : drivers) {
      std::vector<FvSection> sections;
      for (int i = 0; !d.depex.empty() && i < d.depexSections; ++i)
        sections.push_back({EFI_SECTION_DXE_DEPEX, d.depex});
      const bool volume = !d.volume.empty();
      if (volume) {
        sections.push_back({EFI_SECTION_FIRMWARE_VOLUME_IMAGE, d.volume});
      } else {
        sections.push_back({EFI_SECTION_PE32, {'M', 'Z'}});
        std::vector<uint8_t> installs(d.installs.size() * sizeof(EFI_GUID));
        if (!installs.empty()) std::memcpy(installs.data(), d.installs.data(), installs.size());
        sections.push_back({EFI_SECTION_RAW, installs});
      }
      sections.push_back(
          {EFI_SECTION_USER_INTERFACE, Ucs2((volume ? "volume-" : "driver-") + std::to_string(d.number))});
      if (d.lzma) {
        FvSection packed;
        EXPECT_EQ(LzmaSection(sections, &packed), EFI_SUCCESS);
        sections = {std::move(packed)};
      }
      builder.AddFile(FileGuid(d.number), volume ? EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE : EFI_FV_FILETYPE_DRIVER,
                      std::move(sections));
    }
    std::vector<uint8_t> bytes;
    EXPECT_EQ(builder.Build(&bytes), EFI_SUCCESS);
    return bytes;
  }

  // The volume's bytes, parsed back as the platform reads them.
  void Build(const std::vector<TestDriver> &drivers, const std::vector<uint8_t> *apriori = nullptr) {
    std::vector<uint8_t> bytes = Bytes(drivers, apriori);
    ASSERT_EQ(ParseFirmwareVolume(bytes.data(), bytes.size(), &volume_), EFI_SUCCESS);
  }

  DispatchReport Run(const DispatchOptions &options = {}) {
    DriverLoader load = [this](const FvFile &file, EFI_HANDLE volume, EFI_HANDLE *image) -> EFI_STATUS {
      ++loads_;
      loadedFrom_[GuidText(file.name)] = volume;
      EFI_STATUS status = platform_.RegisterHostImage(TestDriverEntry, image);
      if (status != EFI_SUCCESS) return status;
      for (const FvSection &section : file.sections) {
        if (section.type != EFI_SECTION_RAW) continue;
        for (size_t at = 0; at + sizeof(EFI_GUID) <= section.data.size(); at += sizeof(EFI_GUID)) {
          EFI_GUID guid;
          std::memcpy(&guid, section.data.data() + at, sizeof guid);
          gInstalls[*image].push_back(guid);
        }
      }
      return EFI_SUCCESS;
    };
    return DispatchVolume(platform_, volume_, load, options);
  }

  std::map<std::string, EFI_HANDLE> loadedFrom_;  // file GUID text -> the volume handle it was loaded from

  // Keeps the order of the report, which puts started drivers first in the order they started. A
  // driver whose load failed counts as dispatched too.
  static std::vector<std::string> Started(const DispatchReport &report) {
    std::vector<std::string> names;
    for (const auto &d : report.drivers)
      if (d.dispatched) names.push_back(d.name);
    return names;
  }

  // Returns a reference into the report, so the report has to be kept in a variable while the
  // result is used. ADD_FAILURE does not leave the function; the static record gives the caller
  // something valid to read after a miss.
  static const DriverDispatchResult &Find(const DispatchReport &report, const std::string &name) {
    for (const auto &d : report.drivers)
      if (d.name == name) return d;
    ADD_FAILURE() << name << " not reported";
    static DriverDispatchResult none;
    return none;
  }

  Platform platform_;
  FirmwareVolume volume_;
  // Adds up over all Runs of one test.
  int loads_ = 0;
};

// Volume order is the reverse of the dependency order: each pass starts what the one
// before made possible.
TEST_F(Dispatch, StartsDriversInDependencyOrderWhateverTheVolumeOrder) {
  // In the first pass only driver-3 is ready and installs A. That makes driver-2 ready in the
  // second, which installs B, and with both present driver-1 starts in the third.
  Build({
      {1,
       Program({Op(EFI_DEP_PUSH, kProtocolB), Op(EFI_DEP_PUSH, kProtocolA), Op(EFI_DEP_AND), Op(EFI_DEP_END)}),
       {kProtocolC}},
      {2, Needs(kProtocolA), {kProtocolB}},
      {3, kTrue, {kProtocolA}},
  });
  DispatchReport report = Run();
  EXPECT_EQ(Started(report), (std::vector<std::string>{"driver-3", "driver-2", "driver-1"}));
  for (const auto &d : report.drivers) {
    EXPECT_EQ(d.loadStatus, EFI_SUCCESS) << d.name;
    EXPECT_EQ(d.entryStatus, EFI_SUCCESS) << d.name;
    EXPECT_FALSE(d.apriori);
  }
  // The first entry is driver-3, the first to start, not driver-1, the first in the volume.
  EXPECT_EQ(report.drivers[0].installed, (std::vector<std::string>{GuidText(kProtocolA)}));
  EXPECT_TRUE(report.notes.empty());
}

// Drivers kept inside LZMA sections, as vendor volumes keep them: the dispatcher reads
// the expression, the name and the RAW list inside, as it does beside a plain file.
TEST_F(Dispatch, FindsExpressionsAndSectionsInsideCompressedSections) {
  Build({
      {1, Needs(kProtocolB), {kProtocolC}, 1, true},
      {2, kTrue, {kProtocolB}, 1, true},
      {3, Needs(kNeverInstalled), {}, 1, true},
      {4, Needs(kProtocolC), {}},
  });
  DispatchReport report = Run();
  EXPECT_EQ(Started(report), (std::vector<std::string>{"driver-2", "driver-1", "driver-4"}));
  EXPECT_EQ(Find(report, "driver-1").installed, (std::vector<std::string>{GuidText(kProtocolC)}));
  EXPECT_EQ(Find(report, "driver-3").notStarted, "waits for " + GuidText(kNeverInstalled));
}

// A pass evaluates every expression first and starts the ready ones after: a driver
// made ready by one started in the same pass waits for the next pass.
TEST_F(Dispatch, APassStartsWhatWasReadyWhenItBegan) {
  // A is absent while the first pass evaluates, so only 1 and 3 are ready and both start before 2
  // is looked at again. Evaluating each driver just before its turn would give 1, 2, 3 instead.
  Build({{1, kTrue, {kProtocolA}}, {2, Needs(kProtocolA), {}}, {3, kTrue, {}}});
  EXPECT_EQ(Started(Run()), (std::vector<std::string>{"driver-1", "driver-3", "driver-2"}));
}

TEST_F(Dispatch, ADriverWhoseDependencyNeverArrivesIsReportedWithWhatItWaitsFor) {
  Build({
      {1,
       Program({Op(EFI_DEP_PUSH, kProtocolA), Op(EFI_DEP_PUSH, kNeverInstalled), Op(EFI_DEP_AND),
                Op(EFI_DEP_PUSH, kProtocolC), Op(EFI_DEP_AND), Op(EFI_DEP_END)}),
       {kProtocolB}},
      {2, kTrue, {kProtocolA}},
      {3, Needs(kProtocolB), {}},  // waits on the one that never starts
      {4, Program({Op(EFI_DEP_PUSH, kProtocolA), Op(EFI_DEP_FALSE), Op(EFI_DEP_AND), Op(EFI_DEP_END)}), {}},
  });
  // driver-2 installs A, then no further expression becomes true and the dispatch ends. What a
  // driver waits for is judged at that point: driver-1 lists the absent protocols it pushes but no
  // longer A.
  DispatchReport report = Run();
  EXPECT_EQ(Started(report), (std::vector<std::string>{"driver-2"}));
  EXPECT_EQ(loads_, 1) << "drivers that never start are never loaded";
  // Every driver of the volume is reported. The started driver-2 takes index 0, which moves
  // driver-1 to index 1.
  ASSERT_EQ(report.drivers.size(), 4u);
  EXPECT_EQ(report.drivers[1].name, "driver-1") << "the others follow in volume order";

  const auto &one = Find(report, "driver-1");
  EXPECT_FALSE(one.dispatched);
  ASSERT_EQ(one.waitingFor.size(), 2u);
  EXPECT_TRUE(GuidEquals(one.waitingFor[0], kNeverInstalled));
  EXPECT_TRUE(GuidEquals(one.waitingFor[1], kProtocolC));
  EXPECT_EQ(one.notStarted, "waits for " + GuidText(kNeverInstalled) + ", " + GuidText(kProtocolC));
  EXPECT_EQ(Find(report, "driver-3").notStarted, "waits for " + GuidText(kProtocolB));
  // Nothing is missing, the expression is simply false.
  EXPECT_EQ(Find(report, "driver-4").notStarted, "its dependency expression is false");
  EXPECT_TRUE(Find(report, "driver-4").waitingFor.empty());
}

TEST_F(Dispatch, AMalformedExpressionIsRefusedAndItsDriverNeverStarts) {
  // Three ways to be refused: no END, a stack underflow, and two sections. The third repeats an
  // expression that is valid by itself, so it is the second section that counts against it.
  // driver-4 shows that a refusal concerns one driver only.
  Build({
      {1, Program({Op(EFI_DEP_TRUE)}), {}},
      {2, Program({Op(EFI_DEP_TRUE), Op(EFI_DEP_AND), Op(EFI_DEP_END)}), {}},
      {3, kTrue, {}, 2},
      {4, kTrue, {}},
  });
  DispatchReport report = Run();
  EXPECT_EQ(Started(report), (std::vector<std::string>{"driver-4"}));
  EXPECT_EQ(loads_, 1);
  EXPECT_EQ(Find(report, "driver-1").notStarted,
            "dependency expression refused: at byte 1: the expression ends without END");
  EXPECT_EQ(Find(report, "driver-2").notStarted,
            "dependency expression refused: at byte 1: stack underflow: AND needs 2 values, the stack holds 1");
  EXPECT_EQ(Find(report, "driver-3").notStarted,
            "dependency expression refused: the file holds more than one DXE_DEPEX section");
}

TEST_F(Dispatch, ADriverWithoutExpressionWaitsForEveryArchitecturalProtocol) {
  Build({{1, {}, {}}, {2, kTrue, {}}});
  DispatchReport report = Run();
  EXPECT_EQ(Started(report), (std::vector<std::string>{"driver-2"}));
  const auto &one = Find(report, "driver-1");
  // Run without options uses the full list of architectural protocols, and none of them is
  // installed yet.
  EXPECT_EQ(one.waitingFor.size(), ArchitecturalProtocols().size());
  EXPECT_EQ(one.notStarted,
            "no dependency expression; waits for the architectural protocols VariableArch, VariableWriteArch, "
            "ResetArch, RealTimeClockArch, MonotonicCounterArch");

  // With them installed (as the sample platform does) it starts.
  ASSERT_EQ(InstallArchitecturalProtocols(platform_), EFI_SUCCESS);
  // Only the volume is new. The platform is the same one, so the protocols installed just above
  // satisfy the driver.
  Build({{1, {}, {}}});
  EXPECT_EQ(Started(Run()), (std::vector<std::string>{"driver-1"}));
  UninstallArchitecturalProtocols(platform_);
  EXPECT_TRUE(platform_.HandlesWithProtocol(EFI_VARIABLE_ARCH_PROTOCOL_GUID).empty());

  // The last one arrives from a driver of the volume: the file waits for it.
  DispatchOptions options;
  // Replaces the whole list, so a driver without an expression now waits for A alone. driver-3
  // installs B, driver-2 then installs A, and driver-1 starts in the third pass.
  options.architecturalProtocols = {kProtocolA};
  Build({{1, {}, {}}, {2, Needs(kProtocolB), {kProtocolA}}, {3, kTrue, {kProtocolB}}});
  EXPECT_EQ(Started(Run(options)), (std::vector<std::string>{"driver-3", "driver-2", "driver-1"}));
}

TEST_F(Dispatch, TheAprioriFileStartsItsDriversFirstInItsOrderWhateverTheirExpressions) {
  // File 9 is not in the volume and leads to a note; the second mention of file 3 has no effect.
  auto list = GuidList({FileGuid(3), FileGuid(1), FileGuid(9), FileGuid(3)});
  Build(
      {
          {1, Needs(kNeverInstalled), {kProtocolA}},
          {2, Needs(kProtocolA), {}},
          {3, Program({Op(EFI_DEP_AND), Op(EFI_DEP_END)}), {}},  // not even read
          {4, kTrue, {}},
      },
      &list);
  DispatchReport report = Run();
  // The a priori part starts 3 and then 1, even though the expression of 3 is malformed and that
  // of 1 can never hold. Since driver-1 installs A, driver-2 is ready in the first ordinary pass
  // and starts together with driver-4, in volume order.
  EXPECT_EQ(Started(report), (std::vector<std::string>{"driver-3", "driver-1", "driver-2", "driver-4"}));
  EXPECT_TRUE(report.drivers[0].apriori);
  EXPECT_TRUE(report.drivers[1].apriori);
  EXPECT_FALSE(report.drivers[2].apriori);
  EXPECT_EQ(loads_, 4) << "a file named twice starts once";
  EXPECT_EQ(report.notes, (std::vector<std::string>{"a priori file names " + GuidText(FileGuid(9)) +
                                                    ", which is no driver file of the volume"}));
}

TEST_F(Dispatch, AMalformedAprioriFileIsIgnoredWithTheReason) {
  auto list = GuidList({FileGuid(1)});
  // Cuts the single GUID to 15 bytes.
  list.pop_back();
  Build({{1, Needs(kProtocolA), {}}, {2, kTrue, {kProtocolA}}}, &list);
  DispatchReport report = Run();
  // A list that was obeyed would start driver-1 first. It waits for A from driver-2 instead, so
  // the ordinary passes have taken over.
  EXPECT_EQ(Started(report), (std::vector<std::string>{"driver-2", "driver-1"}));
  EXPECT_EQ(report.notes,
            (std::vector<std::string>{"a priori file ignored: its list is 15 bytes, not a whole number of GUIDs"}));

  // Build writes an a priori file only as FREEFORM with a RAW section, so these two faults need
  // files made by hand and a direct call.
  FvFile notFreeform;
  notFreeform.type = EFI_FV_FILETYPE_RAW;
  std::vector<EFI_GUID> names;
  std::string reason;
  EXPECT_FALSE(ReadAprioriFile(notFreeform, &names, &reason));
  EXPECT_EQ(reason, "it is not a FREEFORM file");
  FvFile noRaw;
  noRaw.type = EFI_FV_FILETYPE_FREEFORM;
  noRaw.sections = {{EFI_SECTION_USER_INTERFACE, Ucs2("x")}};
  EXPECT_FALSE(ReadAprioriFile(noRaw, &names, &reason));
  EXPECT_EQ(reason, "it holds no RAW section");
}

TEST_F(Dispatch, BeforeAndAfterDriversStartBesideTheirFile) {
  // BEFORE and AFTER drivers have no condition of their own and go with the file they name.
  // driver-4 installs A, which makes driver-3 ready, and driver-2 then starts just ahead of it.
  // driver-6 is held back because driver-7 never becomes ready.
  Build({
      {1, Op(EFI_DEP_AFTER, FileGuid(3)), {}},
      {2, Program({Op(EFI_DEP_BEFORE, FileGuid(3)), Op(EFI_DEP_END)}), {}},
      {3, Needs(kProtocolA), {}},
      {4, kTrue, {kProtocolA}},
      {5, Program({Op(EFI_DEP_AFTER, FileGuid(1)), Op(EFI_DEP_END)}), {}},  // after an AFTER driver
      {6, Program({Op(EFI_DEP_BEFORE, FileGuid(7)), Op(EFI_DEP_END)}), {}},
      {7, Needs(kNeverInstalled), {}},
      {8, Program({Op(EFI_DEP_AFTER, FileGuid(42)), Op(EFI_DEP_END)}), {}},
  });
  // driver-1's expression lacks its END: refused, so driver-5 after it never starts.
  DispatchReport report = Run();
  EXPECT_EQ(Started(report), (std::vector<std::string>{"driver-4", "driver-2", "driver-3"}));
  EXPECT_EQ(Find(report, "driver-1").notStarted, "dependency expression refused: at byte 17: no END after AFTER");
  EXPECT_EQ(Find(report, "driver-5").notStarted, "to start after driver-1, which never started");
  EXPECT_EQ(Find(report, "driver-6").notStarted, "to start before driver-7, which never started");
  // A file of the volume is reported by its name, but for one that is not there only the GUID can
  // be shown.
  EXPECT_EQ(Find(report, "driver-8").notStarted,
            "to start after " + GuidText(FileGuid(42)) + ", which is not in the volume");
}

TEST_F(Dispatch, AfterAFileThatIsNoDriverSaysSo) {
  // The a priori file is in the volume but is no driver, so nothing can start after it.
  auto apriori = GuidList({FileGuid(2)});
  // The list names driver-2, so the a priori file itself is valid and read; it just cannot serve
  // as the target of AFTER.
  Build({{1, Program({Op(EFI_DEP_AFTER, EFI_APRIORI_GUID), Op(EFI_DEP_END)}), {}}, {2, kTrue, {}}}, &apriori);
  DispatchReport report = Run();
  const std::string why = Find(report, "driver-1").notStarted;
  // rfind with position 0 tests whether the text starts this way. The two checks leave open how
  // the a priori file is named between them.
  EXPECT_EQ(why.rfind("to start after ", 0), 0u) << why;
  EXPECT_NE(why.find(", which is no driver"), std::string::npos) << why;
}

TEST_F(Dispatch, ChainsOfBeforeAndAfterFollowTheirFile) {
  // Once driver-4 has installed A, driver-3 becomes ready and brings its whole chain along: 6 goes
  // before 2, 2 before 3, then 1 after 3 and 5 after 1. Drivers 7 and 8 lead only to each other,
  // so no expression ever sets them off.
  Build({
      {1, Program({Op(EFI_DEP_AFTER, FileGuid(3)), Op(EFI_DEP_END)}), {}},
      {2, Program({Op(EFI_DEP_BEFORE, FileGuid(3)), Op(EFI_DEP_END)}), {}},
      {3, Needs(kProtocolA), {}},
      {4, kTrue, {kProtocolA}},
      {5, Program({Op(EFI_DEP_AFTER, FileGuid(1)), Op(EFI_DEP_END)}), {}},
      {6, Program({Op(EFI_DEP_BEFORE, FileGuid(2)), Op(EFI_DEP_END)}), {}},
      // Two that name each other start with neither.
      {7, Program({Op(EFI_DEP_BEFORE, FileGuid(8)), Op(EFI_DEP_END)}), {}},
      {8, Program({Op(EFI_DEP_BEFORE, FileGuid(7)), Op(EFI_DEP_END)}), {}},
  });
  DispatchReport report = Run();
  EXPECT_EQ(Started(report),
            (std::vector<std::string>{"driver-4", "driver-6", "driver-2", "driver-3", "driver-1", "driver-5"}));
  EXPECT_EQ(Find(report, "driver-7").notStarted, "to start before driver-8, which never started");
}

// SOR in front of an ordinary expression: the driver needs both a request and a true value to
// start.
const std::vector<uint8_t> kSorNeedsA = Program({Op(EFI_DEP_SOR), Op(EFI_DEP_PUSH, kProtocolA), Op(EFI_DEP_END)});
const std::vector<uint8_t> kSorNeedsNever =
    Program({Op(EFI_DEP_SOR), Op(EFI_DEP_PUSH, kNeverInstalled), Op(EFI_DEP_END)});

TEST_F(Dispatch, AScheduleOnRequestDriverNobodyRequestsNeverStarts) {
  Build({{1, kSorNeedsA, {}}, {2, kTrue, {kProtocolA}}, {3, kSorNeedsNever, {}}});
  // driver-2 installs A, so the expression of driver-1 holds and only the request is missing.
  // driver-3 lacks both, and its reason names both.
  DispatchReport report = Run();
  EXPECT_EQ(Started(report), (std::vector<std::string>{"driver-2"}));
  EXPECT_EQ(Find(report, "driver-1").notStarted, "scheduled on request, and never requested");
  EXPECT_EQ(Find(report, "driver-3").notStarted,
            "scheduled on request, and never requested; waits for " + GuidText(kNeverInstalled));
}

TEST_F(Dispatch, ARequestedScheduleOnRequestDriverStillWaitsForItsExpression) {
  Build({{1, kSorNeedsA, {}}, {2, kTrue, {kProtocolA}}, {3, kSorNeedsNever, {}}});
  DispatchOptions options;
  // Requests name files by GUID. driver-1 starts in the second pass, once A is there; for driver-3
  // the request is met, so its reason names only the absent protocol.
  options.scheduled = {FileGuid(1), FileGuid(3)};
  DispatchReport report = Run(options);
  EXPECT_EQ(Started(report), (std::vector<std::string>{"driver-2", "driver-1"}));
  EXPECT_EQ(Find(report, "driver-3").notStarted, "waits for " + GuidText(kNeverInstalled));
}

TEST_F(Dispatch, ALoadThatFailsIsReportedAndTheDispatchGoesOn) {
  Build({{1, kTrue, {}}, {2, kTrue, {}}});
  DriverLoader load = [this](const FvFile &file, EFI_HANDLE, EFI_HANDLE *image) -> EFI_STATUS {
    if (GuidEquals(file.name, FileGuid(1))) return EFI_LOAD_ERROR;
    return platform_.RegisterHostImage(TestDriverEntry, image);
  };
  DispatchReport report = DispatchVolume(platform_, volume_, load);
  ASSERT_EQ(report.drivers.size(), 2u);
  EXPECT_TRUE(report.drivers[0].dispatched);
  EXPECT_EQ(report.drivers[0].loadStatus, EFI_LOAD_ERROR);
  EXPECT_EQ(report.drivers[0].entryStatus, EFI_NOT_STARTED);
  EXPECT_EQ(report.drivers[1].entryStatus, EFI_SUCCESS);
}

// A volume file is dispatched as a driver is, by its expression; opening it gives its
// volume a handle, whose a priori driver starts at once and whose other drivers join
// the passes, each loaded from that volume.
TEST_F(Dispatch, AVolumeFileOpensItsVolumeWhoseDriversJoinTheDispatch) {
  const std::vector<uint8_t> apriori = GuidList({FileGuid(4)});
  const std::vector<uint8_t> inner =
      Bytes({{3, Needs(kProtocolB), {}}, {4, Needs(kProtocolA), {kProtocolB}}}, &apriori);
  Build({{1, kTrue, {kProtocolA}}, {9, Needs(kProtocolA), {}, 1, true, inner}, {2, Needs(kProtocolB), {}}});
  int topTag = 0, nestedTag = 0;
  EFI_HANDLE top = &topTag, nested = &nestedTag;
  std::vector<std::string> opened;
  DispatchOptions options;
  options.volumeHandle = top;
  options.openVolume = [&](const FirmwareVolume &volume, const FvFile &file, EFI_HANDLE parent, EFI_HANDLE *handle) {
    opened.push_back(GuidText(file.name) + " in " + (parent == top ? "top" : "?") + ", " +
                     std::to_string(volume.files.size()) + " files");
    *handle = nested;
    return EFI_SUCCESS;
  };
  DispatchReport report = Run(options);
  EXPECT_TRUE(report.notes.empty()) << testing::PrintToString(report.notes);
  EXPECT_EQ(opened, (std::vector<std::string>{GuidText(FileGuid(9)) + " in top, 3 files"}));
  // Pass 1 starts driver-1; pass 2 opens the volume, whose a priori driver starts (its
  // expression unread); pass 3 finds B for the outer driver-2 and the inner driver-3.
  EXPECT_EQ(Started(report), (std::vector<std::string>{"driver-1", "volume-9", "driver-4", "driver-2", "driver-3"}));
  const DriverDispatchResult &volume = Find(report, "volume-9");
  EXPECT_TRUE(volume.volumeImage);
  EXPECT_EQ(volume.loadStatus, EFI_SUCCESS);
  EXPECT_EQ(volume.volumes, std::vector<EFI_HANDLE>{nested});
  EXPECT_EQ(volume.files, 3u);
  EXPECT_EQ(volume.volume, top);
  EXPECT_TRUE(Find(report, "driver-4").apriori);
  EXPECT_EQ(Find(report, "driver-3").volume, nested);
  EXPECT_EQ(loadedFrom_[GuidText(FileGuid(1))], top);
  EXPECT_EQ(loadedFrom_[GuidText(FileGuid(2))], top);
  EXPECT_EQ(loadedFrom_[GuidText(FileGuid(3))], nested);
  EXPECT_EQ(loadedFrom_[GuidText(FileGuid(4))], nested);
  EXPECT_EQ(loads_, 4) << "the volume file is opened, not loaded";
}

// A nested volume's a priori notes name the volume file it came from.
TEST_F(Dispatch, ANestedVolumesAprioriNotesNameTheFileItCameFrom) {
  const std::vector<uint8_t> apriori = GuidList({FileGuid(7)});
  const std::vector<uint8_t> inner = Bytes({{3, kTrue, {}}}, &apriori);
  Build({{9, {}, {}, 1, false, inner}});
  int nestedTag = 0;
  DispatchOptions options;
  options.openVolume = [&](const FirmwareVolume &, const FvFile &, EFI_HANDLE, EFI_HANDLE *handle) {
    *handle = &nestedTag;
    return EFI_SUCCESS;
  };
  DispatchReport report = Run(options);
  EXPECT_EQ(Started(report), (std::vector<std::string>{"volume-9", "driver-3"}));
  EXPECT_EQ(report.notes,
            (std::vector<std::string>{"a priori file of the volume in volume-9 names " + GuidText(FileGuid(7)) +
                                      ", which is no driver file of the volume"}));
}

// A volume file that never opens keeps its drivers out of the dispatch, with why.
TEST_F(Dispatch, AVolumeFileThatDoesNotOpenIsReportedAndItsDriversNeverStart) {
  const std::vector<uint8_t> inner = Bytes({{3, kTrue, {}}}, nullptr);
  Build({{8, Needs(kNeverInstalled), {}, 1, false, inner}, {9, kTrue, {}, 1, false, inner}, {1, kTrue, {}}});
  DispatchOptions options;
  options.openVolume = [](const FirmwareVolume &, const FvFile &, EFI_HANDLE, EFI_HANDLE *) {
    return EFI_ALREADY_STARTED;
  };
  DispatchReport report = Run(options);
  EXPECT_EQ(Started(report), (std::vector<std::string>{"volume-9", "driver-1"}));
  EXPECT_EQ(Find(report, "volume-9").loadStatus, EFI_ALREADY_STARTED);
  EXPECT_TRUE(Find(report, "volume-9").volumes.empty());
  EXPECT_EQ(Find(report, "volume-8").notStarted, "waits for " + GuidText(kNeverInstalled));
  EXPECT_EQ(loads_, 1) << "driver-3 of either volume never loads";

  // Without a way to open volumes, each volume file is refused as such.
  gInstalls.clear();
  loads_ = 0;
  Build({{9, kTrue, {}, 1, false, inner}});
  report = Run();
  ASSERT_EQ(report.drivers.size(), 1u);
  EXPECT_FALSE(report.drivers[0].dispatched);
  EXPECT_EQ(report.drivers[0].notStarted, "the platform opens no volume inside a volume");
}

}  // namespace
}  // namespace vesk::host
