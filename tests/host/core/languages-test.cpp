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

// The two code lists carry these attributes. Without the non-volatile bit they stay out of the
// variable file, so a later boot has to make them anew.
constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The two choices, Lang and PlatformLang, carry the non-volatile bit as well, which is what lets
// them reach the next boot through the file.
constexpr UINT32 kStored = EFI_VARIABLE_NON_VOLATILE | kVolatile;

// A global variable as the ASCII bytes it holds, terminator included; "<none>" if absent.
std::string Global(Platform &platform, const char16_t *name, UINT32 *attributes = nullptr) {
  std::vector<uint8_t> data;
  if (!platform.FetchVariable(name, EFI_GLOBAL_VARIABLE_GUID, &data, attributes)) return "<none>";
  // Every byte is copied, so a missing or extra terminator shows in a comparison: "eng" with its
  // terminator is four bytes and does not equal the three-byte "eng".
  return std::string(data.begin(), data.end());
}

// Appending the char adds a NUL that counts in size(), so Z("eng") has size 4. A NUL written into
// the literal would be lost, because construction from a const char * stops at the first one.
std::string Z(const char *text) { return std::string(text) + '\0'; }

// One directory per process and one file per test keep parallel runs apart. Call it only from a
// running test, since current_test_info() is null outside one. It creates the directory but not
// the file.
std::string StorePath() {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-languages-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return (dir / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".bin")).string();
}

TEST(Languages, APlatformStartsWithTheFourGlobalVariables) {
  Platform platform;
  struct {
    const char16_t *name;
    std::string value;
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
    // Each Platform is destroyed before the next one binds the same path, so the choice has to
    // travel through the file.
    Platform first;
    ASSERT_EQ(first.BindVariableFile(path), EFI_SUCCESS);
    // A driver (a setup page) chooses French through the runtime services.
    const char french[] = "fr-FR";
    // sizeof counts the terminator, so six bytes are written. Five would be refused, as the
    // refusal cases below show.
    ASSERT_EQ(first.RuntimeServices()->SetVariable(u"PlatformLang", &EFI_GLOBAL_VARIABLE_GUID, kStored, sizeof french,
                                                   french),
              EFI_SUCCESS);
    EXPECT_EQ(first.PlatformLanguage(), "fr-FR");
  }
  {
    Platform second;
    ASSERT_EQ(second.BindVariableFile(path), EFI_SUCCESS);
    EXPECT_EQ(second.PlatformLanguage(), "fr-FR");
    EXPECT_EQ(Global(second, u"Lang"), Z("fra"));                       // set with it, stored with it
    EXPECT_EQ(Global(second, u"PlatformLangCodes"), Z("en-US;fr-FR"));  // made anew, not stored
    // A choice the platform does not offer, or one without its terminator, is not kept.
    second.PutVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE_GUID, kStored, {'d', 'e', '-', 'D', 'E', 0});
    // PutVariable lets in values that SetVariable refuses with EFI_INVALID_PARAMETER, so the
    // platform is tested on choices it cannot use.
    second.PutVariable(u"Lang", EFI_GLOBAL_VARIABLE_GUID, kStored, {'f', 'r', 'a'});
    EXPECT_EQ(second.PlatformLanguage(), "en-US");
  }
  Platform third;
  // The file now comes from a boot that ended with both choices unusable. The third boot must find
  // proper defaults, terminators included.
  ASSERT_EQ(third.BindVariableFile(path), EFI_SUCCESS);
  EXPECT_EQ(Global(third, u"PlatformLang"), Z("en-US"));
  EXPECT_EQ(Global(third, u"Lang"), Z("eng"));
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

// The size passed is exactly bytes.size(): an empty string becomes a write of size 0, which
// deletes the variable, and a missing terminator reaches the platform as it is.
EFI_STATUS SetGlobal(Platform &platform, const char16_t *name, const std::string &bytes, UINT32 attributes = kStored) {
  return platform.RuntimeServices()->SetVariable(name, &EFI_GLOBAL_VARIABLE_GUID, attributes, bytes.size(),
                                                 bytes.data());
}

TEST(Languages, SetVariableKeepsLangAndPlatformLangInStep) {
  Platform platform;
  ASSERT_EQ(SetGlobal(platform, u"PlatformLang", Z("fr-FR")), EFI_SUCCESS);
  EXPECT_EQ(Global(platform, u"Lang"), Z("fra"));
  EXPECT_EQ(platform.PlatformLanguage(), "fr-FR");
  // Now the other way round: writing the three-letter code must move PlatformLang from fr-FR back
  // to en-US.
  ASSERT_EQ(SetGlobal(platform, u"Lang", Z("eng")), EFI_SUCCESS);
  EXPECT_EQ(Global(platform, u"PlatformLang"), Z("en-US"));

  // Deleting one choice deletes the other: the platform is back on its default.
  ASSERT_EQ(SetGlobal(platform, u"Lang", ""), EFI_SUCCESS);
  EXPECT_EQ(Global(platform, u"PlatformLang"), "<none>");
  // The default is answered although no variable holds it; the deletion does not write en-US back.
  EXPECT_EQ(platform.PlatformLanguage(), "en-US");
  // French differs from the default and from the value written below, so a failed write that
  // changed either choice would show.
  ASSERT_EQ(SetGlobal(platform, u"PlatformLang", Z("fr-FR")), EFI_SUCCESS);
  EXPECT_EQ(Global(platform, u"Lang"), Z("fra"));

  // A store that cannot be saved (a directory took the file's place) keeps both as
  // they were.
  std::filesystem::path path = StorePath();
  std::filesystem::remove_all(path);
  ASSERT_EQ(platform.BindVariableFile(path.string()), EFI_SUCCESS);
  // Binding came first, while the path was free. Any file there must go before a directory can
  // take its name, and the entry inside keeps that directory from being removed or replaced as an
  // empty one could be.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path / "occupied");
  EXPECT_EQ(SetGlobal(platform, u"PlatformLang", Z("en-US")), EFI_DEVICE_ERROR);
  EXPECT_EQ(Global(platform, u"PlatformLang"), Z("fr-FR"));
  EXPECT_EQ(Global(platform, u"Lang"), Z("fra"));
  std::filesystem::remove_all(path.parent_path());
}

TEST(Languages, SetVariableRefusesLanguagesOutsideTheCodesAndKeepsTheCodesReadOnly) {
  Platform platform;
  struct {
    const char16_t *name;
    std::string value;
    UINT32 attributes;
    EFI_STATUS status;
  } cases[] = {
      {u"PlatformLang", Z("de-DE"), kStored, EFI_INVALID_PARAMETER},
      {u"PlatformLang", Z("xx"), kStored, EFI_INVALID_PARAMETER},
      {u"PlatformLang", Z("fr"), kStored, EFI_INVALID_PARAMETER},
      {u"PlatformLang", Z("fra"), kStored, EFI_INVALID_PARAMETER},
      {u"PlatformLang", "fr-FR", kStored, EFI_INVALID_PARAMETER},                                 // no terminator
      {u"PlatformLang", Z("fr-FR") + "x", kStored, EFI_INVALID_PARAMETER},                        // more after it
      {u"PlatformLang", Z("fr-FR"), kStored | EFI_VARIABLE_APPEND_WRITE, EFI_INVALID_PARAMETER},  // en-US, fr-FR
      {u"Lang", Z("deu"), kStored, EFI_INVALID_PARAMETER},
      {u"Lang", Z("fr-FR"), kStored, EFI_INVALID_PARAMETER},
      {u"Lang", "fra", kStored, EFI_INVALID_PARAMETER},
      {u"PlatformLangCodes", Z("en-US;fr-FR;de-DE"), kVolatile, EFI_WRITE_PROTECTED},
      {u"PlatformLangCodes", "", kVolatile, EFI_WRITE_PROTECTED},
      {u"LangCodes", Z("engfradeu"), kVolatile, EFI_WRITE_PROTECTED},
  };
  // All cases share one Platform, so a refused write that left a trace would also upset the cases
  // after it. The append case offers a valid value, but joined to the stored one it would give two
  // terminated strings.
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.value.begin(), c.value.end()));
    EXPECT_EQ(SetGlobal(platform, c.name, c.value, c.attributes), c.status);
    // All four variables are checked each time, because a write to one choice can move the other.
    EXPECT_EQ(Global(platform, u"PlatformLang"), Z("en-US"));
    EXPECT_EQ(Global(platform, u"Lang"), Z("eng"));
    EXPECT_EQ(Global(platform, u"PlatformLangCodes"), Z("en-US;fr-FR"));
    EXPECT_EQ(Global(platform, u"LangCodes"), Z("engfra"));
  }
}

TEST(Languages, SetPlatformLanguageSetsBothChoicesOrNothing) {
  Platform platform;
  EXPECT_EQ(platform.SetPlatformLanguage("fr-FR"), EFI_SUCCESS);
  EXPECT_EQ(Global(platform, u"PlatformLang"), Z("fr-FR"));
  EXPECT_EQ(Global(platform, u"Lang"), Z("fra"));
  // "fr" is only the start of an offered code, and the last entry is a list made of offered codes.
  // The empty string is refused here, whereas through SetVariable it deletes the choice.
  for (const char *bad : {"de-DE", "fr", "", "fr-FR;en-US"}) {
    EXPECT_EQ(platform.SetPlatformLanguage(bad), EFI_UNSUPPORTED) << bad;
  }
  EXPECT_EQ(platform.PlatformLanguage(), "fr-FR");
}

}  // namespace
