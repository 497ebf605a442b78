// Package registration, run-time strings, language choice and component names, through
// the platform's HII services, variables and handle database.
#include "support/hii-strings.h"

#include <gtest/gtest.h>

#include <cstring>

#include "health-manager/health-packages.h"
#include "hii-support-fixture.h"
#include "support/memory.h"
#include "support/platform-binding.h"
#include "support/string-package-builder.h"
#include "tests/doubles/allocation-failures.h"

namespace vesk::test {
namespace {

using namespace hiistr;

constexpr EFI_GUID kListGuid = {0x77770001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// Base fixture that turns every test into a leak check: SetUp records the number of host blocks in
// use, and TearDown expects the same number again and no invalid frees. A test must therefore free
// each pool string it receives, usually through Take, and must record the baseline anew once it
// has set up anything meant to stay.
class HiiStringsTest : public ::testing::Test {
 protected:
  void SetUp() override { baseline = hii.HostBlocks(); }
  void TearDown() override {
    EXPECT_EQ(hii.HostBlocks(), baseline) << hii.platform.LeakReport();
    EXPECT_EQ(hii.platform.InvalidFrees(), 0u);
  }
  // The NUL becomes part of the stored data unless `terminated` is false, so "fr-FR" takes 6 bytes
  // by default. The unterminated form lets a test check that the reader adds the terminator
  // itself.
  void SetGlobal(const std::u16string &name, const std::string &value, bool terminated = true) {
    Bytes data(value.begin(), value.end());
    if (terminated) data.push_back(0);
    hii.platform.PutVariable(name, EFI_GLOBAL_VARIABLE_GUID,
                             EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, data);
  }
  // The health manager's package list, registered through RegisterPackages.
  EFI_HII_HANDLE RegisterHealth() {
    using namespace health_packages;
    // The trailing null ends the variable argument list and must stay last. The three blocks give
    // four packages, since the strings block holds one package for en-US and one for fr-FR.
    return RegisterPackages(&kListGuid, nullptr, FullListFormsBlock.Data, ConfigListFormsBlock.Data,
                            HealthStringsBlock.Data, nullptr);
  }
  // Takes a pool string from the code under test and frees it.
  template <class Char>
  std::optional<std::basic_string<Char>> Take(Char *text) {
    // Null becomes nullopt so that callers can tell "no string" from an empty one; the FetchString
    // cases rely on that difference. The text is copied before its block is freed, so the result
    // stays valid afterwards.
    if (text == nullptr) return std::nullopt;
    std::basic_string<Char> copy(text);
    PoolFree(text);
    return copy;
  }

  HiiSupportPlatform hii;
  // Tests that register lists or install protocols overwrite this after that step, so that
  // TearDown measures just what the code under test leaves behind.
  size_t baseline = 0;
};

// ---- RegisterPackages ----------------------------------------------------------------

TEST_F(HiiStringsTest, RegisterPackagesBuildsHeaderBlocksInOrderAndEndPackage) {
  using namespace health_packages;
  EFI_HII_HANDLE handle =
      RegisterPackages(&kListGuid, nullptr, FullListFormsBlock.Data, HealthStringsBlock.Data, nullptr);
  ASSERT_NE(handle, nullptr);
  // This is a reference to the double's record of the last new list, not a copy, so the checks on
  // it are made before the second registration below.
  const Bytes &list = hii.database->lastNew;
  // A block starts with a 4-byte length that does not go into the list: the forms block of 134
  // bytes gives 130 and the strings block of 824 gives 820. With the 20-byte list header and the
  // 4-byte end package that makes 974.
  ASSERT_EQ(list.size(), 20u + 130u + 820u + 4u);
  EXPECT_EQ(ToBytes(list.data(), 16), ToBytes(&kListGuid, 16));
  // The length field sits right after the 16-byte GUID and counts the whole list, header and end
  // package included.
  EXPECT_EQ(LoadLe32(list.data() + 16), 974u);
  Bytes contents = BlockContent(FullListFormsBlock.Data);
  Bytes strings = BlockContent(HealthStringsBlock.Data);
  contents.insert(contents.end(), strings.begin(), strings.end());
  // Skipping 20 bytes at the front and 4 at the back leaves the packages themselves, which must
  // follow each other in argument order with no gap or leftover length prefix.
  EXPECT_EQ(Bytes(list.begin() + 20, list.end() - 4), contents);
  EXPECT_EQ(Bytes(list.end() - 4, list.end()), (Bytes{0x04, 0x00, 0x00, 0xDF}));
  EXPECT_EQ(hii.HostBlocks(), baseline);  // the built list went back to the pool

  // The database holds the packages in argument order.
  EFI_HII_HANDLE all = RegisterHealth();
  ASSERT_NE(all, nullptr);
  // This time the list is exported from the database rather than taken from the recorded argument,
  // so it shows what was stored after the database had split the list into packages.
  std::vector<Bytes> packages = ListPackages(hii.Export(all));
  ASSERT_EQ(packages.size(), 4u);
  EXPECT_EQ(packages[0], BlockContent(FullListFormsBlock.Data));
  EXPECT_EQ(packages[1], BlockContent(ConfigListFormsBlock.Data));
  EXPECT_EQ(LoadLe16(packages[3].data() + 46), 'f' | ('r' << 8));  // fr-FR follows en-US
}

TEST_F(HiiStringsTest, RegisterPackagesFailuresRegisterNothing) {
  // A block whose length counts just its own four bytes, so it contributes no package. With
  // nothing to register, the call has to give null before it allocates or reaches the database,
  // which the unchanged call count and the empty record show.
  const uint8_t empty[4] = {4, 0, 0, 0};
  uint64_t calls = hii.platform.AllocationCalls();
  EXPECT_EQ(RegisterPackages(&kListGuid, nullptr, empty, empty, nullptr), nullptr);
  EXPECT_EQ(hii.platform.AllocationCalls(), calls);
  EXPECT_TRUE(hii.database->lastNew.empty());

  // Arms the failure of the next allocation, the one for the list being built; 0 disarms it again.
  // It must be disarmed before the next step, which needs the allocation to succeed and the
  // database to refuse instead.
  hii.platform.FailAllocationAt(1);
  EXPECT_EQ(RegisterHealth(), nullptr);
  hii.platform.FailAllocationAt(0);
  hii.database->newStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(RegisterHealth(), nullptr);
  hii.database->newStatus = EFI_SUCCESS;
  // Neither failure may leave a handle behind. The list built for the refused registration must
  // also have been freed, which TearDown checks through the block count.
  EXPECT_TRUE(hii.hii->Database().Handles().empty());
}

// ---- PutString and ReadLanguages -----------------------------------------------------

class PutStringTest : public HiiStringsTest {
 protected:
  // Registers first and calls the base SetUp afterwards, so the baseline is taken with the list
  // already in place. The call log is cleared last, so each test sees just the string calls it
  // causes itself.
  void SetUp() override {
    // Three languages, the keyword language between the other two.
    static constexpr auto strings = PackageBlock(StringPackage("en-US", 1, Ucs2(u"English"), Ucs2(u"Two")),
                                                 StringPackage("x-UEFI", 0, Ucs2(u"key"), Ucs2(u"key2")),
                                                 StringPackage("fr-FR", 1, Ucs2(u"Fran\u00e7ais"), Ucs2(u"Deux")));
    handle = RegisterPackages(&kListGuid, nullptr, strings.Data, nullptr);
    ASSERT_NE(handle, nullptr);
    HiiStringsTest::SetUp();
    hii.strings->log.clear();
  }
  EFI_HII_HANDLE handle = nullptr;
};

// Identifiers 1 and 2 are taken by the registered strings, so the new one is 3. The first ordinary
// language creates it with NewString and later ones receive the same identifier through SetString.
// GetLanguages appears twice because the first call asks for the size and the second reads the
// list.
TEST_F(PutStringTest, NewStringGoesToEveryLanguageButTheKeywordOne) {
  EFI_STRING_ID id = PutString(handle, 0, u"Fresh");
  ASSERT_EQ(id, 3);
  EXPECT_EQ(hii.strings->log,
            (std::vector<std::string>{"GetLanguages", "GetLanguages", "NewString en-US", "SetString fr-FR 3"}));
  EXPECT_EQ(hii.Text(handle, "en-US", 3), u"Fresh");
  EXPECT_EQ(hii.Text(handle, "fr-FR", 3), u"Fresh");
  EXPECT_EQ(hii.Text(handle, "x-UEFI", 3), std::nullopt);
}

// With a non-zero identifier the first language goes through SetString as well, so no NewString
// appears in the log. The keyword language keeps its own "key2".
TEST_F(PutStringTest, AGivenIdentifierIsReplacedWithoutCreatingOne) {
  EXPECT_EQ(PutString(handle, 2, u"Zwei"), 2);
  EXPECT_EQ(hii.strings->log,
            (std::vector<std::string>{"GetLanguages", "GetLanguages", "SetString en-US 2", "SetString fr-FR 2"}));
  EXPECT_EQ(hii.Text(handle, "en-US", 2), u"Zwei");
  EXPECT_EQ(hii.Text(handle, "fr-FR", 2), u"Zwei");
  EXPECT_EQ(hii.Text(handle, "x-UEFI", 2), u"key2");
}

TEST_F(PutStringTest, AnyFailureGivesZero) {
  // Failures are keyed by call and language, so en-US succeeds here before fr-FR fails. The result
  // is 0 although identifier 3 now exists in en-US: earlier languages are not rolled back.
  hii.strings->failures["SetString fr-FR"] = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(PutString(handle, 0, u"Half"), 0);
  EXPECT_EQ(hii.Text(handle, "en-US", 3), u"Half");  // the language before keeps it
  // Assigning a whole map drops the fr-FR failure set above, so that each step has one cause of
  // failure.
  hii.strings->failures = {{"NewString en-US", EFI_OUT_OF_RESOURCES}};
  hii.strings->log.clear();
  EXPECT_EQ(PutString(handle, 0, u"None"), 0);
  EXPECT_EQ(hii.strings->log.back(), "NewString en-US");  // the walk stops there
  hii.strings->failures = {{"GetLanguages", EFI_NOT_FOUND}};
  EXPECT_EQ(PutString(handle, 0, u"None"), 0);
  hii.strings->failures.clear();

  // A list with nothing but keyword languages tries nothing.
  hii.strings->languages = "x-UEFI;x-UEFI-extra;;";
  hii.strings->log.clear();
  EXPECT_EQ(PutString(handle, 0, u"None"), 0);
  EXPECT_EQ(hii.strings->log, (std::vector<std::string>{"GetLanguages", "GetLanguages"}));
  hii.strings->languages.reset();

  hii.platform.FailAllocationAt(1);  // the language list is the only block
  EXPECT_EQ(PutString(handle, 0, u"None"), 0);
  hii.platform.FailAllocationAt(0);
}

TEST_F(PutStringTest, ReadLanguagesGivesTheListOrNull) {
  EXPECT_EQ(Take(ReadLanguages(handle)), "en-US;x-UEFI;fr-FR");
  // The "again" key hits the second call, after the size probe has succeeded in asking for room.
  // The buffer allocated in between must be freed, although the caller just gets null.
  hii.strings->failures = {{"GetLanguages again", EFI_DEVICE_ERROR}};
  EXPECT_EQ(ReadLanguages(handle), nullptr);
  hii.strings->failures = {{"GetLanguages", EFI_SUCCESS}};  // a probe that does not ask for room
  EXPECT_EQ(ReadLanguages(handle), nullptr);
  hii.strings->failures.clear();
  // The address of a local stands for a handle the database does not know, so the size probe
  // itself fails.
  int unknown = 0;
  EXPECT_EQ(ReadLanguages(&unknown), nullptr);
}

// ---- ChooseBestLanguage --------------------------------------------------------------

TEST_F(HiiStringsTest, ChooseBestLanguageByForm) {
  // Candidates are tried in order, and each is shortened at its last dash until some supported
  // code begins with it. For "zh-Hant-HK" the full code matches nothing, then "zh-Hant" selects
  // "zh-Hant-TW" before the plain "zh" is considered. ISO 639-2 lists have no separators and are
  // cut every three characters, without shortening the candidate.
  struct Case {
    const char *supported;
    bool iso;
    // Give one or two entries per case: the trace and the call read the first without a check, and
    // a third would not be passed on.
    std::vector<const char *> candidates;
    const char *chosen;  // null: none
  } cases[] = {
      {"en-US;fr-FR", false, {"fr-FR"}, "fr-FR"},
      {"en-US;fr-FR", false, {"fr-CA"}, "fr-FR"},  // shortened to fr
      {"en-US;fr-FR", false, {"fr"}, "fr-FR"},
      {"en-US;fr-FR", false, {"de-DE", "en-US"}, "en-US"},  // the next candidate decides
      {"en-US;fr-FR", false, {"de-DE"}, nullptr},
      {"en", false, {"en-US"}, "en"},
      {"fr-FR;en-US", false, {"", "en-US"}, "en-US"},  // the empty candidate is passed over
      {"fr-FR", false, {"fr"}, "fr-FR"},               // the supported code, not the candidate
      {"eng;en", false, {"en"}, "eng"},                // a plain prefix comparison
      {";;fr-FR;;en-US;", false, {"en-US"}, "en-US"},
      {"en-US;fr-FR", false, {"fr-FR;en-US"}, "fr-FR"},  // a candidate list: its first code
      {"zh-Hant-TW;zh", false, {"zh-Hant-HK"}, "zh-Hant-TW"},
      {"fr", false, {"-fr"}, nullptr},  // no shortening to an empty code
      {"", false, {"en-US"}, nullptr},
      {"engfra", true, {"fra"}, "fra"},
      {"engfra", true, {"fr"}, "fra"},
      {"engfra", true, {"fra-FR"}, "fra"},  // three characters at most
      {"engfra", true, {"deu"}, nullptr},
      {"engfra", true, {"", "eng"}, "eng"},
      {"engfra", true, {"frx", "eng"}, "eng"},
      {"engfr", true, {"fr"}, nullptr},  // a short tail is not a code
      {"engfr", true, {"en"}, "eng"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.supported) + (c.iso ? " (ISO 639-2)" : " (RFC 4646)") + " first " + c.candidates[0]);
    const char *first = c.candidates[0];
    // Null ends the candidate list, so for a case with one candidate the call stops here and the
    // final null is just an extra argument.
    const char *second = c.candidates.size() > 1 ? c.candidates[1] : nullptr;
    auto chosen = Take(ChooseBestLanguage(c.supported, c.iso ? TRUE : FALSE, first, second, nullptr));
    if (c.chosen == nullptr) {
      EXPECT_EQ(chosen, std::nullopt);
    } else {
      EXPECT_EQ(chosen, std::string(c.chosen));
    }
  }
  EXPECT_EQ(ChooseBestLanguage(nullptr, FALSE, "en-US", nullptr), nullptr);
  // The one allocation is the copy of the chosen code, so a match that cannot be copied gives
  // null, just like no match.
  hii.platform.FailAllocationAt(1);
  EXPECT_EQ(ChooseBestLanguage("en-US", FALSE, "en-US", nullptr), nullptr);
  hii.platform.FailAllocationAt(0);
}

// ---- ReadGlobalVariable and FetchString ------------------------------------------------

TEST_F(HiiStringsTest, ReadGlobalVariableHandsOverATerminatedCopy) {
  // A non-null start value makes the later null check meaningful: the function has to clear the
  // output itself when the variable is missing.
  VOID *value = reinterpret_cast<VOID *>(1);
  // The platform creates PlatformLang at start-up; a platform without one is made here.
  ASSERT_TRUE(hii.platform.RemoveVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE_GUID));
  EXPECT_EQ(ReadGlobalVariable(u"PlatformLang", &value), EFI_NOT_FOUND);
  EXPECT_EQ(value, nullptr);

  SetGlobal(u"PlatformLang", "fr-FR");
  ASSERT_EQ(ReadGlobalVariable(u"PlatformLang", &value), EFI_SUCCESS);
  EXPECT_EQ(ToBytes(value, 6), (Bytes{'f', 'r', '-', 'F', 'R', 0}));
  PoolFree(value);

  SetGlobal(u"Lang", "fra", /*terminated=*/false);  // stored without its NUL
  ASSERT_EQ(ReadGlobalVariable(u"Lang", &value), EFI_SUCCESS);
  // Building the string reads up to a NUL, which the stored three bytes do not contain, so this
  // depends on the terminator added by the read.
  EXPECT_EQ(std::string(static_cast<const char *>(value)), "fra");
  PoolFree(value);

  hii.platform.FailAllocationAt(1);
  EXPECT_EQ(ReadGlobalVariable(u"Lang", &value), EFI_OUT_OF_RESOURCES);
  hii.platform.FailAllocationAt(0);
  // The pointer still held the block freed above, so null here shows that the output is cleared on
  // this path too.
  EXPECT_EQ(value, nullptr);
}

// A GetVariable that lets the variable grow between the size probe and the read, as
// another agent setting it in between would.
EFI_GET_VARIABLE realGetVariable = nullptr;
// The replaced service is a plain function pointer without a context argument, so the platform and
// the real service have to be reached through variables outside the test.
host::Platform *growingOn = nullptr;
EFI_STATUS EFIAPI GetGrowingVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size,
                                     VOID *Data) {
  // A null Data marks the size probe, which passes through unchanged. At the read the variable is
  // first replaced by 8 bytes where the probe saw 6, so the buffer sized from the probe is too
  // small.
  if (Data != nullptr) {
    growingOn->PutVariable(Name, *Guid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                           Bytes{'e', 'n', '-', 'U', 'S', '-', 'x', 0});
  }
  return realGetVariable(Name, Guid, Attributes, Size, Data);
}

TEST_F(HiiStringsTest, ReadGlobalVariableHandsOnAFailedReadAndKeepsNothing) {
  SetGlobal(u"PlatformLang", "fr-FR");
  EFI_RUNTIME_SERVICES *runtime = PlatformBinding.RuntimeServices;
  realGetVariable = runtime->GetVariable;
  growingOn = &hii.platform;
  runtime->GetVariable = GetGrowingVariable;
  VOID *value = reinterpret_cast<VOID *>(1);
  EFI_STATUS status = ReadGlobalVariable(u"PlatformLang", &value);
  // The real service goes back before any expectation, so nothing after this call runs through the
  // replacement.
  runtime->GetVariable = realGetVariable;
  EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(value, nullptr);  // and the buffer went back (TearDown counts the blocks)
}

TEST_F(HiiStringsTest, FetchStringReadsThePlatformLanguageOrTheListsFirst) {
  EFI_HII_HANDLE handle = RegisterHealth();
  ASSERT_NE(handle, nullptr);
  baseline = hii.HostBlocks();
  ASSERT_TRUE(hii.platform.RemoveVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE_GUID));
  EXPECT_EQ(Take(FetchString(handle, 1)), u"English");  // no "PlatformLang": the first language
  struct Case {
    // The preference is matched as in ChooseBestLanguage, with the list's first language as the
    // fallback: "de-DE" gives English. Once a language is chosen there is no second try for the
    // text, so identifier 4, empty in en-US and absent in fr-FR, gives an empty string for one and
    // nothing for the other.
    const char *platformLanguage;
    EFI_STRING_ID id;
    std::optional<std::u16string> text;
  } cases[] = {
      {"fr-FR", 1, u"Fran\u00e7ais"},
      {"fr", 1, u"Fran\u00e7ais"},
      {"fr-CA", 2, u"Driver Health Manager"},
      {"de-DE", 1, u"English"},
      {"en-US", 4, u""},
      {"fr-FR", 4, std::nullopt},  // absent in the chosen language
      {"en-US", 99, std::nullopt},
  };
  for (const Case &c : cases) {
    SetGlobal(u"PlatformLang", c.platformLanguage);
    EXPECT_EQ(Take(FetchString(handle, c.id)), c.text) << c.platformLanguage << " " << c.id;
  }
  // Lets the size probe for the text succeed and fails the read after it, so the text buffer is
  // already allocated and must be freed on the way out.
  hii.strings->failures = {{"GetString again", EFI_DEVICE_ERROR}};
  EXPECT_EQ(FetchString(handle, 1), nullptr);
  hii.strings->failures.clear();

  // Allocations failing in turn: the language list, the variable copy, the chosen code,
  // the text. Losing the variable copy only loses the preference.
  SetGlobal(u"PlatformLang", "fr-FR");
  // Indexed by n - 1, since allocations are numbered from 1. The second entry is "English" because
  // without the variable copy the list's first language is used.
  const std::optional<std::u16string> outcomes[] = {std::nullopt, u"English", std::nullopt, std::nullopt};
  CHAR16 *text = nullptr;
  // The helper repeats the call with a later allocation failing each time until one run completes,
  // and returns the number of failing runs. The callback has to Take the text because run 2 does
  // produce a string; the text of the last, successful run is taken below.
  EXPECT_EQ(vesk::test::ForEachAllocationFailure(
                hii.platform, [&] { text = FetchString(handle, 1); },
                [&](uint64_t n) { EXPECT_EQ(Take(text), outcomes[n - 1]) << "allocation " << n; }),
            4u);
  EXPECT_EQ(Take(text), u"Fran\u00e7ais");
  EXPECT_EQ(hii.HostBlocks(), baseline);
}

// ---- Component names -----------------------------------------------------------------

// A driver's component-name instance that records what it is asked.
struct NamedDriver {
  EFI_COMPONENT_NAME_PROTOCOL iso;
  EFI_COMPONENT_NAME2_PROTOCOL rfc;
  // Static because the protocol functions receive just their protocol pointer. All instances, and
  // all tests in the process, therefore share this record, and the fixture clears it before each
  // test.
  static inline std::vector<std::string> asked;
  static inline EFI_HANDLE controller = nullptr, child = nullptr;
  // A fixed array, so tests can compare addresses and see that the driver's own pointer is handed
  // on rather than a copy.
  static inline CHAR16 name[] = u"Disk Driver";

  static EFI_STATUS EFIAPI IsoName(EFI_COMPONENT_NAME_PROTOCOL *, const CHAR8 *language, CHAR16 **out) {
    asked.push_back(std::string("driver ") + language);
    *out = name;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI RfcName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *language, CHAR16 **out) {
    asked.push_back(std::string("driver ") + language);
    *out = name;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI IsoController(EFI_COMPONENT_NAME_PROTOCOL *, EFI_HANDLE c, EFI_HANDLE k,
                                         const CHAR8 *language, CHAR16 **out) {
    asked.push_back(std::string("controller ") + language);
    controller = c, child = k;
    *out = name;
    return EFI_SUCCESS;
  }
  // Fills in the name and still returns an error, unlike the other three functions, so a test can
  // tell a status passed on from one made up by the caller.
  static EFI_STATUS EFIAPI RfcController(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE c, EFI_HANDLE k,
                                         const CHAR8 *language, CHAR16 **out) {
    asked.push_back(std::string("controller ") + language);
    controller = c, child = k;
    *out = name;
    return EFI_UNSUPPORTED;
  }
  NamedDriver(const char *isoLanguages, const char *rfcLanguages)
      : iso{IsoName, IsoController, isoLanguages}, rfc{RfcName, RfcController, rfcLanguages} {}
};

class ComponentNameTest : public HiiStringsTest {
 protected:
  // The null handle makes the first install create a new handle, and the second adds its protocol
  // to the same one. The interfaces are members of `driver`, so it must outlive every use of the
  // handle.
  EFI_HANDLE Install(NamedDriver &driver) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(hii.platform.InstallProtocol(&handle, EFI_COMPONENT_NAME_PROTOCOL_GUID, &driver.iso), EFI_SUCCESS);
    EXPECT_EQ(hii.platform.InstallProtocol(&handle, EFI_COMPONENT_NAME2_PROTOCOL_GUID, &driver.rfc), EFI_SUCCESS);
    return handle;
  }
  void SetUp() override {
    NamedDriver::asked.clear();
    HiiStringsTest::SetUp();
  }
};

TEST_F(ComponentNameTest, TheLanguageAskedFollowsThePlatformOrEnglish) {
  // English comes second in the ISO list, so getting "eng" without a matching variable shows a
  // real English default rather than the first supported code.
  NamedDriver driver("fraeng", "en;fr-FR");
  EFI_HANDLE handle = Install(driver);
  baseline = hii.HostBlocks();
  struct Case {
    const EFI_GUID *protocol;
    const char16_t *variable;
    const char *value;  // null: the variable is absent
    const char *asked;
  } cases[] = {
      {&EFI_COMPONENT_NAME_PROTOCOL_GUID, u"Lang", nullptr, "eng"},
      {&EFI_COMPONENT_NAME_PROTOCOL_GUID, u"Lang", "fra", "fra"},
      {&EFI_COMPONENT_NAME_PROTOCOL_GUID, u"Lang", "deu", "eng"},
      {&EFI_COMPONENT_NAME2_PROTOCOL_GUID, u"PlatformLang", nullptr, "en"},  // en-US shortened
      {&EFI_COMPONENT_NAME2_PROTOCOL_GUID, u"PlatformLang", "fr-CA", "fr-FR"},
  };
  for (const Case &c : cases) {
    // Both variables are removed in each round, so a value set by an earlier case, or by the
    // platform at start-up, cannot decide a later one.
    hii.platform.RemoveVariable(u"Lang", EFI_GLOBAL_VARIABLE_GUID);
    hii.platform.RemoveVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE_GUID);
    if (c.value != nullptr) SetGlobal(c.variable, c.value);
    VOID *protocol = nullptr;
    CHAR8 *language = nullptr;
    ASSERT_EQ(OpenComponentName(c.protocol, handle, &protocol, &language), EFI_SUCCESS);
    EXPECT_EQ(protocol, c.protocol == &EFI_COMPONENT_NAME_PROTOCOL_GUID ? static_cast<void *>(&driver.iso)
                                                                        : static_cast<void *>(&driver.rfc));
    EXPECT_EQ(Take(language), std::string(c.asked));
  }

  CHAR16 *name = nullptr;
  EXPECT_EQ(QueryDriverName(&EFI_COMPONENT_NAME2_PROTOCOL_GUID, handle, &name), EFI_SUCCESS);
  EXPECT_EQ(name, NamedDriver::name);
  // Only the addresses matter: they stand for controller and child handles that the driver records
  // and the test compares.
  int controller = 0, child = 0;
  EXPECT_EQ(QueryControllerName(&EFI_COMPONENT_NAME_PROTOCOL_GUID, handle, &controller, &child, &name), EFI_SUCCESS);
  EXPECT_EQ(NamedDriver::controller, &controller);
  EXPECT_EQ(NamedDriver::child, &child);
  // The answering driver's status is passed on.
  EXPECT_EQ(QueryControllerName(&EFI_COMPONENT_NAME2_PROTOCOL_GUID, handle, &controller, nullptr, &name),
            EFI_UNSUPPORTED);
  // The variables are still those of the last case: "PlatformLang" is "fr-CA" and "Lang" is
  // absent. The RFC 4646 protocol is therefore asked in "fr-FR" and the ISO one in the default
  // "eng".
  EXPECT_EQ(NamedDriver::asked, (std::vector<std::string>{"driver fr-FR", "controller eng", "controller fr-FR"}));
}

TEST_F(ComponentNameTest, NoProtocolOrNoLanguageIsReported) {
  NamedDriver german("deu", nullptr);
  EFI_HANDLE handle = Install(german);
  baseline = hii.HostBlocks();
  // Both outputs start non-null to show that they are cleared when a protocol is found but no
  // language fits. "deu" does not match the English default.
  VOID *protocol = reinterpret_cast<VOID *>(1);
  CHAR8 *language = reinterpret_cast<CHAR8 *>(1);
  EXPECT_EQ(OpenComponentName(&EFI_COMPONENT_NAME_PROTOCOL_GUID, handle, &protocol, &language), EFI_UNSUPPORTED);
  EXPECT_EQ(protocol, nullptr);
  EXPECT_EQ(language, nullptr);
  CHAR16 *name = nullptr;
  EXPECT_EQ(QueryDriverName(&EFI_COMPONENT_NAME2_PROTOCOL_GUID, handle, &name), EFI_UNSUPPORTED);  // no languages

  // Installing an unrelated protocol yields a valid handle that has no component name, so the
  // refusal comes from the missing protocol and not from a bad handle.
  EFI_HANDLE bare = nullptr;
  int interface = 0;
  ASSERT_EQ(hii.platform.InstallProtocol(&bare, EFI_HII_DATABASE_PROTOCOL_GUID, &interface), EFI_SUCCESS);
  EFI_STATUS status = QueryDriverName(&EFI_COMPONENT_NAME_PROTOCOL_GUID, bare, &name);
  EXPECT_EQ(status, EFI_UNSUPPORTED);  // OpenProtocol's answer for a protocol the handle lacks
  EXPECT_TRUE(NamedDriver::asked.empty());

  // Allocations failing in turn: an error or an answer, never a leak.
  NamedDriver driver("eng", "en-US");
  EFI_HANDLE named = Install(driver);
  baseline = hii.HostBlocks();
  SetGlobal(u"PlatformLang", "en-US");
  // Both results are accepted because some losses need not be fatal: without the variable copy the
  // English default still finds "en-US". The number of allocations is not fixed here either, just
  // that there is at least one; the check after the loop proves that nothing leaked.
  EXPECT_GE(vesk::test::ForEachAllocationFailure(
                hii.platform, [&] { status = QueryDriverName(&EFI_COMPONENT_NAME2_PROTOCOL_GUID, named, &name); },
                [&](uint64_t n) { EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_UNSUPPORTED) << n; }),
            1u);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(hii.HostBlocks(), baseline);
}

TEST_F(HiiStringsTest, LookupDriverNameAnswersFromTheTable) {
  // Each entry pairs an ISO 639-2 code with an RFC 4646 code, and the kind of protocol passed
  // decides which segment is compared. The entry with null pointers ends the table and must stay
  // last.
  static const DriverNameTableEntry table[] = {
      {"fra;fr", u"Pilote"}, {"eng;en", u"VLAN Configuration Driver"}, {nullptr, nullptr}};
  const EFI_COMPONENT_NAME_PROTOCOL iso = {nullptr, nullptr, "eng"};
  const EFI_COMPONENT_NAME2_PROTOCOL rfc = {nullptr, nullptr, "en"};
  const EFI_COMPONENT_NAME_PROTOCOL isoBoth = {nullptr, nullptr, "engfra"};
  const EFI_COMPONENT_NAME_PROTOCOL isoShort = {nullptr, nullptr, "en"};
  const EFI_COMPONENT_NAME2_PROTOCOL rfcNone = {nullptr, nullptr, nullptr};
  CHAR16 *name = nullptr;

  EXPECT_EQ(LookupDriverName(&iso, "eng", &name, table), EFI_SUCCESS);
  EXPECT_EQ(name, table[1].Name);
  // Cleared because the next lookup expects the same name, and a leftover pointer would make that
  // check pass by itself.
  name = nullptr;
  EXPECT_EQ(LookupDriverName(&rfc, "en", &name, table), EFI_SUCCESS);  // second segment, second entry
  EXPECT_EQ(name, table[1].Name);
  EXPECT_EQ(LookupDriverName(&isoBoth, "fra", &name, table), EFI_SUCCESS);
  EXPECT_EQ(name, table[0].Name);

  // "fra" is in the table, yet this protocol supports just "eng": a code must be in the protocol's
  // own list before the table counts.
  EXPECT_EQ(LookupDriverName(&iso, "fra", &name, table), EFI_UNSUPPORTED);
  EXPECT_EQ(LookupDriverName(&rfc, "en-US", &name, table), EFI_UNSUPPORTED);    // exact codes only
  EXPECT_EQ(LookupDriverName(&isoShort, "en", &name, table), EFI_UNSUPPORTED);  // "en" is no whole code
  EXPECT_EQ(LookupDriverName(&rfcNone, "en", &name, table), EFI_UNSUPPORTED);
  EXPECT_EQ(LookupDriverName(&iso, nullptr, &name, table), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LookupDriverName(&rfc, "en", nullptr, table), EFI_INVALID_PARAMETER);
  // The opposite case: the protocol supports "en", but the search reaches the end of this table
  // without finding it.
  static const DriverNameTableEntry german[] = {{"deu;de", u"Treiber"}, {nullptr, nullptr}};
  EXPECT_EQ(LookupDriverName(&rfc, "en", &name, german), EFI_UNSUPPORTED);  // supported, but not named
}

}  // namespace
}  // namespace vesk::test
