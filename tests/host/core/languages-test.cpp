// The global language variables the platform keeps, as firmware does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/core/platform.h"
#include "uefi/runtime-services.h"

namespace {

using vesk::host::Platform;

constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Only the non-volatile flag sets the two apart: the user's choices carry it, the lists of offered
// languages do not.
constexpr UINT32 kStored = EFI_VARIABLE_NON_VOLATILE | kVolatile;

// A global variable as the ASCII bytes it holds, terminator included; "<none>" if absent.
std::string Global(Platform &platform, const char16_t *name, UINT32 *attributes = nullptr) {
  // Copied byte for byte, so a missing or doubled terminator changes the string's length and fails
  // a comparison.
  std::vector<uint8_t> data;
  if (!platform.FetchVariable(name, EFI_GLOBAL_VARIABLE_GUID, &data, attributes)) return "<none>";
  return std::string(data.begin(), data.end());
}

// Appending the character puts a real zero byte inside the string: Z("eng") has 4 bytes, as the
// stored variable does.
std::string Z(const char *text) { return std::string(text) + '\0'; }

std::string StorePath() {
  // The process id keeps parallel runs apart, and the test name keeps tests in one run apart. Call
  // this only inside a running test, as otherwise there is no current test info.
  auto dir = std::filesystem::temp_directory_path() / ("vesk-languages-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return (dir / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".bin")).string();
}

TEST(Languages, APlatformStartsWithTheFourGlobalVariables) {
  Platform platform;
  struct {
    const char16_t *name;
    std::string value;
    // LangCodes joins three-letter codes without a separator, in the same order as
    // PlatformLangCodes: eng for en-US, fra for fr-FR.
    UINT32 attributes;
  } expected[] = {{u"PlatformLangCodes", Z("en-US;fr-FR"), kVolatile},
                  {u"LangCodes", Z("engfra"), kVolatile},
                  {u"PlatformLang", Z("en-US"), kStored},
                  {u"Lang", Z("eng"), kStored}};
  for (const auto &e : expected) {
    UINT32 attributes = 0;
    EXPECT_EQ(Global(platform, e.name, &attributes), e.value);
    EXPECT_EQ(attributes, e.attributes);
  }
  EXPECT_EQ(platform.PlatformLanguage(), "en-US");
  EXPECT_EQ(platform.PlatformLanguages(), (std::vector<std::string>{"en-US", "fr-FR"}));
}

TEST(Languages, AStoredChoiceSurvivesAndAnUnsupportedOneGivesWayToTheDefault) {
  std::string path = StorePath();
  std::filesystem::remove(path);
  {
    // The inner scope destroys this platform before the next one binds the same file, so the
    // choice can pass between them only through the file.
    Platform first;
    ASSERT_EQ(first.BindVariableFile(path), EFI_SUCCESS);
    // A driver (a setup page) chooses French through the runtime services.
    const char french[] = "fr-FR";
    // The size is 6, five characters and the terminator, which the platform requires.
    ASSERT_EQ(first.RuntimeServices()->SetVariable(u"PlatformLang", &EFI_GLOBAL_VARIABLE_GUID, kStored, sizeof french,
                                                   french),
              EFI_SUCCESS);
    EXPECT_EQ(first.PlatformLanguage(), "fr-FR");
  }
  {
    Platform second;
    ASSERT_EQ(second.BindVariableFile(path), EFI_SUCCESS);
    EXPECT_EQ(second.PlatformLanguage(), "fr-FR");
    EXPECT_EQ(Global(second, u"PlatformLangCodes"), Z("en-US;fr-FR"));  // made anew, not stored
    // A choice the platform does not offer, or one without its terminator, is not kept.
    second.PutVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE_GUID, kStored, {'d', 'e', '-', 'D', 'E', 0});
    // Three bytes with no terminator: the code itself is offered, so only its form is wrong.
    second.PutVariable(u"Lang", EFI_GLOBAL_VARIABLE_GUID, kStored, {'f', 'r', 'a'});
    EXPECT_EQ(second.PlatformLanguage(), "en-US");
  }
  Platform third;
  ASSERT_EQ(third.BindVariableFile(path), EFI_SUCCESS);
  // The variables themselves must hold the defaults, not just the answer of PlatformLanguage.
  EXPECT_EQ(Global(third, u"PlatformLang"), Z("en-US"));
  EXPECT_EQ(Global(third, u"Lang"), Z("eng"));
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST(Languages, SetPlatformLanguageSetsBothChoicesOrNothing) {
  Platform platform;
  EXPECT_EQ(platform.SetPlatformLanguage("fr-FR"), EFI_SUCCESS);
  EXPECT_EQ(Global(platform, u"PlatformLang"), Z("fr-FR"));
  EXPECT_EQ(Global(platform, u"Lang"), Z("fra"));
  // The whole string has to equal one offered tag: a prefix, an empty string or a list of two
  // offered tags is refused.
  for (const char *bad : {"de-DE", "fr", "", "fr-FR;en-US"}) {
    EXPECT_EQ(platform.SetPlatformLanguage(bad), EFI_UNSUPPORTED) << bad;
  }
  EXPECT_EQ(platform.PlatformLanguage(), "fr-FR");
}

}  // namespace
