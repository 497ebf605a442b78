// Variable services: the UEFI rules through the runtime services table, and the
// persistence of the non-volatile store.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "tests/doubles/test-files.h"
#include "uefi/runtime-services.h"

namespace {

using vesk::host::Platform;

// The two vendor GUIDs differ in their second field alone, so a test that stores one name under
// both shows that the GUID is part of a variable's identity.
constexpr EFI_GUID kVendor = {0xDEADBEEF, 0x0001, 0x4000, {0x90, 1, 2, 3, 4, 5, 6, 7}};
constexpr EFI_GUID kOtherVendor = {0xDEADBEEF, 0x0002, 0x4000, {0x90, 1, 2, 3, 4, 5, 6, 7}};
constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;

// PlatformLangCodes, LangCodes, PlatformLang and Lang: every platform starts with them.
constexpr size_t kLanguageVariables = 4;

// Each test gets its own fixture object, and with it a fresh Platform, so nothing stored by one
// test is seen by the next.
class Variables : public ::testing::Test {
 protected:
  // The store's mechanics are shown on a store that starts empty.
  Variables() {
    // The exact figures below depend on this removal: with the language variables left in, the
    // name walk would meet seven names instead of three, and a fresh store would not report
    // remaining equal to max.
    for (const char16_t *name : {u"PlatformLangCodes", u"LangCodes", u"PlatformLang", u"Lang"}) {
      platform.RemoveVariable(name, EFI_GLOBAL_VARIABLE_GUID);
    }
  }

  // An empty value goes out as size 0 with a null pointer, which deletes the variable, or does
  // nothing when the append bit is set. The size is that of the string's characters, without a
  // terminator.
  EFI_STATUS Set(const char16_t *name, UINT32 attributes, const std::string &value, const EFI_GUID &guid = kVendor) {
    return rt->SetVariable(name, &guid, attributes, value.size(), value.empty() ? nullptr : value.data());
  }
  std::string Get(const char16_t *name, const EFI_GUID &guid = kVendor, UINT32 *attributes = nullptr) {
    char buffer[256];
    UINTN size = sizeof buffer;
    if (rt->GetVariable(name, &guid, attributes, &size, buffer) != EFI_SUCCESS) return "<none>";
    return std::string(buffer, size);
  }
  // The directory carries the test's name, so two tests in a run don't share files. Calling this
  // again in one test gives the same directory and lists it twice in cleanup; that does no harm,
  // since remove_all accepts a path that is already gone.
  std::string TempPath(const std::string &leaf) {
    auto dir = std::filesystem::temp_directory_path() /
               ("vesk-hostcore-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    cleanup.push_back(dir);
    return (dir / leaf).string();
  }
  void TearDown() override {
    for (const auto &dir : cleanup) std::filesystem::remove_all(dir);
  }

  Platform platform;
  // Initialised from platform, so it must stay declared after it: members are constructed in
  // declaration order. The table is reached through this pointer and is not freed here.
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
  std::vector<std::filesystem::path> cleanup;
};

TEST_F(Variables, GetReportsTheSizeItNeeds) {
  ASSERT_EQ(Set(u"Answer", NV | BS, "forty2"), EFI_SUCCESS);
  UINT32 attributes = 0;
  // Size 0 with a null buffer is the usual probe: the call fails, but still reports the needed
  // size and the attributes.
  UINTN size = 0;
  EXPECT_EQ(rt->GetVariable(u"Answer", &kVendor, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(attributes, NV | BS);
  size = 3;
  char small[3];
  EXPECT_EQ(rt->GetVariable(u"Answer", &kVendor, nullptr, &size, small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6u);
  // size is 6 from the call before, which is enough for the data, so the null buffer is now a
  // parameter error and no longer a request for the size.
  EXPECT_EQ(rt->GetVariable(u"Answer", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(u"Answer", kVendor, &attributes), "forty2");
  EXPECT_EQ(rt->GetVariable(u"Answer", &kOtherVendor, nullptr, &size, small), EFI_NOT_FOUND);
  EXPECT_EQ(rt->GetVariable(nullptr, &kVendor, nullptr, &size, small), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetVariable(u"Answer", nullptr, nullptr, &size, small), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetVariable(u"Answer", &kVendor, nullptr, nullptr, small), EFI_INVALID_PARAMETER);
}

TEST_F(Variables, SetRules) {
  ASSERT_EQ(Set(u"Existing", NV | BS, "old"), EFI_SUCCESS);
  // The rows run in order on one store and each starts from what the row before left. "Existing"
  // goes from old to older, fresh, deleted, again and deleted, so moving or inserting a row can
  // change the expected values after it.
  struct Case {
    const char *what;
    const char16_t *name;
    UINT32 attributes;
    std::string value;
    EFI_STATUS expected;
    std::string existingAfter;  // value of "Existing" afterwards
  } cases[] = {
      {"runtime without boot-service access", u"New", NV | RT, "x", EFI_INVALID_PARAMETER, "old"},
      {"empty name", u"", NV | BS, "x", EFI_INVALID_PARAMETER, "old"},
      {"changed attributes", u"Existing", BS, "new", EFI_INVALID_PARAMETER, "old"},
      {"deprecated authenticated write", u"New", NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "x",
       EFI_UNSUPPORTED, "old"},
      {"both authentication kinds", u"New",
       NV | BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS, "x",
       EFI_INVALID_PARAMETER, "old"},
      // No key store: a variable that asks to be authenticated cannot be kept.
      {"time-based authenticated write", u"New", NV | BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "x",
       EFI_UNSUPPORTED, "old"},
      {"unknown attribute bit", u"New", NV | BS | 0x100, "x", EFI_INVALID_PARAMETER, "old"},
      {"hardware error record with a plain name", u"New", NV | BS | RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, "x",
       EFI_INVALID_PARAMETER, "old"},
      {"delete a missing variable", u"Missing", NV | BS, "", EFI_NOT_FOUND, "old"},
      {"append", u"Existing", NV | BS | EFI_VARIABLE_APPEND_WRITE, "er", EFI_SUCCESS, "older"},
      {"append nothing", u"Existing", NV | BS | EFI_VARIABLE_APPEND_WRITE, "", EFI_SUCCESS, "older"},
      {"replace", u"Existing", NV | BS, "fresh", EFI_SUCCESS, "fresh"},
      {"size 0 deletes", u"Existing", NV | BS, "", EFI_SUCCESS, "<none>"},
      {"recreate", u"Existing", NV | BS, "again", EFI_SUCCESS, "again"},
      {"no access attributes delete, even with data", u"Existing", 0, "ignored", EFI_SUCCESS, "<none>"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Set(c.name, c.attributes, c.value), c.expected) << c.what;
    // Checked after refused writes too, so a row that returns the right error but still alters the
    // variable fails here.
    EXPECT_EQ(Get(u"Existing"), c.existingAfter) << c.what;
  }
  // Every row that names "New" expects a refusal, so none of them may have left a variable behind.
  EXPECT_EQ(Get(u"New"), "<none>");
  // These go straight to the table because Set cannot express them: it passes a null pointer only
  // together with size 0, and always passes a GUID.
  EXPECT_EQ(rt->SetVariable(u"New", &kVendor, NV | BS, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVariable(u"New", nullptr, NV | BS, 1, "x"), EFI_INVALID_PARAMETER);
  // Too big for one variable.
  std::string huge(70000, 'h');
  EXPECT_EQ(Set(u"Huge", BS, huge), EFI_INVALID_PARAMETER);
}

TEST_F(Variables, ReadOnlyVariablesRefuseWritesAndDeletes) {
  ASSERT_EQ(Set(u"Locked", NV | BS, "keep"), EFI_SUCCESS);
  platform.MarkVariableReadOnly(u"Locked", kVendor);
  // "NotYet" has not been stored. The mark belongs to the name and vendor, not to an existing
  // value, so it must block creation as well.
  platform.MarkVariableReadOnly(u"NotYet", kVendor);
  EXPECT_EQ(Set(u"Locked", NV | BS, "changed"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"Locked", NV | BS, ""), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"NotYet", NV | BS, "x"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Get(u"Locked"), "keep");
  // The same name under another vendor is a different variable.
  EXPECT_EQ(Set(u"Locked", NV | BS, "free", kOtherVendor), EFI_SUCCESS);
}

TEST_F(Variables, GetNextVariableNameWalksEveryVariableOnce) {
  ASSERT_EQ(Set(u"A", BS, "1"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"LongerName", NV | BS, "2"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"A", BS, "3", kOtherVendor), EFI_SUCCESS);
  std::vector<std::u16string> seen;
  // An empty name starts the walk. After that, the name and GUID written by one call are the input
  // that tells the next call where to continue, so both live outside the loop.
  char16_t name[64] = {0};
  EFI_GUID guid{};
  for (;;) {
    // The call overwrites size with the length of the name it returned, so the full capacity has
    // to be set again on each pass. Otherwise a short name such as "A" would leave only 4 bytes
    // for "LongerName".
    UINTN size = sizeof name;
    EFI_STATUS status = rt->GetNextVariableName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    // The size is in bytes and includes the terminator: 4 for "A", 22 for "LongerName".
    EXPECT_EQ(size, (std::char_traits<char16_t>::length(name) + 1) * 2);
    seen.push_back(name);
    // Stops the test if the walk goes round in circles and never reports EFI_NOT_FOUND.
    ASSERT_LT(seen.size(), 10u);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(Variables, GetNextVariableNameParameterRules) {
  ASSERT_EQ(Set(u"LongerName", NV | BS, "2"), EFI_SUCCESS);
  EFI_GUID guid{};
  char16_t name[32] = {0};
  // Four bytes hold one character and a terminator, while "LongerName" needs (10 + 1) * 2 = 22.
  UINTN size = 4;
  EXPECT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 22u);
  // A name that is not a variable.
  std::u16string unknown = u"Nope";
  // Copies four characters and no terminator; the zeros the array was initialised with end the
  // name.
  std::copy(unknown.begin(), unknown.end(), name);
  size = sizeof name;
  EXPECT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  // No terminator within the declared size.
  size = 4;
  // Four bytes now cover just "No", so the terminator further on in the array lies outside the
  // declared size and must not be relied on.
  EXPECT_EQ(rt->GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
}

TEST_F(Variables, QueryVariableInfoTracksUse) {
  UINT64 max = 0, remaining = 0, largest = 0;
  EXPECT_EQ(rt->QueryVariableInfo(0, &max, &remaining, &largest), EFI_INVALID_PARAMETER);
  // Runtime access without boot-service access is refused here just as SetVariable refuses it.
  EXPECT_EQ(rt->QueryVariableInfo(NV | RT, &max, &remaining, &largest), EFI_INVALID_PARAMETER);
  ASSERT_EQ(rt->QueryVariableInfo(NV | BS, &max, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(remaining, max);
  ASSERT_EQ(Set(u"Abc", NV | BS, "12345"), EFI_SUCCESS);
  UINT64 after = 0;
  ASSERT_EQ(rt->QueryVariableInfo(NV | BS, &max, &after, &largest), EFI_SUCCESS);
  // "Abc" takes (3 + 1) * 2 = 8 bytes and "12345" takes 5, so 13 bytes leave the budget; no
  // per-variable overhead is charged.
  EXPECT_EQ(remaining - after, 8u + 5u);  // name with terminator, then data
  // Volatile storage is a separate budget.
  ASSERT_EQ(rt->QueryVariableInfo(BS, &max, &after, &largest), EFI_SUCCESS);
  EXPECT_EQ(after, max);
}

TEST_F(Variables, NonVolatileVariablesSurviveSaveAndLoad) {
  // The explicit length is needed because the data begins with a zero byte, at which a string made
  // from the bare literal would end.
  ASSERT_EQ(Set(u"Kept", NV | BS | RT, std::string("\x00\x01\x02", 3)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Kept", NV | BS, "other vendor", kOtherVendor), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Volatile", BS, "gone"), EFI_SUCCESS);
  std::string path = TempPath("store.bin");
  ASSERT_EQ(platform.SaveVariables(path), EFI_SUCCESS);

  // A second platform plays the next boot. Loading replaces its non-volatile variables with those
  // of the file, and leaves its volatile ones alone.
  Platform next;
  next.PutVariable(u"Stale", kVendor, NV | BS, {1});  // replaced by the file
  next.PutVariable(u"Fresh", kVendor, BS, {2});       // volatile: untouched
  ASSERT_EQ(next.LoadVariables(path), EFI_SUCCESS);
  std::vector<uint8_t> data;
  UINT32 attributes = 0;
  ASSERT_TRUE(next.FetchVariable(u"Kept", kVendor, &data, &attributes));
  EXPECT_EQ(data, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(attributes, NV | BS | RT);
  ASSERT_TRUE(next.FetchVariable(u"Kept", kOtherVendor, &data));
  EXPECT_EQ(std::string(data.begin(), data.end()), "other vendor");
  EXPECT_FALSE(next.FetchVariable(u"Volatile", kVendor, &data));
  EXPECT_FALSE(next.FetchVariable(u"Stale", kVendor, &data));
  EXPECT_TRUE(next.FetchVariable(u"Fresh", kVendor, &data));
}

TEST_F(Variables, DamagedStoreFilesAreRefusedAndChangeNothing) {
  ASSERT_EQ(Set(u"One", NV | BS, "first"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Two", NV | BS, "second"), EFI_SUCCESS);
  std::string path = TempPath("store.bin");
  ASSERT_EQ(platform.SaveVariables(path), EFI_SUCCESS);
  std::vector<uint8_t> good = vesk::test::ReadTestFile(path);
  ASSERT_GT(good.size(), 20u);

  // Truncation matters because the files vary in length: a shorter one must not keep the tail of
  // the last. The stream closes when the lambda returns, so the bytes are on file before the load.
  auto write = [&](const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  // Recomputes the checksum over all but the last four bytes and stores it there, low byte first.
  // This lets a damaged file get past the checksum and reach the checks behind it. The argument is
  // a copy, so the caller's bytes stay damaged.
  auto crcFixed = [](std::vector<uint8_t> bytes) {
    uint32_t crc = vesk::host::Crc32(bytes.data(), bytes.size() - 4);
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = (crc >> (8 * i)) & 0xFF;
    return bytes;
  };

  Platform target;
  target.PutVariable(u"Resident", kVendor, BS, {9});  // volatile: no load touches it
  target.PutVariable(u"Stored", kVendor, NV | BS, {8});
  // The count covers Resident, Stored and the four language variables, so a variable added or lost
  // by a refused load shows up, as does a changed value of Stored.
  auto unchanged = [&target] {
    std::vector<uint8_t> data;
    return target.VariableCount() == 2 + kLanguageVariables && target.FetchVariable(u"Stored", kVendor, &data) &&
           data == std::vector<uint8_t>{8};
  };
  // Saved before any damaged file is loaded, so that the loop below can return to a known state
  // after a load that succeeds.
  std::string startState = TempPath("start.bin");
  ASSERT_EQ(target.SaveVariables(startState), EFI_SUCCESS);
  std::string error;
  // Every truncation, and every single-byte change, whether or not the checksum is
  // repaired to match: refused or (rarely, when the change is harmless) accepted, but
  // never a crash, and a refusal leaves the store as it was.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    write(std::vector<uint8_t>(good.begin(), good.begin() + cut));
    EXPECT_EQ(target.LoadVariables(path, &error), EFI_VOLUME_CORRUPTED) << "cut at " << cut;
    EXPECT_TRUE(unchanged()) << "cut at " << cut;
  }
  EXPECT_FALSE(error.empty());
  for (size_t at = 0; at < good.size(); ++at) {
    std::vector<uint8_t> bad = good;
    // XOR with a nonzero value changes the byte whatever it held, for instance 0x00 to 0x5A.
    // Without a repaired checksum, each such file must be refused.
    bad[at] ^= 0x5A;
    write(bad);
    EXPECT_EQ(target.LoadVariables(path), EFI_VOLUME_CORRUPTED) << "flip at " << at;
    EXPECT_TRUE(unchanged()) << "flip at " << at;
    // When the changed byte lies in the checksum itself, the repair restores the good file, so the
    // load succeeds and the branch below resets the store.
    write(crcFixed(bad));
    EFI_STATUS status = target.LoadVariables(path);
    if (status == EFI_SUCCESS) {
      // A harmless change (a byte of a GUID or of the data): back to the start state.
      ASSERT_EQ(target.LoadVariables(startState), EFI_SUCCESS);
      ASSERT_TRUE(unchanged());
    } else {
      EXPECT_EQ(status, EFI_VOLUME_CORRUPTED) << "flip at " << at;
    }
  }
  // TempPath creates the directory but not the file. A missing file is reported differently from a
  // damaged one.
  EXPECT_EQ(target.LoadVariables(TempPath("absent.bin")), EFI_NOT_FOUND);
}

// A store file written record by record, as the format describes, with a valid checksum.
struct StoreRecord {
  EFI_GUID guid;
  UINT32 attributes;
  std::u16string name;
  // Number of 0x42 filler bytes to write as data; ignored when text is given.
  size_t dataBytes;
  std::string text = {};  // the data, when given: its bytes and a terminator
};
// Writes the signature, a record count, the records and a CRC-32 of all that precedes it. A record
// is the GUID, the attributes, the name and data sizes, then the name and the data. Nothing is
// checked against the variable rules, which is how the tests get well-formed files with forbidden
// contents.
std::vector<uint8_t> StoreFile(const std::vector<StoreRecord> &records) {
  std::vector<uint8_t> out = {'V', 'E', 'S', 'K', 'V', 'A', 'R', '1'};
  auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(static_cast<uint32_t>(records.size()));
  for (const StoreRecord &r : records) {
    const auto *guid = reinterpret_cast<const uint8_t *>(&r.guid);
    out.insert(out.end(), guid, guid + sizeof r.guid);
    u32(r.attributes);
    // The name size is in bytes and counts the terminator, so "Lang" gives 10.
    u32(static_cast<uint32_t>((r.name.size() + 1) * 2));
    u32(static_cast<uint32_t>(r.text.empty() ? r.dataBytes : r.text.size() + 1));
    for (char16_t ch : r.name) {
      out.push_back(static_cast<uint8_t>(ch));
      out.push_back(static_cast<uint8_t>(ch >> 8));
    }
    out.insert(out.end(), {0, 0});
    if (r.text.empty()) {
      out.insert(out.end(), r.dataBytes, 0x42);
    } else {
      out.insert(out.end(), r.text.begin(), r.text.end());
      out.push_back(0);
    }
  }
  // The checksum is computed before u32 appends it, so it does not cover its own four bytes.
  u32(vesk::host::Crc32(out.data(), out.size()));
  return out;
}

// A store with a valid checksum is still refused whole when it holds what SetVariable
// would never have stored; one just inside the rules loads.
TEST_F(Variables, StoreFilesHoldOnlyWhatSetVariableWouldStore) {
  constexpr EFI_GUID kHwErr = {0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};
  constexpr UINT32 HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  // The quota of a class is 1 MiB of names (terminator included) and data. A store the
  // platform saved holds the language choice (PlatformLang and Lang, 46 bytes); 15
  // records of 65,536 bytes and one of 65,490 fill the rest exactly.
  const StoreRecord platformLang{EFI_GLOBAL_VARIABLE_GUID, NV | BS | RT, u"PlatformLang", 0, "en-US"};
  // PlatformLang takes 26 + 6 bytes and Lang 10 + 4, terminators included, which makes the 46
  // bytes counted above.
  const StoreRecord lang{EFI_GLOBAL_VARIABLE_GUID, NV | BS | RT, u"Lang", 0, "eng"};
  std::vector<StoreRecord> full = {platformLang, lang};
  // Names "A" to "O" take 4 bytes each with their terminator, and 4 + 65,532 = 65,536.
  for (char16_t i = 0; i < 15; ++i) full.push_back({kVendor, NV | BS, std::u16string(1, u'A' + i), 65532});
  // 4 + 65,486 = 65,490, and 15 * 65,536 + 65,490 + 46 = 1,048,576, exactly 1 MiB.
  full.push_back({kVendor, NV | BS, u"Z", 65486});
  std::vector<StoreRecord> over = full;
  over.back().dataBytes += 1;
  // Without a language choice the platform adds its default to a full store: it stays
  // full, not below empty.
  std::vector<StoreRecord> fullWithoutLanguage(full.begin() + 2, full.end());
  // The hardware error rows each depart from the accepted one in a single respect: the form of the
  // name, its length (five digits after the prefix instead of four) or the vendor.
  struct Case {
    const char *what;
    std::vector<StoreRecord> records;
    bool loads;
  } cases[] = {
      {"quota filled exactly", full, true},
      {"quota filled without a language choice", fullWithoutLanguage, true},
      {"one byte past the quota", over, false},
      {"hardware error record", {{kHwErr, NV | BS | RT | HR, u"HwErrRec00aF", 8}}, true},
      {"hardware error attribute on another name", {{kHwErr, NV | BS | RT | HR, u"Boot0001", 8}}, false},
      {"hardware error name too long", {{kHwErr, NV | BS | RT | HR, u"HwErrRec00001", 8}}, false},
      {"hardware error record of another vendor", {{kVendor, NV | BS | RT | HR, u"HwErrRec0001", 8}}, false},
      {"one variable twice", {{kVendor, NV | BS, u"Twice", 4}, {kVendor, NV | BS, u"Twice", 4}}, false},
  };
  std::string path = TempPath("store.bin");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Platform target;
    target.PutVariable(u"Stored", kVendor, NV | BS, {8});
    const std::vector<uint8_t> bytes = StoreFile(c.records);
    {
      // The inner block closes the stream, so the whole file is written before it is loaded.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Taken after "Stored" is added, so a refused load has to keep that variable as well as the
    // platform's own.
    const size_t before = target.VariableCount();
    std::string error;
    EFI_STATUS status = target.LoadVariables(path, &error);
    UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
    ASSERT_EQ(target.RuntimeServices()->QueryVariableInfo(NV | BS, &maxStorage, &remaining, &maxVariable), EFI_SUCCESS);
    // The figures are unsigned: if a store went over its quota, a plain subtraction would wrap to
    // a huge remaining value, which this comparison catches.
    EXPECT_LE(remaining, maxStorage);
    std::vector<uint8_t> data;
    if (c.loads) {
      EXPECT_EQ(status, EFI_SUCCESS) << error;
      for (const StoreRecord &r : c.records) EXPECT_TRUE(target.FetchVariable(r.name, r.guid, &data));
      EXPECT_FALSE(target.FetchVariable(u"Stored", kVendor, &data));  // replaced by the file
      continue;
    }
    EXPECT_EQ(status, EFI_VOLUME_CORRUPTED);
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(target.VariableCount(), before);
    EXPECT_TRUE(target.FetchVariable(u"Stored", kVendor, &data));
    // The platform can still save, and binding the file leaves it as it was.
    EXPECT_EQ(target.RuntimeServices()->SetVariable(u"New", &kVendor, NV | BS, 1, "x"), EFI_SUCCESS);
    EXPECT_EQ(target.BindVariableFile(path), EFI_VOLUME_CORRUPTED);
    std::ifstream in(path, std::ios::binary);
    // Compares the file byte for byte with what was written, so neither the new variable nor the
    // failed binding may have rewritten it.
    EXPECT_EQ(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), bytes);
  }
}

TEST_F(Variables, ABoundFileFollowsEveryNonVolatileChange) {
  std::string path = TempPath("bound.bin");
  ASSERT_EQ(platform.BindVariableFile(path), EFI_SUCCESS);  // no file yet: an empty store
  // No save is called in this test; the file has to follow from the binding alone.
  ASSERT_EQ(Set(u"Choice", NV | BS, "7"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Scratch", BS, "x"), EFI_SUCCESS);
  {
    Platform reboot;
    ASSERT_EQ(reboot.BindVariableFile(path), EFI_SUCCESS);
    // "Choice" plus the language variables: "Scratch" is volatile and must not have reached the
    // file.
    EXPECT_EQ(reboot.VariableCount(), 1u + kLanguageVariables);
    // Deletes by size 0 on the second platform, which is bound to the same file, so the deletion
    // has to be written there too.
    EXPECT_EQ(reboot.RuntimeServices()->SetVariable(u"Choice", &kVendor, NV | BS, 0, nullptr), EFI_SUCCESS);
  }
  Platform again;
  ASSERT_EQ(again.LoadVariables(path), EFI_SUCCESS);
  // The language variables alone remain, so the deletion reached the file and did not stay in the
  // memory of the platform that made it.
  EXPECT_EQ(again.VariableCount(), kLanguageVariables);
}

}  // namespace
