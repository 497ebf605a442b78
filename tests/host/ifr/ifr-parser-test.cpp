// The browser's IFR reading: what it keeps of a sound package, and how it stops on a
// damaged one.
#include <gtest/gtest.h>

#include "browser-fixture.h"
#include "host/ifr/ifr-parser.h"
#include "support/memory.h"

namespace {

using namespace vesk::test;
using namespace ifr;
using vesk::host::EvaluateCondition;
using vesk::host::IfrStatementKind;
using vesk::host::ParseFormPackage;

TEST(IfrParser, MainTestFormSetIsReadWithItsStatementsConditionsAndStorage) {
  Bytes package = MainFormsPackage();
  auto result = ParseFormPackage(package.data(), package.size());
  EXPECT_TRUE(result.errors.empty());
  ASSERT_EQ(result.formSets.size(), 1u);
  const auto &fs = result.formSets[0];
  EXPECT_TRUE(fs.HasClass(EFI_HII_PLATFORM_SETUP_FORMSET_GUID));
  EXPECT_TRUE(fs.Matches(kSetGuid));
  ASSERT_EQ(fs.varStores.size(), 1u);
  EXPECT_EQ(fs.varStores[0].name, "TestData");
  EXPECT_EQ(fs.varStores[0].size, 8);
  ASSERT_EQ(fs.forms.size(), 2u);
  const auto &st = fs.forms[0].statements;
  ASSERT_EQ(st.size(), 9u);
  EXPECT_EQ(st[0].kind, IfrStatementKind::kSubtitle);
  EXPECT_EQ(st[1].kind, IfrStatementKind::kNumeric);
  EXPECT_EQ(st[1].maximum, 100u);
  EXPECT_EQ(vesk::host::QuestionStorageWidth(st[1]), 2u);
  ASSERT_EQ(st[3].options.size(), 2u);
  EXPECT_EQ(st[3].options[1].value, 1u);
  // Suppress-if and gray-out-if guard exactly the statement inside them.
  ASSERT_EQ(st[4].conditions.size(), 1u);
  EXPECT_EQ(st[4].conditions[0].kind, vesk::host::IfrConditionKind::kSuppress);
  EXPECT_TRUE(EvaluateCondition(st[4].conditions[0], nullptr));
  EXPECT_TRUE(st[5].conditions.empty());
  EXPECT_EQ(st[7].conditions[0].kind, vesk::host::IfrConditionKind::kGrayOut);
  EXPECT_EQ(st[6].refVariant, 1);
  EXPECT_EQ(st[6].refFormId, 2);
  EXPECT_EQ(st[8].refVariant, 3);
  EXPECT_TRUE(GuidEquals(st[8].refFormSet, kOtherSetGuid));
}

TEST(IfrParser, ConstantDisableIfLeavesItsStatementOutAndUnknownOpcodesAreSkippedWithTheirScope) {
  constexpr auto package =
      FormsPackage(Scope(FormSet(kSetGuid, 1, 1), Scope(Form(1, 1), Scope(DisableIf(), True(), Text(2, 0, 0)),
                                                        Scope(DisableIf(), False(), Text(3, 0, 0)),
                                                        // 0x7E is no opcode: it and the text inside it go.
                                                        Scope(OpCode<4>(0x7E), Text(4, 0, 0)), Text(5, 0, 0))));
  Bytes bytes = ToBytes(package);
  auto result = ParseFormPackage(bytes.data(), bytes.size());
  ASSERT_EQ(result.formSets.size(), 1u);
  const auto &st = result.formSets[0].forms[0].statements;
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].prompt, 3);
  EXPECT_EQ(st[1].prompt, 5);
}

TEST(IfrParser, ConditionsOnQuestionValuesAreEvaluatedWithTheLookup) {
  vesk::host::IfrCondition c;
  c.expression = {{.opcode = EFI_IFR_EQ_ID_VAL_OP, .questionId = 7, .value = 3}, {.opcode = EFI_IFR_NOT_OP}};
  auto three = [](EFI_QUESTION_ID id) -> std::optional<uint64_t> {
    return id == 7 ? std::optional<uint64_t>(3) : std::nullopt;
  };
  auto four = [](EFI_QUESTION_ID) -> std::optional<uint64_t> { return 4; };
  EXPECT_FALSE(EvaluateCondition(c, three));
  EXPECT_TRUE(EvaluateCondition(c, four));
  // An expression the browser cannot evaluate leaves the item alone.
  c.expression = {{.opcode = EFI_IFR_TO_STRING_OP}};
  EXPECT_FALSE(EvaluateCondition(c, four));
  c.expression = {{.opcode = EFI_IFR_AND_OP}};
  EXPECT_FALSE(EvaluateCondition(c, four));
}

struct DamageCase {
  const char *name;
  size_t at;     // offset in MainFormsPackage() to overwrite
  uint8_t byte;  // new value
  bool keepsFormSet;
};

class IfrParserDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(IfrParserDamage, DamagedPackageStopsWithAMessageAndNeverReadsPastIt) {
  const DamageCase &c = GetParam();
  Bytes package = MainFormsPackage();
  size_t at = c.at == static_cast<size_t>(-1) ? package.size() - 1 : c.at;
  ASSERT_LT(at, package.size());
  package[at] = c.byte;
  // An exact-size copy, so that a read past the package is caught by the sanitizers.
  std::vector<uint8_t> exact(package);
  auto result = ParseFormPackage(exact.data(), exact.size());
  EXPECT_FALSE(result.errors.empty());
  EXPECT_EQ(result.formSets.size(), c.keepsFormSet ? 1u : 0u);
}

// Offsets into the main package: 4 form set opcode, 5 its length byte; the varstore
// starts at 4 + 23 + 16 + 6 = 49.
INSTANTIATE_TEST_SUITE_P(Damage, IfrParserDamage,
                         ::testing::Values(DamageCase{"ZeroLengthFormSet", 5, 0x80, false},
                                           DamageCase{"LastEndRunsPastPackage", static_cast<size_t>(-1), 0x05, false},
                                           DamageCase{"ZeroLengthVarStore", 50, 0x00, false}),
                         [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

TEST(IfrParser, EveryTruncationOfAPackageDropsTheOpenFormSet) {
  Bytes package = MainFormsPackage();
  for (size_t size = 0; size < package.size(); ++size) {
    std::vector<uint8_t> cut(package.begin(), package.begin() + size);
    auto result = ParseFormPackage(cut.data(), cut.size());
    EXPECT_TRUE(result.formSets.empty()) << size;
    EXPECT_FALSE(result.errors.empty()) << size;
  }
}

TEST(IfrParser, ShortQuestionDisablesItsFormOnly) {
  // A numeric whose length claims 2-byte bounds but has room for 1-byte ones.
  constexpr auto package =
      FormsPackage(Scope(FormSet(kSetGuid, 1, 1),
                         Scope(Form(1, 1), Numeric<EFI_IFR_NUMERIC_SIZE_1>({.Prompt = 2, .QuestionId = 1}, 0, 9, 0)),
                         Scope(Form(2, 1), Text(3, 0, 0))));
  Bytes bytes = ToBytes(package);
  // Package header 4, form set 23, form 6: the numeric's flags byte is at 4+23+6+13.
  bytes[4 + 23 + 6 + 13] = EFI_IFR_NUMERIC_SIZE_2;
  auto result = ParseFormPackage(bytes.data(), bytes.size());
  ASSERT_EQ(result.formSets.size(), 1u);
  EXPECT_TRUE(result.formSets[0].forms[0].disabled);
  EXPECT_FALSE(result.formSets[0].forms[1].disabled);
  EXPECT_EQ(result.errors.size(), 1u);
}

TEST(IfrParser, RefVariantsAreToldApartByLength) {
  constexpr auto package = FormsPackage(
      Scope(FormSet(kSetGuid, 1, 1),
            Scope(Form(1, 1), Ref({.QuestionId = 1}, 2), Ref2({.QuestionId = 2}, 2, 9),
                  Ref3({.QuestionId = 3}, 2, 9, kOtherSetGuid), Ref4({.QuestionId = 4}, 2, 9, kOtherSetGuid, 12))));
  Bytes bytes = ToBytes(package);
  auto result = ParseFormPackage(bytes.data(), bytes.size());
  ASSERT_EQ(result.formSets.size(), 1u);
  const auto &st = result.formSets[0].forms[0].statements;
  ASSERT_EQ(st.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(st[i].refVariant, i + 1);
  EXPECT_EQ(st[1].refQuestionId, 9);
  EXPECT_EQ(st[3].refDevicePath, 12);
}

}  // namespace
