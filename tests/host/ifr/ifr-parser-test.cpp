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
  EXPECT_EQ(fs.FindForm(2), &fs.forms[1]);
  EXPECT_EQ(fs.FindForm(3), nullptr);
  const auto &st = fs.forms[0].statements;
  ASSERT_EQ(st.size(), 9u);
  EXPECT_EQ(st[0].kind, IfrStatementKind::kSubtitle);
  EXPECT_EQ(st[1].kind, IfrStatementKind::kNumeric);
  EXPECT_EQ(st[1].maximum, 100u);
  // The maximum of 100 would fit in one byte, so a width of 2 cannot have been worked out from the
  // range.
  EXPECT_EQ(vesk::host::QuestionStorageWidth(st[1]), 2u);
  ASSERT_EQ(st[3].options.size(), 2u);
  EXPECT_EQ(st[3].options[1].value, 1u);
  // Suppress-if and gray-out-if guard exactly the statement inside them.
  ASSERT_EQ(st[4].conditions.size(), 1u);
  EXPECT_EQ(st[4].conditions[0].kind, vesk::host::IfrConditionKind::kSuppress);
  EXPECT_TRUE(EvaluateCondition(st[4].conditions[0], nullptr));
  EXPECT_TRUE(st[5].conditions.empty());
  EXPECT_EQ(st[7].conditions[0].kind, vesk::host::IfrConditionKind::kGrayOut);
  EXPECT_EQ(vesk::host::QuestionStorageWidth(st[5]), 0u);  // an action holds no value
  EXPECT_EQ(st[6].refVariant, 1);
  EXPECT_EQ(st[6].refFormId, 2);
  EXPECT_EQ(st[8].refVariant, 3);
  EXPECT_TRUE(GuidEquals(st[8].refFormSet, kOtherSetGuid));
}

// A disable-if is settled while parsing, unlike a suppress-if, which is kept on the statement as a
// condition: a true one drops what it encloses, a false one leaves it in. The unknown opcode has
// its scope bit set, so the parser must skip to the matching END. Skipping the opcode's own four
// bytes alone would let text 4 through and then take that END for the form's.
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

// The expression is in postfix order and runs on a stack: the first opcode pushes whether question
// 7 equals 3, the second inverts the top. A lookup that gives 3 yields true, then false; one that
// gives 4 yields false, then true. The condition is built by hand, so no parsing is involved.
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
  // AND needs two values and the stack is empty, so the expression fails and counts as false
  // instead of popping what is not there.
  EXPECT_FALSE(EvaluateCondition(c, four));
}

struct DamageCase {
  const char *name;
  size_t at;     // offset in MainFormsPackage() to overwrite
  uint8_t byte;  // new value
  bool keepsFormSet;
};

class IfrParserDamage : public ::testing::TestWithParam<DamageCase> {};

// An opcode whose length is zero would never move the walk forward, so it has to end the walk with
// a message. In the form set's case 0x80 keeps the scope bit and clears the seven length bits; in
// the varstore's case 0x00 clears both.
TEST_P(IfrParserDamage, DamagedPackageStopsWithAMessageAndNeverReadsPastIt) {
  const DamageCase &c = GetParam();
  Bytes package = MainFormsPackage();
  // The largest size_t stands for the last byte of the package, which is the length byte of the
  // closing END. Writing 5 there makes that END claim five bytes where two are left.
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

// The form set stays open until its END, the last two bytes, so a cut at any size leaves it
// unfinished and it must be dropped rather than returned half read. The loop stops one short of
// the full size, since the whole package is sound. At size 0 the vector's pointer may be null, and
// the parser must still report an error.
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
  // The numeric is 17 bytes long: a 13-byte question header, its flags and three 1-byte numbers.
  // With the flags changed below it would need 13 + 1 + 6 = 20, so its last fields would be read
  // out of the opcodes that follow.
  Bytes bytes = ToBytes(package);
  // Package header 4, form set 23, form 6: the numeric's flags byte is at 4+23+6+13.
  bytes[4 + 23 + 6 + 13] = EFI_IFR_NUMERIC_SIZE_2;
  auto result = ParseFormPackage(bytes.data(), bytes.size());
  ASSERT_EQ(result.formSets.size(), 1u);
  // Form 1 stays in the list but is marked disabled. The numeric's length byte is still right, so
  // the walk can step over it and read form 2 as usual.
  EXPECT_TRUE(result.formSets[0].forms[0].disabled);
  EXPECT_FALSE(result.formSets[0].forms[1].disabled);
  EXPECT_EQ(result.errors.size(), 1u);
}

// The five reference kinds share one opcode, so the length alone tells which fields are there: 15
// bytes with a form id, 17 with a question id as well, 33 with a form set GUID, 35 with a device
// path string, and 13 for the question header alone. Variant numbers do not follow size: the
// shortest is variant 5.
TEST(IfrParser, RefVariantsAreToldApartByLength) {
  constexpr auto package = FormsPackage(
      Scope(FormSet(kSetGuid, 1, 1),
            Scope(Form(1, 1), Ref({.QuestionId = 1}, 2), Ref2({.QuestionId = 2}, 2, 9),
                  Ref3({.QuestionId = 3}, 2, 9, kOtherSetGuid), Ref4({.QuestionId = 4}, 2, 9, kOtherSetGuid, 12),
                  // REF5: the question header alone; its target is the question's value.
                  QuestionOpCode<13>(EFI_IFR_REF_OP, {.QuestionId = 5, .VarStoreId = 1, .VarOffset = 0}))));
  Bytes bytes = ToBytes(package);
  auto result = ParseFormPackage(bytes.data(), bytes.size());
  ASSERT_EQ(result.formSets.size(), 1u);
  const auto &st = result.formSets[0].forms[0].statements;
  ASSERT_EQ(st.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(st[i].refVariant, i + 1);
  EXPECT_EQ(st[1].refQuestionId, 9);
  EXPECT_EQ(st[3].refDevicePath, 12);
  // A REF5 has no form id. Where one would stand the next opcode already begins, so the field must
  // stay zero instead of being read from there.
  EXPECT_EQ(st[4].refFormId, 0);
  // Only REF5 keeps a value in storage.
  EXPECT_EQ(vesk::host::QuestionStorageWidth(st[0]), 0u);
  EXPECT_EQ(vesk::host::QuestionStorageWidth(st[4]), sizeof(EFI_HII_REF));
}

// Conditions as a driver writes them: the operand bytes of each expression opcode read
// at their offsets and widths, and evaluated against the questions' values.
namespace expressions {

// The length byte counts the two header bytes too, so the operands {7, 0, 3, 0} give 6. More than
// 125 operand bytes would run into the scope bit, which has to stay clear here.
Bytes Op(uint8_t code, std::initializer_list<uint8_t> operands) {
  Bytes out{code, static_cast<uint8_t>(2 + operands.size())};
  out.insert(out.end(), operands);
  return out;
}

// A form set whose one text statement (prompt 3) sits inside suppressif <expression>.
Bytes SuppressedText(const std::vector<Bytes> &expression) {
  Bytes body = ToBytes(FormSet(kSetGuid, 1, 1));
  body[1] |= 0x80;
  Bytes form = ToBytes(Form(1, 2));
  form[1] |= 0x80;
  body.insert(body.end(), form.begin(), form.end());
  body.insert(body.end(), {EFI_IFR_SUPPRESS_IF_OP, 0x82});
  for (const Bytes &op : expression) body.insert(body.end(), op.begin(), op.end());
  Bytes text = ToBytes(Text(3, 0, 0));
  body.insert(body.end(), text.begin(), text.end());
  // One END each for the suppress-if, the form and the form set, innermost first. The expression
  // opcodes open no scope and need none.
  for (int i = 0; i < 3; ++i) body.insert(body.end(), {EFI_IFR_END_OP, 2});
  Bytes package = PackageAround(EFI_HII_PACKAGE_FORMS, body);
  package.insert(package.end(), {0, 0, 0, 0});  // what follows the package in a list
  return package;
}

// Question 7 and 8 hold 3, question 9 holds 0x0506, question 10 a 64-bit value; no other
// question has a value.
std::optional<uint64_t> Values(EFI_QUESTION_ID id) {
  // Two questions share the value 3, so a comparison of two ids can succeed. The bytes of question
  // 10 all differ, so a value cut to 32 bits or read in the wrong byte order shows.
  switch (id) {
    case 7:
    case 8:
      return 3;
    case 9:
      return 0x0506;
    case 10:
      return 0x0102030405060708;
    default:
      return std::nullopt;
  }
}

struct Case {
  const char *name;
  std::vector<Bytes> expression;
  bool suppressed;
};

// Each expression goes the whole way from bytes in a package to a condition on the text and then
// to a result. Exactly one value must be left on the stack: two TRUE opcodes leave two, and OR
// after a single TRUE lacks an operand, so both count as false. Operands are compared in the order
// pushed: 5, then 3, then greater-than asks whether 5 > 3.
TEST(IfrParser, ConditionOperandsAreReadAtTheirOffsetsAndEvaluated) {
  // Operands are little-endian. In the list opcode the third and fourth bytes are the count: {9,
  // 0, 3, 0, 6, 5} claims three values but holds one, so it comes out false even though 0x0506 is
  // question 9's value. The uint32 row compares 0x01001234 with 0x1234, which differ only if the
  // upper two bytes are read.
  const Case cases[] = {
      {"eqidval equal", {Op(EFI_IFR_EQ_ID_VAL_OP, {7, 0, 3, 0})}, true},
      {"eqidval other", {Op(EFI_IFR_EQ_ID_VAL_OP, {7, 0, 4, 0})}, false},
      {"eqidval 16-bit value", {Op(EFI_IFR_EQ_ID_VAL_OP, {9, 0, 6, 5})}, true},
      {"eqidval no such question", {Op(EFI_IFR_EQ_ID_VAL_OP, {11, 0, 3, 0})}, false},
      {"eqidid same", {Op(EFI_IFR_EQ_ID_ID_OP, {7, 0, 8, 0})}, true},
      {"eqidid different", {Op(EFI_IFR_EQ_ID_ID_OP, {7, 0, 9, 0})}, false},
      {"eqidvallist holds", {Op(EFI_IFR_EQ_ID_VAL_LIST_OP, {9, 0, 3, 0, 1, 0, 6, 5, 9, 0})}, true},
      {"eqidvallist lacks", {Op(EFI_IFR_EQ_ID_VAL_LIST_OP, {9, 0, 2, 0, 1, 0, 6, 6})}, false},
      {"eqidvallist count past the opcode", {Op(EFI_IFR_EQ_ID_VAL_LIST_OP, {9, 0, 3, 0, 6, 5})}, false},
      {"eqidval cut short", {Op(EFI_IFR_EQ_ID_VAL_OP, {7, 0})}, false},
      {"questionref equals uint64",
       {Op(EFI_IFR_QUESTION_REF1_OP, {10, 0}), Op(EFI_IFR_UINT64_OP, {8, 7, 6, 5, 4, 3, 2, 1}),
        Op(EFI_IFR_EQUAL_OP, {})},
       true},
      {"uint16 equals uint32",
       {Op(EFI_IFR_UINT16_OP, {0x34, 0x12}), Op(EFI_IFR_UINT32_OP, {0x34, 0x12, 0, 0}), Op(EFI_IFR_EQUAL_OP, {})},
       true},
      {"uint32 reads four bytes",
       {Op(EFI_IFR_UINT32_OP, {0x34, 0x12, 0, 1}), Op(EFI_IFR_UINT16_OP, {0x34, 0x12}), Op(EFI_IFR_NOT_EQUAL_OP, {})},
       true},
      {"greater than, operands in order",
       {Op(EFI_IFR_UINT8_OP, {5}), Op(EFI_IFR_UINT8_OP, {3}), Op(EFI_IFR_GREATER_THAN_OP, {})},
       true},
      {"less than, operands in order",
       {Op(EFI_IFR_UINT8_OP, {5}), Op(EFI_IFR_UINT8_OP, {3}), Op(EFI_IFR_LESS_THAN_OP, {})},
       false},
      {"less or equal at equal",
       {Op(EFI_IFR_UINT8_OP, {3}), Op(EFI_IFR_QUESTION_REF1_OP, {7, 0}), Op(EFI_IFR_LESS_EQUAL_OP, {})},
       true},
      {"greater or equal below",
       {Op(EFI_IFR_UINT8_OP, {2}), Op(EFI_IFR_QUESTION_REF1_OP, {7, 0}), Op(EFI_IFR_GREATER_EQUAL_OP, {})},
       false},
      {"and", {Op(EFI_IFR_TRUE_OP, {}), Op(EFI_IFR_ONE_OP, {}), Op(EFI_IFR_AND_OP, {})}, true},
      {"and with false", {Op(EFI_IFR_TRUE_OP, {}), Op(EFI_IFR_ZERO_OP, {}), Op(EFI_IFR_AND_OP, {})}, false},
      {"or", {Op(EFI_IFR_FALSE_OP, {}), Op(EFI_IFR_ONES_OP, {}), Op(EFI_IFR_OR_OP, {})}, true},
      {"not of eqidval", {Op(EFI_IFR_EQ_ID_VAL_OP, {7, 0, 4, 0}), Op(EFI_IFR_NOT_OP, {})}, true},
      {"two values left", {Op(EFI_IFR_TRUE_OP, {}), Op(EFI_IFR_TRUE_OP, {})}, false},
      {"operator without operands", {Op(EFI_IFR_TRUE_OP, {}), Op(EFI_IFR_OR_OP, {})}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes package = SuppressedText(c.expression);
    // The size leaves out the four zero bytes appended behind the package, so the parser must stop
    // at the package's end even though readable memory goes on.
    auto result = ParseFormPackage(package.data(), package.size() - 4);
    // The message is built only when the check fails, so front() is not called on an empty list.
    // An expression that cannot be evaluated, such as the one cut short, is not a parse error
    // either.
    EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    ASSERT_EQ(result.formSets.size(), 1u);
    const auto &statements = result.formSets[0].forms.at(0).statements;
    ASSERT_EQ(statements.size(), 1u);
    ASSERT_EQ(statements[0].conditions.size(), 1u);
    EXPECT_EQ(statements[0].conditions[0].kind, vesk::host::IfrConditionKind::kSuppress);
    EXPECT_EQ(EvaluateCondition(statements[0].conditions[0], Values), c.suppressed);
  }
}

}  // namespace expressions

// Every statement kind the browser shows, its fields read at their offsets; defaults
// nested in a question; a modal form.
namespace statements {

void Put16(Bytes &b, uint16_t v) { b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }

// A question opcode: prompt and help are the question id; storage 1 at `offset`.
Bytes Question(uint8_t op, uint16_t id, uint16_t offset, std::initializer_list<uint8_t> body, bool scope = false) {
  // The fixed part is 13 bytes: opcode and length, five 16-bit fields and the question flags. A
  // numeric with 7 body bytes and a scope gets 20 | 0x80 = 0x94.
  Bytes out{op, static_cast<uint8_t>((13 + body.size()) | (scope ? 0x80 : 0))};
  Put16(out, id);
  Put16(out, id);
  Put16(out, id);
  Put16(out, 1);
  Put16(out, offset);
  out.push_back(0);
  out.insert(out.end(), body);
  return out;
}

// Puts the statements into the single form of a form set that has 32 bytes of storage under id 1,
// the id Question writes. Just two ENDs follow, for the form and the form set, so a statement that
// opens a scope must bring its own END.
Bytes Package(const std::vector<Bytes> &statements) {
  Bytes body = ToBytes(FormSet(kSetGuid, 1, 1));
  body[1] |= 0x80;
  Bytes store = ToBytes(VarStore(kSetGuid, 1, 32, "Data"));
  body.insert(body.end(), store.begin(), store.end());
  Bytes form = ToBytes(Form(1, 2));
  form[1] |= 0x80;
  body.insert(body.end(), form.begin(), form.end());
  for (const Bytes &s : statements) body.insert(body.end(), s.begin(), s.end());
  body.insert(body.end(), {EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2});
  return PackageAround(EFI_HII_PACKAGE_FORMS, body);
}

TEST(IfrParser, EveryStatementKindIsReadWithItsFields) {
  // The body is the flags, minimum 0, maximum 0xFFFF and step 1, each number two bytes wide. The
  // scope is left open so that the defaults below belong to this question; the last entry of the
  // list closes it.
  Bytes numeric = Question(EFI_IFR_NUMERIC_OP, 0x45, 10, {EFI_IFR_NUMERIC_SIZE_2, 0, 0, 0xFF, 0xFF, 1, 0}, true);
  const Bytes defaults[] = {{EFI_IFR_DEFAULT_OP, 7, 0, 0, EFI_IFR_TYPE_NUM_SIZE_16, 0x34, 0x12},
                            {EFI_IFR_DEFAULT_OP, 7, 1, 0, EFI_IFR_TYPE_NUM_SIZE_16, 7, 0},
                            {EFI_IFR_END_OP, 2}};
  for (const Bytes &d : defaults) numeric.insert(numeric.end(), d.begin(), d.end());
  Bytes reset{EFI_IFR_RESET_BUTTON_OP, 8, 9, 0, 9, 0, 1, 0};
  Bytes package = Package({
      Question(EFI_IFR_PASSWORD_OP, 0x40, 0, {2, 0, 8, 0}),
      Question(EFI_IFR_DATE_OP, 0x41, 16, {0x07}),
      Question(EFI_IFR_TIME_OP, 0x42, 20, {0x03}),
      Question(EFI_IFR_ORDERED_LIST_OP, 0x43, 24, {4, 1}),
      reset,
      numeric,
      {EFI_IFR_MODAL_TAG_OP, 2},
  });
  auto result = ParseFormPackage(package.data(), package.size());
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  ASSERT_EQ(result.formSets.size(), 1u);
  const auto &form = result.formSets[0].forms.at(0);
  // The modal tag stands last in the form, so it has to mark the form around it and not what
  // follows. It is no statement itself: seven entries give six statements.
  EXPECT_TRUE(form.modal);
  const auto &st = form.statements;
  ASSERT_EQ(st.size(), 6u);
  EXPECT_EQ(st[0].kind, IfrStatementKind::kPassword);
  EXPECT_EQ(st[0].minimum, 2u);
  EXPECT_EQ(st[0].maximum, 8u);
  // A stored password character takes two bytes, so the width is 8 * 2 = 16, from the maximum
  // length.
  EXPECT_EQ(vesk::host::QuestionStorageWidth(st[0]), 16u);
  EXPECT_EQ(st[1].kind, IfrStatementKind::kDate);
  EXPECT_EQ(st[1].flags, 0x07);
  EXPECT_EQ(st[1].varOffset, 16);
  EXPECT_EQ(st[2].kind, IfrStatementKind::kTime);
  EXPECT_EQ(st[2].flags, 0x03);
  EXPECT_EQ(st[3].kind, IfrStatementKind::kOrderedList);
  EXPECT_EQ(st[3].maximum, 4u);
  EXPECT_EQ(st[3].flags, 1);
  EXPECT_EQ(st[3].questionId, 0x43);
  EXPECT_EQ(vesk::host::QuestionStorageWidth(st[3]), 4u);  // one byte a container
  EXPECT_EQ(st[4].kind, IfrStatementKind::kResetButton);
  EXPECT_FALSE(st[4].isQuestion);
  EXPECT_EQ(st[4].prompt, 9);
  EXPECT_EQ(st[4].minimum, 1u);  // the default store it resets to
  EXPECT_EQ(st[5].kind, IfrStatementKind::kNumeric);
  EXPECT_EQ(st[5].maximum, 0xFFFFu);
  using Default = std::pair<EFI_DEFAULT_ID, uint64_t>;
  EXPECT_EQ(st[5].defaults, (std::vector<Default>{{0, 0x1234}, {1, 7}}));
  for (const auto &s : st) EXPECT_TRUE(s.conditions.empty());
}

TEST(IfrParser, AQuestionShorterThanItsKindDisablesTheForm) {
  for (uint8_t op : {EFI_IFR_PASSWORD_OP, EFI_IFR_DATE_OP, EFI_IFR_TIME_OP, EFI_IFR_ORDERED_LIST_OP}) {
    Bytes shortened = Question(op, 0x40, 0, {});  // the fields after the question header are missing
    // A whole date question goes first, so the count of one below shows that only the short
    // question is missing from the list, although the form as a whole is disabled.
    Bytes package = Package({Question(EFI_IFR_DATE_OP, 0x41, 16, {0}), shortened});
    auto result = ParseFormPackage(package.data(), package.size());
    ASSERT_EQ(result.formSets.size(), 1u) << int(op);
    ASSERT_EQ(result.formSets[0].forms.size(), 1u) << int(op);
    EXPECT_TRUE(result.formSets[0].forms[0].disabled) << int(op);
    EXPECT_EQ(result.formSets[0].forms[0].statements.size(), 1u) << int(op);  // the short one is not kept
    EXPECT_EQ(result.errors.size(), 1u) << int(op);
  }
}

}  // namespace statements

// How the walk treats opcodes in the wrong place or too short for their records: each
// is reported at its offset, and only what it holds is lost.
namespace structure {

using statements::Put16;

Bytes Scoped(Bytes op) {
  op[1] |= EFI_IFR_SCOPE_BIT;
  return op;
}

const Bytes kEnd{EFI_IFR_END_OP, 2};
const Bytes kSet = Scoped(ToBytes(FormSet(kSetGuid, 1, 1)));
Bytes Frm(uint16_t id, uint16_t title) { return Scoped(ToBytes(Form(id, title))); }
Bytes Txt(uint16_t prompt) { return ToBytes(Text(prompt, 0, 0)); }
// The first `length` bytes of `op`, its length byte saying so.
Bytes Cut(Bytes op, size_t length) {
  // The scope bit survives the cut, so the ENDs behind the opcode still have something to close: a
  // 23-byte form set cut to 20 gets 0x94. The length must not exceed the opcode's size, as resize
  // would then add zero bytes.
  op.resize(length);
  op[1] = static_cast<uint8_t>((op[1] & EFI_IFR_SCOPE_BIT) | length);
  return op;
}

// A forms package of the opcodes given, as they stand.
Bytes Raw(const std::vector<Bytes> &ops) {
  Bytes body;
  for (const Bytes &op : ops) body.insert(body.end(), op.begin(), op.end());
  return PackageAround(EFI_HII_PACKAGE_FORMS, body);
}

// "[V<id><b|e|n>:<name> F<id>t<title>(<prompt>, ...)]" a form set, "!" after a disabled
// form's title, "c" after a prompt for each condition on it.
std::string Summary(const vesk::host::IfrParseResult &result) {
  std::string out;
  for (const auto &fs : result.formSets) {
    out += "[";
    // The kind indexes the string: 0 gives b, 1 gives e, 2 gives n. A further kind needs a letter
    // here, as 3 would pick the terminating zero.
    for (const auto &vs : fs.varStores) out += "V" + std::to_string(vs.id) + "ben"[vs.kind] + ":" + vs.name + " ";
    for (const auto &form : fs.forms) {
      out += "F" + std::to_string(form.id) + "t" + std::to_string(form.title) + (form.disabled ? "!" : "") + "(";
      for (const auto &s : form.statements) {
        out += std::to_string(s.prompt) + std::string(s.conditions.size(), 'c') + ",";
      }
      out += ")";
    }
    out += "]";
  }
  return out;
}

Bytes FormMap(uint16_t id, uint16_t title) {
  // Four bytes of header and form id plus one method, a 2-byte title and a 16-byte GUID, make 22.
  // Cut to 4, the opcode keeps its id but has no method to take a title from.
  Bytes op{EFI_IFR_FORM_MAP_OP, static_cast<uint8_t>((4 + 18) | EFI_IFR_SCOPE_BIT)};
  Put16(op, id);
  Put16(op, title);
  op.insert(op.end(), reinterpret_cast<const uint8_t *>(&kOtherSetGuid),
            reinterpret_cast<const uint8_t *>(&kOtherSetGuid) + 16);
  return op;
}

Bytes NameValueStore(uint16_t id) {
  Bytes op{EFI_IFR_VARSTORE_NAME_VALUE_OP, 20};
  Put16(op, id);
  op.insert(op.end(), reinterpret_cast<const uint8_t *>(&kSetGuid), reinterpret_cast<const uint8_t *>(&kSetGuid) + 16);
  return op;
}

Bytes EfiStore(uint16_t id, uint32_t attributes, uint16_t size, const char *name) {
  Bytes op{EFI_IFR_VARSTORE_EFI_OP, 0};
  Put16(op, id);
  op.insert(op.end(), reinterpret_cast<const uint8_t *>(&kSetGuid), reinterpret_cast<const uint8_t *>(&kSetGuid) + 16);
  Put16(op, static_cast<uint16_t>(attributes));
  Put16(op, static_cast<uint16_t>(attributes >> 16));
  Put16(op, size);
  for (const char *c = name; *c != 0; ++c) op.push_back(static_cast<uint8_t>(*c));
  op.push_back(0);
  op[1] = static_cast<uint8_t>(op.size());
  return op;
}

// Offsets in the messages count from the start of the package, including its 4-byte header: a form
// set of 23 bytes, a form of 6 and a text of 8 put the nested form set at 4 + 23 + 6 + 8 = 41 =
// 0x29. It is skipped up to its own END, so text 7 goes while text 4 behind it still lands in form
// 1.
TEST(IfrParser, OpcodesOutOfPlaceOrTooShortAreReportedAndOnlyTheirContentIsLost) {
  const Bytes store = ToBytes(VarStore(kSetGuid, 3, 8, "Data"));
  const Bytes oneOf = Scoped(ToBytes(OneOf<EFI_IFR_NUMERIC_SIZE_1>({.Prompt = 3, .QuestionId = 1}, 0, 1, 0)));
  // Whole, the option is 7 bytes; cut to 5 it loses its type and value. Its question stays listed,
  // but the form around that question is disabled.
  const Bytes option = ToBytes(OneOfOption<EFI_IFR_TYPE_NUM_SIZE_8>(4, 0, 1));
  // Two of these nested put two ENDs ahead of the guarded text, and only a walk that counts scopes
  // knows that neither of them closes the suppress-if.
  const Bytes map = Scoped(Bytes{EFI_IFR_MAP_OP, 2});
  struct Case {
    const char *name;
    std::vector<Bytes> ops;
    std::string summary;
    // The complete list in order. An empty one means that nothing is reported, even for statements
    // outside any form, which are dropped silently.
    std::vector<std::string> errors;
  } cases[] = {
      {"END with nothing open",
       {kSet, Frm(1, 2), Txt(3), kEnd, kEnd, kEnd},
       "[F1t2(3,)]",
       {"END without an open scope at offset 0x002D"}},
      {"form set inside a form",
       {kSet, Frm(1, 2), Txt(3), kSet, Frm(5, 6), Txt(7), kEnd, kEnd, Txt(4), kEnd, kEnd},
       "[F1t2(3,4,)]",
       {"form set nested in another scope at offset 0x0029"}},
      {"form set too short, the next one read",
       {Cut(kSet, 20), Frm(1, 2), Txt(9), kEnd, kEnd, kSet, Frm(1, 2), Txt(3), kEnd, kEnd},
       "[F1t2(3,)]",
       {"form set opcode at offset 0x0004 is too short"}},
      {"form too short, the next one read",
       {kSet, Cut(Frm(7, 8), 4), Txt(9), kEnd, Frm(1, 2), Txt(3), kEnd, kEnd},
       "[F1t2(3,)]",
       {"form opcode at offset 0x001B is too short"}},
      {"form map titled by its first method", {kSet, FormMap(4, 8), Txt(3), kEnd, kEnd}, "[F4t8(3,)]", {}},
      {"form map without a method",
       {kSet, Cut(FormMap(4, 8), 4), Txt(3), kEnd, kEnd},
       "[]",
       {"form map opcode at offset 0x001B is too short"}},
      {"storage of every kind",
       {kSet, store, NameValueStore(5), EfiStore(6, 7, 4, "Efi"), kEnd},
       "[V3b:Data V5n: V6e:Efi ]",
       {}},
      {"storage too short or numbered 0",
       {kSet, Cut(store, 10), Cut(NameValueStore(5), 19), ToBytes(VarStore(kSetGuid, 0, 8, "Zero")), store, kEnd},
       "[V3b:Data ]",
       {"variable store opcode at offset 0x001B is too short", "variable store opcode at offset 0x0025 is too short",
        "variable store at offset 0x0038 has the invalid id 0"}},
      {"option shorter than its fields",
       {kSet, Frm(1, 2), oneOf, Cut(option, 5), kEnd, kEnd, kEnd},
       "[F1t2!(3,)]",
       {"opcode at offset 0x0032 is shorter than its fields; its form is disabled"}},
      {"statements and defaults outside any form or question",
       {Txt(9), kSet, Txt(9), ToBytes(Default<EFI_IFR_TYPE_NUM_SIZE_8>(0, 1)), Frm(1, 2),
        ToBytes(Default<EFI_IFR_TYPE_NUM_SIZE_8>(0, 1)), Txt(3), kEnd, kEnd},
       "[F1t2(3,)]",
       {}},
      // A scoped expression opcode, itself holding one: its END closes it, not the condition.
      {"scoped expression inside a condition",
       {kSet, Frm(1, 2), Scoped(ToBytes(SuppressIf())), map, ToBytes(True()), map, ToBytes(True()), kEnd, kEnd, Txt(3),
        kEnd, Txt(4), kEnd, kEnd},
       "[F1t2(3c,4,)]",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes package = Raw(c.ops);
    auto result = ParseFormPackage(package.data(), package.size());
    EXPECT_EQ(Summary(result), c.summary);
    EXPECT_EQ(result.errors, c.errors);
  }
}

}  // namespace structure

}  // namespace
