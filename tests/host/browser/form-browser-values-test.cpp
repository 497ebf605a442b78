// Values typed into questions: numerics shown and typed as signed decimal or
// hexadecimal (the steps of Left and Right at the ends of the range, and the refusals),
// and strings (their length limits and the bytes the driver's storage gets).
#include <gtest/gtest.h>

#include "browser-fixture.h"

namespace {

using namespace vesk::test;
using namespace ifr;

// Count: one byte, signed, -5..5 in steps of 2, at offset 0. Enabled: two bytes shown in
// hexadecimal, 0x10..0x1FF in steps of 0x10, at offset 2.
constexpr auto kNumbers = FormsPackage(Scope(
    FormSet(kSetGuid, 1, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID), DefaultStore(0, 0),
    VarStore(kSetGuid, 1, 8, "TestData"),
    Scope(Form(1, 3),
          Scope(Numeric<EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_INT_DEC>(
              {.Prompt = 5, .Help = 6, .QuestionId = kCountQuestion, .VarStoreId = 1, .VarOffset = 0}, 0xFB, 5, 2)),
          Scope(Numeric<EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_HEX>(
              {.Prompt = 7, .Help = 7, .QuestionId = kEnabledQuestion, .VarStoreId = 1, .VarOffset = 2}, 0x10, 0x1FF,
              0x10)))));

std::string LineWith(const std::string &screen, const std::string &prompt) {
  for (size_t start = 0; start < screen.size();) {
    size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    std::string line = screen.substr(start, end - start);
    if (line.size() > 2 && line.compare(2, prompt.size(), prompt) == 0) return line;
    start = end + 1;
  }
  return {};
}

struct Case {
  const char *keys;
  int count;          // the signed byte stored at offset 0 after F10
  const char *shown;  // Count's value on the last screen
};

TEST(FormBrowserNumbers, SignedValuesAreSteppedTypedAndStoredInTheirWidth) {
  const Case cases[] = {
      {"right\nright\nright\nf10\n", 5, "[5]"},        // 2, 4, then 5: the end of the range
      {"left\nleft\nleft\nf10\n", -5, "[-5]"},         // -2, -4, then -5
      {"left\nleft\nleft\nright\nf10\n", -3, "[-3]"},  // back up from the lower end
      // '-' outside the editor steps down, as Left does; Enter opens the editor first.
      {"-\nf10\n", -2, "[-2]"},
      {"enter\ntype -3\nenter\nf10\n", -3, "[-3]"},
      {"enter\ntype -5\nenter\nf10\n", -5, "[-5]"},
      {"type 3-\nenter\nf10\n", 3, "[3]"},  // a minus sign only leads
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keys);
    BrowserPlatform p;
    p.UpdateMainForms(ToBytes(kNumbers));
    p.Show(c.keys);
    EXPECT_EQ(static_cast<int8_t>(p.mainAccess.block[0]), c.count);
    EXPECT_EQ(p.mainAccess.block[1], 0);  // one byte wide: its neighbour untouched
    EXPECT_NE(LineWith(p.LastScreen(), "Count").find(c.shown), std::string::npos) << p.LastScreen();
  }
}

TEST(FormBrowserNumbers, HexadecimalValuesAreTypedAndShownInHex) {
  BrowserPlatform p;
  p.UpdateMainForms(ToBytes(kNumbers));
  p.Show("down\ntype 0x1f0\nenter\nf10\n");
  EXPECT_EQ(p.mainAccess.block[2], 0xF0);
  EXPECT_EQ(p.mainAccess.block[3], 0x01);
  EXPECT_NE(LineWith(p.LastScreen(), "Enabled").find("[0x1F0]"), std::string::npos) << p.LastScreen();
}

TEST(FormBrowserNumbers, ValuesOutsideTheRangeOrNoNumberAreRefused) {
  struct Refusal {
    const char *keys;
    const char *message;
  } refusals[] = {
      {"enter\ntype -7\nenter\n", "Please enter a value from -5 to 5."},
      {"type 6\nenter\n", "Please enter a value from -5 to 5."},
      {"enter\ntype -99999999999999999999\nenter\n", "Please enter a value from -5 to 5."},
      {"enter\ntype -\nenter\n", "Please type a number."},
      {"down\ntype 0x200\nenter\n", "Please enter a value from 0x10 to 0x1FF."},
      {"down\ntype 0xF\nenter\n", "Please enter a value from 0x10 to 0x1FF."},
      {"down\ntype 0x\nenter\n", "Please type a number."},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.keys);
    BrowserPlatform p;
    p.UpdateMainForms(ToBytes(kNumbers));
    p.Show(r.keys);
    EXPECT_NE(p.LastScreen().find(r.message), std::string::npos) << p.LastScreen();
    EXPECT_TRUE(p.mainAccess.Lines("route").empty());
    EXPECT_EQ(p.mainAccess.block, Bytes(8, 0));
  }
}

// Name: a string question of 2 to 6 characters at offset 2 of a 16-byte store, between
// two bytes that must stay as they are.
constexpr auto kName = FormsPackage(Scope(
    FormSet(kSetGuid, 1, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID), DefaultStore(0, 0),
    VarStore(kSetGuid, 1, 16, "TestData"),
    Scope(Form(1, 3),
          String({.Prompt = 5, .Help = 6, .QuestionId = kCountQuestion, .VarStoreId = 1, .VarOffset = 2}, 2, 6, 0))));

TEST(FormBrowserStrings, TypedTextIsStoredInTheQuestionsWidthAndItsLimitsHold) {
  struct Case {
    const char *keys;
    std::u16string stored;  // what the 12 bytes at offset 2 hold, zero-filled
    const char *message;    // or the refusal shown
  } cases[] = {
      {"type abc\nenter\nf10\n", u"abc", nullptr},
      {"type a b\nenter\nf10\n", u"a b", nullptr},
      {"type abcdefgh\nenter\nf10\n", u"abcdef", nullptr},  // no more than six are taken
      {"type abcx\nbackspace\nenter\nf10\n", u"abc", nullptr},
      {"type a\nenter\n", u"", "Please enter at least 2 characters."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keys);
    BrowserPlatform p;
    p.mainAccess.block.assign(16, 0xEE);
    p.UpdateMainForms(ToBytes(kName));
    p.Show(c.keys);
    if (c.message != nullptr) {
      EXPECT_NE(p.LastScreen().find(c.message), std::string::npos) << p.LastScreen();
      EXPECT_TRUE(p.mainAccess.Lines("route").empty());
      continue;
    }
    Bytes expected(16, 0xEE);
    for (size_t i = 0; i < 6; ++i) {
      char16_t ch = i < c.stored.size() ? c.stored[i] : 0;
      expected[2 + 2 * i] = static_cast<uint8_t>(ch);
      expected[3 + 2 * i] = static_cast<uint8_t>(ch >> 8);
    }
    EXPECT_EQ(p.mainAccess.block, expected);
    std::string shown(c.stored.begin(), c.stored.end());
    EXPECT_NE(LineWith(p.LastScreen(), "Count").find("[" + shown + "]"), std::string::npos) << p.LastScreen();
  }
}

// Count as one byte at offset 1 of the EFI variable "Cfg" (non-volatile, boot-service
// access), three bytes long; the browser reads and writes the variable itself.
Bytes VariableForms() {
  Bytes body = ToBytes(FormSet(kSetGuid, 1, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID));
  body[1] |= 0x80;
  Bytes store{EFI_IFR_VARSTORE_EFI_OP, 30, 2, 0};
  const auto *guid = reinterpret_cast<const uint8_t *>(&kSetGuid);
  store.insert(store.end(), guid, guid + 16);
  store.insert(store.end(), {EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, 0, 0, 3, 0});
  store.insert(store.end(), {'C', 'f', 'g', 0});
  body.insert(body.end(), store.begin(), store.end());
  Bytes form = ToBytes(Form(1, 3));
  form[1] |= 0x80;
  body.insert(body.end(), form.begin(), form.end());
  Bytes count = ToBytes(Scope(Numeric<EFI_IFR_NUMERIC_SIZE_1>(
      {.Prompt = 5, .Help = 6, .QuestionId = kCountQuestion, .VarStoreId = 2, .VarOffset = 1}, 0, 100, 1)));
  body.insert(body.end(), count.begin(), count.end());
  body.insert(body.end(), {EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2});
  return PackageAround(EFI_HII_PACKAGE_FORMS, body);
}

TEST(FormBrowserVariables, AnEfiVariableStoreIsReadAndWrittenWithItsAttributes) {
  constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  {
    BrowserPlatform p;
    p.platform.PutVariable(u"Cfg", kSetGuid, kAttributes, {1, 5, 9});
    p.UpdateMainForms(VariableForms());
    p.Show("type 7\nenter\nf10\n");
    EXPECT_NE(LineWith(p.console.screens.front(), "Count").find("[5]"), std::string::npos) << p.console.screens.front();
    std::vector<uint8_t> data;
    UINT32 attributes = 0;
    ASSERT_TRUE(p.platform.FetchVariable(u"Cfg", kSetGuid, &data, &attributes));
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 7, 9}));  // the other bytes as they were
    EXPECT_EQ(attributes, kAttributes);
    EXPECT_TRUE(p.mainAccess.Lines("route").empty());  // not the driver's buffer
    EXPECT_TRUE(p.LastScreen().find("Changes saved.") != std::string::npos) << p.LastScreen();
  }
  {
    // No variable yet: the store starts zeroed and the save creates it.
    BrowserPlatform p;
    p.UpdateMainForms(VariableForms());
    p.Show("type 42\nenter\nf10\n");
    std::vector<uint8_t> data;
    ASSERT_TRUE(p.platform.FetchVariable(u"Cfg", kSetGuid, &data));
    EXPECT_EQ(data, (std::vector<uint8_t>{0, 42, 0}));
  }
  {
    // A variable the platform protects: the failure is shown and nothing is written.
    BrowserPlatform p;
    p.platform.PutVariable(u"Cfg", kSetGuid, kAttributes, {1, 5, 9});
    p.platform.MarkVariableReadOnly(u"Cfg", kSetGuid);
    p.UpdateMainForms(VariableForms());
    p.Show("type 7\nenter\nf10\n");
    std::vector<uint8_t> data;
    ASSERT_TRUE(p.platform.FetchVariable(u"Cfg", kSetGuid, &data));
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 5, 9}));
    EXPECT_NE(p.LastScreen().find("Saving Cfg failed: Write Protected"), std::string::npos) << p.LastScreen();
  }
}

// Password, date and time questions as the browser shows their stored values: a password
// as one mark a character, a date and a time in fixed fields.
Bytes ShownKinds() {
  auto question = [](uint8_t op, uint16_t id, uint16_t offset, std::initializer_list<uint8_t> body) {
    Bytes out{op, static_cast<uint8_t>(13 + body.size())};
    for (uint16_t v : {id, id, id, uint16_t{1}, offset}) out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
    out.push_back(0);
    out.insert(out.end(), body);
    return out;
  };
  Bytes body = ToBytes(FormSet(kSetGuid, 1, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID));
  body[1] |= 0x80;
  Bytes store = ToBytes(VarStore(kSetGuid, 1, 24, "TestData"));
  body.insert(body.end(), store.begin(), store.end());
  Bytes form = ToBytes(Form(1, 3));
  form[1] |= 0x80;
  body.insert(body.end(), form.begin(), form.end());
  // Prompts 5, 7 and 8 are Count, Enabled and Level in the main strings.
  for (const Bytes &q : {question(EFI_IFR_PASSWORD_OP, 5, 0, {1, 0, 6, 0}), question(EFI_IFR_DATE_OP, 7, 12, {0}),
                         question(EFI_IFR_TIME_OP, 8, 16, {0})}) {
    body.insert(body.end(), q.begin(), q.end());
  }
  body.insert(body.end(), {EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2});
  return PackageAround(EFI_HII_PACKAGE_FORMS, body);
}

TEST(FormBrowserValues, PasswordsAreMaskedAndDatesAndTimesShownInTheirFields) {
  BrowserPlatform p;
  p.mainAccess.block.assign(24, 0);
  const char16_t secret[] = u"abc";
  for (size_t i = 0; i < 3; ++i) p.mainAccess.block[2 * i] = static_cast<uint8_t>(secret[i]);
  // 2026-07-04 at offset 12 (year, month, day); 09:05:30 at offset 16.
  p.mainAccess.block[12] = 2026 & 0xFF;
  p.mainAccess.block[13] = 2026 >> 8;
  p.mainAccess.block[14] = 7;
  p.mainAccess.block[15] = 4;
  p.mainAccess.block[16] = 9;
  p.mainAccess.block[17] = 5;
  p.mainAccess.block[18] = 30;
  p.UpdateMainForms(ShownKinds());
  p.Show("");
  const std::string screen = p.LastScreen();
  EXPECT_NE(LineWith(screen, "Count").find("[***]"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("abc"), std::string::npos) << screen;
  EXPECT_NE(LineWith(screen, "Enabled").find("[2026/07/04]"), std::string::npos) << screen;
  EXPECT_NE(LineWith(screen, "Level").find("[09:05:30]"), std::string::npos) << screen;
}

}  // namespace
