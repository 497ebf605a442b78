// Dependency expressions: the checks every section body passes before it is evaluated,
// the value of each opcode and of nested programs, the listing, and the description
// compiler that writes them.
#include "host/dxe/dependency.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "host/helpers/names.h"
#include "host/pi/firmware-volume.h"
#include "support/memory.h"
#include "uefi/pcd.h"
#include "uefi/pi-dependency.h"

namespace vesk::host {
namespace {

// kA and kB are installed, kC is not.
constexpr EFI_GUID kA = {0xA0000001, 0x0001, 0x4001, {0x80, 1, 2, 3, 4, 5, 6, 7}};
constexpr EFI_GUID kB = {0xB0000002, 0x0002, 0x4002, {0x80, 1, 2, 3, 4, 5, 6, 7}};
constexpr EFI_GUID kC = {0xC0000003, 0x0003, 0x4003, {0x80, 1, 2, 3, 4, 5, 6, 7}};

// Stands in for the protocol database: the evaluator calls it for the GUIDs it meets, so presence
// is decided here and needs no platform.
bool Installed(const EFI_GUID &guid) { return GuidEquals(guid, kA) || GuidEquals(guid, kB); }

// Program pieces: an opcode, or an opcode with its GUID operand.
std::vector<uint8_t> Op(uint8_t op) { return {op}; }
// Appends the GUID's 16 bytes as they lie in memory, making a 17-byte piece. The byte offsets in
// the expected messages build on that size: two pushes and an AND take 35 bytes.
std::vector<uint8_t> Op(uint8_t op, const EFI_GUID &guid) {
  std::vector<uint8_t> bytes{op};
  const auto *g = reinterpret_cast<const uint8_t *>(&guid);
  bytes.insert(bytes.end(), g, g + sizeof guid);
  return bytes;
}
std::vector<uint8_t> Push(const EFI_GUID &guid) { return Op(EFI_DEP_PUSH, guid); }
// Joins the pieces without any check, which lets the same helper build malformed programs as well
// as valid ones.
std::vector<uint8_t> Program(std::initializer_list<std::vector<uint8_t>> pieces) {
  std::vector<uint8_t> bytes;
  for (const auto &piece : pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
  return bytes;
}
std::vector<uint8_t> Repeat(uint8_t op, size_t n) { return std::vector<uint8_t>(n, op); }

const auto kAnd = Op(EFI_DEP_AND), kOr = Op(EFI_DEP_OR), kNot = Op(EFI_DEP_NOT), kTrue = Op(EFI_DEP_TRUE),
           kFalse = Op(EFI_DEP_FALSE), kEnd = Op(EFI_DEP_END), kSor = Op(EFI_DEP_SOR);

// The value is the result expected with kA and kB present and kC absent.
struct ValueCase {
  const char *what;
  std::vector<uint8_t> bytes;
  bool value;
};

TEST(DependencyExpression, EachOpcodeAndNestingEvaluateAgainstTheInstalledProtocols) {
  // For "nested" the stack goes 1 0 0, NOT gives 1 0 1, OR 1 1, AND 1, and OR with FALSE leaves 1.
  // "nested negation" goes 1 1 0, OR 1 1, NOT 1 0, AND 0, NOT 1. "a full stack" pushes 64 values,
  // the most allowed, and 63 ANDs bring them down to the single value END needs.
  const ValueCase cases[] = {
      {"TRUE", Program({kTrue, kEnd}), true},
      {"FALSE", Program({kFalse, kEnd}), false},
      {"PUSH installed", Program({Push(kA), kEnd}), true},
      {"PUSH absent", Program({Push(kC), kEnd}), false},
      {"AND both", Program({Push(kA), Push(kB), kAnd, kEnd}), true},
      {"AND one absent", Program({Push(kA), Push(kC), kAnd, kEnd}), false},
      {"OR one present", Program({Push(kC), Push(kA), kOr, kEnd}), true},
      {"OR none", Program({Push(kC), kFalse, kOr, kEnd}), false},
      {"NOT absent", Program({Push(kC), kNot, kEnd}), true},
      {"NOT present", Program({Push(kA), kNot, kEnd}), false},
      // (A AND (C OR NOT C)) OR FALSE
      {"nested", Program({Push(kA), Push(kC), Push(kC), kNot, kOr, kAnd, kFalse, kOr, kEnd}), true},
      // NOT (A AND NOT (B OR C))
      {"nested negation", Program({Push(kA), Push(kB), Push(kC), kOr, kNot, kAnd, kNot, kEnd}), true},
      // The operand order of AND matters to nothing but the stack.
      {"left operand deep", Program({Push(kC), Push(kA), Push(kB), kAnd, kAnd, kEnd}), false},
      {"SOR keeps the program", Program({kSor, Push(kA), kEnd}), true},
      {"a full stack",
       Program({Repeat(EFI_DEP_TRUE, kDependencyStackDepth), Repeat(EFI_DEP_AND, kDependencyStackDepth - 1), kEnd}),
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    DependencyExpression e;
    std::string reason;
    // Evaluation makes sense only on a parsed record, so a refusal ends the test here and prints
    // the parser's reason.
    ASSERT_TRUE(ParseDependencyExpression(c.bytes.data(), c.bytes.size(), &e, &reason)) << reason;
    EXPECT_EQ(e.kind, DependencyKind::kExpression);
    EXPECT_EQ(EvaluateDependencyExpression(e, Installed), c.value);
  }
}

TEST(DependencyExpression, SorBeforeAfterAndTrailingBytesAreRecorded) {
  // One record serves all four parses, so each must replace the kind and trailing count the one
  // before it left.
  DependencyExpression e;
  std::string reason;
  auto sor = Program({kSor, kTrue, kEnd});
  ASSERT_TRUE(ParseDependencyExpression(sor.data(), sor.size(), &e, &reason)) << reason;
  EXPECT_TRUE(e.scheduleOnRequest);
  // SOR moves out of the program into the flag, so what is kept starts at the opcode after it.
  EXPECT_EQ(e.program, Program({kTrue, kEnd}));

  auto before = Program({Op(EFI_DEP_BEFORE, kB), kEnd});
  ASSERT_TRUE(ParseDependencyExpression(before.data(), before.size(), &e, &reason)) << reason;
  EXPECT_EQ(e.kind, DependencyKind::kBefore);
  EXPECT_TRUE(GuidEquals(e.file, kB));
  // kB is installed, so false here cannot be the result of looking it up.
  EXPECT_FALSE(EvaluateDependencyExpression(e, Installed)) << "BEFORE is an order, not a value";

  // Two bytes follow END, one of them 0xFF. They are counted but not read as opcodes, so they do
  // not make the body malformed.
  auto after = Program({Op(EFI_DEP_AFTER, kC), kEnd, Op(0xFF), Op(0x00)});
  ASSERT_TRUE(ParseDependencyExpression(after.data(), after.size(), &e, &reason)) << reason;
  EXPECT_EQ(e.kind, DependencyKind::kAfter);
  EXPECT_EQ(e.trailing, 2u);

  auto padded = Program({kTrue, kEnd, Repeat(0, 3)});
  ASSERT_TRUE(ParseDependencyExpression(padded.data(), padded.size(), &e, &reason)) << reason;
  EXPECT_EQ(e.trailing, 3u);
  // The record held an AFTER before this parse; a true value shows that it is an ordinary
  // expression again.
  EXPECT_TRUE(EvaluateDependencyExpression(e, Installed));
}

// The reason needs to be just a part of the real message, which is why one row can leave out the
// byte offset.
struct MalformedCase {
  const char *what;
  std::vector<uint8_t> bytes;
  const char *reason;  // expected within the reason
};

TEST(DependencyExpression, EveryMalformedFormIsRefusedWithItsReason) {
  // Taking one byte off the 17 leaves the opcode and 15 of the 16 GUID bytes.
  auto pushTruncated = Push(kA);
  pushTruncated.pop_back();
  auto beforeTruncated = Op(EFI_DEP_BEFORE, kA);
  // Nine bytes are the opcode and 8 bytes of the file name.
  beforeTruncated.resize(9);
  // The offset names the opcode at fault, or the end of the body when END is missing: 17 + 17 + 1
  // gives 35 for the two pushes and an AND. In the overflow row bytes 0 to 63 fill the stack, so
  // the 65th TRUE, at byte 64, is the one refused.
  const MalformedCase cases[] = {
      {"empty", {}, "at byte 0: empty, no END"},
      {"no END", Program({kTrue}), "at byte 1: the expression ends without END"},
      {"no END after PUSH", Program({Push(kA), Push(kB), kAnd}), "at byte 35: the expression ends without END"},
      {"truncated PUSH", pushTruncated, "at byte 0: PUSH needs a 16-byte GUID, 15 bytes follow"},
      {"truncated PUSH after others", Program({kTrue, Op(EFI_DEP_PUSH), Repeat(0, 4)}),
       "at byte 1: PUSH needs a 16-byte GUID, 4 bytes follow"},
      {"AND on one value", Program({kTrue, kAnd, kEnd}),
       "at byte 1: stack underflow: AND needs 2 values, the stack holds 1"},
      {"OR on nothing", Program({kOr, kEnd}), "stack underflow: OR needs 2 values, the stack holds 0"},
      {"NOT on nothing", Program({kNot, kEnd}), "at byte 0: stack underflow: NOT needs 1 value, the stack holds 0"},
      {"END on nothing", Program({kEnd}), "at byte 0: stack underflow: END with an empty stack"},
      {"SOR then END", Program({kSor, kEnd}), "at byte 1: stack underflow: END with an empty stack"},
      {"END leaves two", Program({kTrue, kTrue, kEnd}), "at byte 2: END leaves 2 values on the stack"},
      {"stack overflow", Program({Repeat(EFI_DEP_TRUE, kDependencyStackDepth + 1), kEnd}),
       "at byte 64: stack overflow: more than 64 values"},
      {"SOR not first", Program({kTrue, kSor, kEnd}), "at byte 1: SOR is allowed only as the first opcode"},
      {"SOR twice", Program({kSor, kSor, kTrue, kEnd}), "at byte 1: SOR is allowed only as the first opcode"},
      {"BEFORE after an opcode", Program({kTrue, Op(EFI_DEP_BEFORE, kA), kEnd}),
       "at byte 1: BEFORE is allowed only as the whole expression"},
      {"AFTER after SOR", Program({kSor, Op(EFI_DEP_AFTER, kA), kEnd}),
       "at byte 1: AFTER is allowed only as the whole expression"},
      {"BEFORE followed by more", Program({Op(EFI_DEP_BEFORE, kA), kTrue, kEnd}),
       "at byte 17: BEFORE must be the whole expression, but TRUE follows it"},
      {"AFTER without END", Op(EFI_DEP_AFTER, kA), "at byte 17: no END after AFTER"},
      {"truncated BEFORE", beforeTruncated, "at byte 0: BEFORE needs a 16-byte file name, 8 bytes follow"},
      {"unknown opcode", Program({kTrue, Op(0x0A), kEnd}), "at byte 1: unknown opcode 0x0A"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    DependencyExpression e;
    // A value the parser would not produce here, so the 0 checked below shows that a refusal
    // clears the field.
    e.trailing = 99;
    std::string reason;
    EXPECT_FALSE(ParseDependencyExpression(c.bytes.data(), c.bytes.size(), &e, &reason));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    // The bytes before the fault are not kept either, so a caller cannot evaluate half a program.
    EXPECT_TRUE(e.program.empty());
    EXPECT_EQ(e.trailing, 0u) << "a refused body leaves nothing of an earlier one";
  }
}

TEST(DependencyExpression, ReportsEachAbsentProtocolOnceInProgramOrder) {
  // C AND A is false, B OR C is true, and their OR is true. The program pushes C twice.
  auto bytes = Program({Push(kC), Push(kA), kAnd, Push(kB), Push(kC), kOr, kOr, kEnd});
  DependencyExpression e;
  std::string reason;
  ASSERT_TRUE(ParseDependencyExpression(bytes.data(), bytes.size(), &e, &reason)) << reason;
  std::vector<EFI_GUID> absent;
  // The list fills even though the result is true: it names the protocols that were not found, not
  // the cause of a failure.
  EXPECT_TRUE(EvaluateDependencyExpression(e, Installed, &absent));
  ASSERT_EQ(absent.size(), 1u);
  EXPECT_TRUE(GuidEquals(absent[0], kC));

  // Two missing: both, in the order the program pushes them.
  auto two = Program({Push(kB), Push(kC), kAnd, Push(kA), kAnd, Push(PCD_NATIVE_PROTOCOL_GUID), kAnd, kEnd});
  ASSERT_TRUE(ParseDependencyExpression(two.data(), two.size(), &e, &reason)) << reason;
  // Emptied so that the count below covers the second program alone.
  absent.clear();
  EXPECT_FALSE(EvaluateDependencyExpression(e, Installed, &absent));
  ASSERT_EQ(absent.size(), 2u);
  // The installed B and A are pushed around C and left out; the PCD protocol is unknown to
  // Installed and is pushed last.
  EXPECT_TRUE(GuidEquals(absent[0], kC));
  EXPECT_TRUE(GuidEquals(absent[1], PCD_NATIVE_PROTOCOL_GUID));
}

TEST(DependencyExpression, AHandMadeRecordOutsideTheChecksReadsAsFalse) {
  // The program is filled in by hand and skips the parser, so the evaluator has to keep its own
  // bounds on operands and stack.
  DependencyExpression e;
  e.program = Program({kTrue, Op(EFI_DEP_PUSH), Repeat(0, 3)});  // truncated, never END
  // TRUE is already on the stack when the cut-off PUSH is reached, yet the answer is false: a
  // broken program does not fall back on its last value.
  EXPECT_FALSE(EvaluateDependencyExpression(e, Installed));
  e.program = Program({kAnd, kEnd});
  // AND finds an empty stack here, which also has to read as false.
  EXPECT_FALSE(EvaluateDependencyExpression(e, Installed));
}

TEST(DependencyExpression, ListsOneOpcodePerLineWithNamesAndTheFault) {
  auto bytes = Program({kSor, Push(PCD_NATIVE_PROTOCOL_GUID), Push(kC), kNot, kAnd, kEnd});
  // The listing works on the raw body, so SOR appears even though the parser strips it from the
  // program. A GUID with a known name is shown by it, any other as text.
  EXPECT_EQ(DecodeDependencyExpression(bytes.data(), bytes.size()),
            (std::vector<std::string>{"SOR", "PUSH PcdNative", "PUSH " + GuidText(kC), "NOT", "AND", "END"}));

  auto before = Program({Op(EFI_DEP_BEFORE, kA), kEnd, Repeat(0, 2)});
  // BEFORE and AFTER name files, not protocols, so the caller supplies the lookup for them; GUIDs
  // it does not know come back as text.
  std::function<std::string(const EFI_GUID &)> name = [](const EFI_GUID &g) {
    return GuidEquals(g, kA) ? std::string("driver-a") : GuidText(g);
  };
  EXPECT_EQ(DecodeDependencyExpression(before.data(), before.size(), name),
            (std::vector<std::string>{"BEFORE driver-a", "END", "(2 bytes after END, not read)"}));

  // The underflow sits at byte 17, behind one 17-byte push, but the opcodes can still be told
  // apart. The listing therefore runs on to END and puts the fault last.
  auto broken = Program({Push(kA), kAnd, kEnd});
  EXPECT_EQ(
      DecodeDependencyExpression(broken.data(), broken.size()),
      (std::vector<std::string>{"PUSH " + GuidText(kA), "AND", "END",
                                "malformed: at byte 17: stack underflow: AND needs 2 values, the stack holds 1"}));
  auto truncated = Program({kTrue, Op(EFI_DEP_PUSH), Repeat(0, 5)});
  // A PUSH without its whole GUID cannot be listed, so the fault takes its place right after TRUE.
  EXPECT_EQ(DecodeDependencyExpression(truncated.data(), truncated.size()),
            (std::vector<std::string>{"TRUE", "malformed: at byte 1: PUSH needs a 16-byte GUID, 5 bytes follow"}));
}

// ---- Descriptions ----

std::vector<std::string> Compiled(const std::string &text) {
  // Plays the volume's file list with a single entry; an unknown name returns false and leaves the
  // GUID untouched.
  auto files = [](const std::string &name, EFI_GUID *guid) {
    if (name != "driver-a") return false;
    *guid = kA;
    return true;
  };
  std::vector<uint8_t> bytes;
  std::string error;
  // An error becomes a one-line result, so a single table can hold listings and refusals alike.
  if (!CompileDependencyDescription(text, files, &bytes, &error)) return {"error: " + error};
  // Decoding the compiled bytes lets the tests compare readable lines. The function passed in
  // prints the files of BEFORE and AFTER as GUID text.
  return DecodeDependencyExpression(bytes.data(), bytes.size(), [](const EFI_GUID &g) { return GuidText(g); });
}

TEST(DependencyDescription, CompilesInfixWithPrecedenceParenthesesAndComments) {
  const std::string c = GuidText(kC);
  // The lines are in postfix order, operands before their operator. AND binds tighter than OR, so
  // X OR Y AND Z pushes all three and then runs AND, OR; with X OR Y in parentheses, OR runs
  // before Z is pushed. NOT binds tightest: in NOT NOT Z AND FALSE both NOTs come before FALSE.
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"TRUE", {"TRUE", "END"}},
      {"# why, in a comment\nPcdNative  # and after one\n", {"PUSH PcdNative", "END"}},
      {"HiiDatabase OR HiiString AND " + c, {"PUSH HiiDatabase", "PUSH HiiString", "PUSH " + c, "AND", "OR", "END"}},
      {"(HiiDatabase OR HiiString) AND " + c, {"PUSH HiiDatabase", "PUSH HiiString", "OR", "PUSH " + c, "AND", "END"}},
      {"NOT NOT " + c + " AND FALSE", {"PUSH " + c, "NOT", "NOT", "FALSE", "AND", "END"}},
      {"NOT (VariableArch OR ResetArch)", {"PUSH VariableArch", "PUSH ResetArch", "OR", "NOT", "END"}},
      {"a AND b", {"error: line 1: 'a' is neither a protocol name nor a GUID"}},
      {"SOR PcdNative", {"SOR", "PUSH PcdNative", "END"}},
      {"BEFORE driver-a", {"BEFORE " + GuidText(kA), "END"}},
      {"AFTER " + c, {"AFTER " + c, "END"}},
  };
  // Each listing ends in END although no description writes it; the compiler adds it.
  for (const auto &k : cases) EXPECT_EQ(Compiled(k.text), k.lines) << k.text;
}

TEST(DependencyDescription, RefusesWhatCannotBeEncodedAndSaysWhere) {
  std::string deep;
  // Seventy parentheses around a plain TRUE go past the nesting limit of 64 while the expression
  // itself needs one stack slot, so the limit on depth alone is met.
  for (int i = 0; i < 70; ++i) deep += "(";
  deep += "TRUE";
  for (int i = 0; i < 70; ++i) deep += ")";
  // Right-nested: every AND waits for the rest, so the stack grows with each operand.
  std::string right = "TRUE";
  // Sixty-four rounds nest just as deep as allowed, so the text parses. They put 65 TRUEs ahead of
  // the first AND, and the last of them, at byte 64, overflows the stack of 64.
  for (int i = 0; i < 64; ++i) right = "TRUE AND (" + right + ")";
  // A refusal of the text names a line, counted from 1. The last row is refused after parsing,
  // when the encoded bytes are checked, so it gives a byte offset instead.
  const std::pair<std::string, std::string> cases[] = {
      {"", "error: line 1: the description holds no expression"},
      {"# only a comment\n", "error: line 1: the description holds no expression"},
      {"PcdNative AND", "error: line 1: the expression ends where an operand is expected"},
      {"PcdNative\nAND\nOR TRUE", "error: line 3: 'OR' where an operand is expected"},
      // Lines end at CR LF and at a CR alone as at LF; a comment ends with its line.
      {"PcdNative\r\nAND\r\nOR TRUE", "error: line 3: 'OR' where an operand is expected"},
      {"PcdNative # first\rAND\rOR TRUE", "error: line 3: 'OR' where an operand is expected"},
      // A word too long to repeat is quoted in part, with its length.
      {"TRUE AND " + std::string(1 << 20, 'x'),
       "error: line 1: '" + std::string(40, 'x') + "...' (1048576 bytes) is neither a protocol name nor a GUID"},
      {"(PcdNative", "error: line 1: ')' expected"},
      {"PcdNative)", "error: line 1: unexpected ')'"},
      {"PcdNative Pcd", "error: line 1: unexpected 'Pcd'"},
      {"TRUE AND SOR TRUE", "error: line 1: 'SOR' where an operand is expected"},
      {"TRUE AND BEFORE driver-a", "error: line 1: 'BEFORE' where an operand is expected"},
      {"BEFORE driver-a AND TRUE", "error: line 1: 'BEFORE' must be the whole description"},
      {"AFTER", "error: line 1: 'AFTER' needs a file name"},
      {"AFTER driver-b", "error: line 1: 'driver-b' is neither a file of the volume nor a GUID"},
      {"PcdNative & Pcd", "error: line 1: unexpected character 0x26"},
      {deep, "error: line 1: nested more than 64 deep"},
      {right, "error: the expression cannot be encoded: at byte 64: stack overflow: more than 64 values"},
  };
  for (const auto &[text, expected] : cases) {
    auto lines = Compiled(text);
    // A description that compiled would list at least an opcode and END, so one line means it was
    // refused; the check also guards the index below.
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0], expected) << text;
  }
}

}  // namespace
}  // namespace vesk::host
