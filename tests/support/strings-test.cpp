// Bounded and unbounded string operations, wide and ASCII.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/memory.h"

namespace {

// An address that faults when read: proves that a check refused before touching memory.
template <typename Char>
Char *Unreadable() {
  // The address is non-null and even, so it gets past a null check and suits both character
  // widths. A case that uses it therefore shows that the refusal came from some other check made
  // before any read.
  return reinterpret_cast<Char *>(static_cast<uintptr_t>(0x10));
}

// Both markers are negative so that they can never equal a real arena offset. RunBoundedCase
// relies on the sign to skip placing text, and Pointer turns each marker into its pointer.
constexpr int kNull = -1;
constexpr int kUnreadable = -2;
constexpr size_t kArena = 64;
constexpr char kFill = 'x';  // never 0, so no terminator exists unless a case puts one there

enum class Op { Copy, Append };

// One call on an arena of kArena characters filled with kFill. Texts are placed, with their
// terminators, at the given offsets before the call; a negative offset stands for a null
// or an unreadable pointer. On failure the whole arena must be unchanged; on success it
// must hold `result` (and its 0) at the destination and be unchanged elsewhere.
struct BoundedCase {
  // Becomes the last part of the generated test name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char *name;
  Op op;
  // Counted in characters, not bytes, so the same row works for CHAR16 and CHAR8 arenas.
  int destination;
  const char *destinationText;  // placed first (append), may be null
  UINTN capacity;
  int source;
  const char *sourceText;  // placed after destinationText, may be null
  EFI_STATUS expected;
  // Null in rows that expect a failure, where it is not looked at. A row that expects success must
  // set it, because Place reads it until its 0.
  const char *result;
};

// Most rows differ from a neighbour by one character on either side of a limit. With the source
// "abc" at 32, its 0 is at 35, so a destination of 35 is denied and 36 is accepted. From below,
// destination 28 with capacity 8 spans 28 to 35 and reaches the source, although the copy itself
// would fill only 28 to 31. Destination 24 ends at 31 and passes. In AppendDestinationFull the 0
// of "abcd" sits at index 4, just outside the capacity of 4, and the source would not fit either,
// so the status shows which check ran first.
const BoundedCase kBoundedCases[] = {
    // Check 1: capacity, before anything is read.
    {"CopyCapacityZero", Op::Copy, 0, nullptr, 0, 32, "abc", EFI_INVALID_PARAMETER, nullptr},
    {"CopyCapacityAboveLimitReadsNothing", Op::Copy, kUnreadable, nullptr, WIDE_STRING_MAX + 1, kUnreadable, nullptr,
     EFI_INVALID_PARAMETER, nullptr},
    {"AppendCapacityZero", Op::Append, 0, "ab", 0, 32, "abc", EFI_INVALID_PARAMETER, nullptr},
    {"AppendCapacityAboveLimitReadsNothing", Op::Append, kUnreadable, nullptr, WIDE_STRING_MAX + 1, kUnreadable,
     nullptr, EFI_INVALID_PARAMETER, nullptr},
    // Check 2: null pointers, before either string is read.
    {"CopyNullDestination", Op::Copy, kNull, nullptr, 8, kUnreadable, nullptr, EFI_INVALID_PARAMETER, nullptr},
    {"CopyNullSource", Op::Copy, 0, nullptr, 8, kNull, nullptr, EFI_INVALID_PARAMETER, nullptr},
    {"AppendNullDestination", Op::Append, kNull, nullptr, 8, kUnreadable, nullptr, EFI_INVALID_PARAMETER, nullptr},
    {"AppendNullSource", Op::Append, kUnreadable, nullptr, 8, kNull, nullptr, EFI_INVALID_PARAMETER, nullptr},
    // Check 3 (append): no terminator within the capacity; comes before the source fit.
    {"AppendDestinationFull", Op::Append, 0, "abcd", 4, 32, "abcdefgh", EFI_BAD_BUFFER_SIZE, nullptr},
    // Source fit: the text and its 0 need L + 1 characters.
    {"CopyExactFit", Op::Copy, 0, nullptr, 4, 32, "abc", EFI_SUCCESS, "abc"},
    {"CopyOneShort", Op::Copy, 0, nullptr, 3, 32, "abc", EFI_BUFFER_TOO_SMALL, nullptr},
    {"CopyEmptySource", Op::Copy, 0, nullptr, 1, 32, "", EFI_SUCCESS, ""},
    {"AppendExactFit", Op::Append, 0, "ab", 6, 32, "cde", EFI_SUCCESS, "abcde"},
    {"AppendOneShort", Op::Append, 0, "ab", 5, 32, "cde", EFI_BUFFER_TOO_SMALL, nullptr},
    {"AppendEmptyOntoNearlyFull", Op::Append, 0, "abc", 4, 32, "", EFI_SUCCESS, "abc"},
    {"AppendOntoEmpty", Op::Append, 0, "", 4, 32, "abc", EFI_SUCCESS, "abc"},
    // Overlap, after the fit checks. Destination at or above the source: it must lie past
    // the source's terminator. Destination below: the source must lie past the capacity.
    {"CopyOntoItself", Op::Copy, 32, nullptr, 8, 32, "abc", EFI_ACCESS_DENIED, nullptr},
    {"CopyDestinationInsideSource", Op::Copy, 33, nullptr, 8, 32, "abc", EFI_ACCESS_DENIED, nullptr},
    {"CopyDestinationOnSourceTerminator", Op::Copy, 35, nullptr, 8, 32, "abc", EFI_ACCESS_DENIED, nullptr},
    {"CopyDestinationJustPastSource", Op::Copy, 36, nullptr, 8, 32, "abc", EFI_SUCCESS, "abc"},
    {"CopySourceInsideCapacity", Op::Copy, 28, nullptr, 8, 32, "abc", EFI_ACCESS_DENIED, nullptr},
    {"CopySourceJustPastCapacity", Op::Copy, 24, nullptr, 8, 32, "abc", EFI_SUCCESS, "abc"},
    {"CopyTooSmallBeatsOverlap", Op::Copy, 32, nullptr, 3, 32, "abc", EFI_BUFFER_TOO_SMALL, nullptr},
    {"AppendOwnText", Op::Append, 0, "ab", 8, 0, nullptr, EFI_ACCESS_DENIED, nullptr},
    {"AppendSourceInsideCapacity", Op::Append, 0, "ab", 40, 32, "cd", EFI_ACCESS_DENIED, nullptr},
    {"AppendSourceJustPastCapacity", Op::Append, 0, "ab", 32, 32, "cd", EFI_SUCCESS, "abcd"},
    {"AppendDestinationJustPastSource", Op::Append, 36, "ab", 8, 32, "cd", EFI_SUCCESS, "abcd"},
    {"AppendDestinationInsideSource", Op::Append, 34, "", 8, 32, "cd", EFI_ACCESS_DENIED, nullptr},
};

template <typename Char>
void Place(std::vector<Char> &arena, int offset, const char *text) {
  // The loop has no condition because the 0 must be stored too; the test for the end comes after
  // the store.
  for (size_t i = 0;; ++i) {
    // Using at() makes a badly chosen offset throw instead of writing outside the arena. The step
    // through unsigned char keeps a byte above 0x7F from being sign-extended when Char is 16 bits
    // wide.
    arena.at(offset + i) = static_cast<Char>(static_cast<unsigned char>(text[i]));
    if (text[i] == 0) break;
  }
}

template <typename Char>
Char *Pointer(std::vector<Char> &arena, int offset) {
  // The markers must be handled before the addition below, since a negative offset would form a
  // pointer in front of the arena.
  if (offset == kNull) return nullptr;
  if (offset == kUnreadable) return Unreadable<Char>();
  return arena.data() + offset;
}

// The pointer type selects the overload, which lets RunBoundedCase stay one template for both
// widths.
EFI_STATUS Call(Op op, CHAR16 *d, UINTN m, const CHAR16 *s) {
  return op == Op::Copy ? WideStringCopy(d, m, s) : WideStringAppend(d, m, s);
}
// The operation is ignored here, so a Copy row would silently run an append. AppendCases keeps
// such rows out.
EFI_STATUS Call(Op op, CHAR8 *d, UINTN m, const CHAR8 *s) { return AsciiStringAppend(d, m, s); }

template <typename Char>
void RunBoundedCase(const BoundedCase &c) {
  std::vector<Char> arena(kArena, static_cast<Char>(kFill));
  // The destination text goes in before the source text, so where they overlap the source wins. In
  // AppendDestinationInsideSource the empty text puts a 0 at 34, and "cd" placed at 32 then ends
  // on that same 0.
  if (c.destinationText != nullptr && c.destination >= 0) Place(arena, c.destination, c.destinationText);
  if (c.sourceText != nullptr && c.source >= 0) Place(arena, c.source, c.sourceText);
  // The snapshot has to be taken after both texts are placed and before the call, or it would not
  // describe the untouched arena.
  std::vector<Char> expected = arena;
  // For an append the result includes the text already there: "ab" plus "cde" is checked as
  // "abcde" and its 0, at indexes 0 to 5.
  if (c.expected == EFI_SUCCESS) Place(expected, c.destination, c.result);

  EXPECT_EQ(Call(c.op, Pointer(arena, c.destination), c.capacity, Pointer(arena, c.source)), c.expected);
  // Comparing all 64 characters also catches a write beyond the terminator, a change to the
  // source, or a destination that was cleared on failure.
  EXPECT_EQ(arena, expected) << "arena changed unexpectedly";
}

class WideBoundedTest : public testing::TestWithParam<BoundedCase> {};
TEST_P(WideBoundedTest, ChecksInOrder) { RunBoundedCase<CHAR16>(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, WideBoundedTest, testing::ValuesIn(kBoundedCases),
                         [](const testing::TestParamInfo<BoundedCase> &info) { return info.param.name; });

// ASCII has only the append, which runs the same checks on bytes.
std::vector<BoundedCase> AppendCases() {
  std::vector<BoundedCase> cases;
  for (const BoundedCase &c : kBoundedCases) {
    // Selecting from the shared table keeps the wide and ASCII appends on the same rows, so a new
    // append row is tested for both.
    if (c.op == Op::Append) cases.push_back(c);
  }
  return cases;
}

class AsciiBoundedTest : public testing::TestWithParam<BoundedCase> {};
TEST_P(AsciiBoundedTest, ChecksInOrder) { RunBoundedCase<CHAR8>(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, AsciiBoundedTest, testing::ValuesIn(AppendCases()),
                         [](const testing::TestParamInfo<BoundedCase> &info) { return info.param.name; });

TEST(BoundedStringLimit, CapacityOfExactlyTheLimitIsAccepted) {
  // The buffer really has as many characters as the capacity claims, and no 0 in it. The append
  // further down depends on the terminator that the copy writes.
  std::vector<CHAR16> wide(WIDE_STRING_MAX, u'x');
  EXPECT_EQ(WideStringCopy(wide.data(), WIDE_STRING_MAX, u"abc"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(wide.data()), u"abc");
  EXPECT_EQ(WideStringAppend(wide.data(), WIDE_STRING_MAX, u"def"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(wide.data()), u"abcdef");

  std::vector<CHAR8> ascii(WIDE_STRING_MAX, 'x');
  // With no ASCII copy to start from, the empty string is made by hand. Without this 0 the append
  // would find no terminator within its capacity.
  ascii[0] = 0;
  EXPECT_EQ(AsciiStringAppend(ascii.data(), WIDE_STRING_MAX, "abc"), EFI_SUCCESS);
  EXPECT_EQ(std::string(ascii.data()), "abc");
}

TEST(BoundedStringLimit, SourceFillingTheWholeLimitDoesNotFit) {
  // One element more than the limit leaves room for a terminator at index WIDE_STRING_MAX.
  std::vector<CHAR16> source(WIDE_STRING_MAX + 1, u'a');
  source[WIDE_STRING_MAX] = 0;  // length exactly the limit: its 0 is one past the capacity
  std::vector<CHAR16> destination(WIDE_STRING_MAX, u'x');
  EXPECT_EQ(WideStringCopy(destination.data(), WIDE_STRING_MAX, source.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(destination[0], u'x');
  // One character less gives a length of the limit minus one. Text and 0 now fill the destination
  // exactly, so the 0 lands in its last element.
  source[WIDE_STRING_MAX - 1] = 0;
  EXPECT_EQ(WideStringCopy(destination.data(), WIDE_STRING_MAX, source.data()), EFI_SUCCESS);
  EXPECT_EQ(destination[WIDE_STRING_MAX - 1], 0);
}

TEST(StringLength, BoundedLengths) {
  EXPECT_EQ(WideStringLengthBounded(nullptr, 0), 0u);
  EXPECT_EQ(WideStringLengthBounded(nullptr, 100), 0u);
  // A bound of zero must return before the first read, even for a pointer that is not null.
  EXPECT_EQ(WideStringLengthBounded(Unreadable<CHAR16>(), 0), 0u);
  // A result equal to the bound means that no terminator was seen within it. For "abc" the bounds
  // 2 and 3 both end the count, while with 4 the 0 at index 3 does.
  EXPECT_EQ(WideStringLengthBounded(u"abc", 2), 2u);
  EXPECT_EQ(WideStringLengthBounded(u"abc", 3), 3u);
  EXPECT_EQ(WideStringLengthBounded(u"abc", 4), 3u);
  EXPECT_EQ(WideStringLengthBounded(u"", 4), 0u);
  EXPECT_EQ(AsciiStringLengthBounded(nullptr, 9), 0u);
  EXPECT_EQ(AsciiStringLengthBounded(Unreadable<CHAR8>(), 0), 0u);
  EXPECT_EQ(AsciiStringLengthBounded("abc", 2), 2u);
  EXPECT_EQ(AsciiStringLengthBounded("abc", 9), 3u);
}

TEST(StringLength, UnboundedLengthAndSize) {
  EXPECT_EQ(WideStringLength(u""), 0u);
  EXPECT_EQ(WideStringLength(u"VLAN ID"), 7u);
  // The size includes the terminator, unlike the length: "gEfiPcd" has 7 characters and a size of
  // 8.
  EXPECT_EQ(AsciiStringSize(""), 1u);
  EXPECT_EQ(AsciiStringSize("gEfiPcd"), 8u);
}

struct FindCase {
  const char16_t *string;
  const char16_t *searched;
  int offset;  // -1: not found
};

class WideStringFindTest : public testing::TestWithParam<FindCase> {};

TEST_P(WideStringFindTest, FirstOccurrence) {
  const FindCase &c = GetParam();
  const CHAR16 *found = WideStringFind(c.string, c.searched);
  if (c.offset < 0) {
    EXPECT_EQ(found, nullptr);
  } else {
    // The comparison is between addresses, so the result must point into the searched string
    // itself and not at an equal text elsewhere.
    EXPECT_EQ(found, c.string + c.offset);
  }
}

// Several rows need the search to resume one character after a failed start. In "aab" the try at 0
// matches 'a' and fails on the second 'a', yet the match begins at 1. In "a" against "ab" the
// string ends in the middle of a partial match.
INSTANTIATE_TEST_SUITE_P(Cases, WideStringFindTest,
                         testing::Values(FindCase{u"abc", u"", 0}, FindCase{u"", u"", 0}, FindCase{u"", u"a", -1},
                                         FindCase{u"a", u"ab", -1}, FindCase{u"abc", u"abcd", -1},
                                         FindCase{u"abc", u"abc", 0}, FindCase{u"abc", u"c", 2},
                                         FindCase{u"aab", u"ab", 1}, FindCase{u"ababc", u"abc", 2},
                                         FindCase{u"abcabd", u"abd", 3}, FindCase{u"&OFFSET=0&WIDTH=4", u"&WIDTH=", 9},
                                         FindCase{u"abc", u"x", -1}));

TEST(WideStringFind, MutableOverloadPointsIntoTheString) {
  CHAR16 text[] = u"GUID=1&NAME=2";
  CHAR16 *found = WideStringFind(text, u"&NAME");
  // This is an assertion that stops the test, because the next statement writes through the
  // pointer. "GUID=1" is 6 characters long, which puts the '&' at index 6.
  ASSERT_EQ(found, text + 6);
  *found = 0;
  EXPECT_EQ(std::u16string(text), u"GUID=1");
}

struct WideCompareCase {
  const char16_t *first;
  const char16_t *second;
  UINTN count;
  // The exact difference of the first unequal pair is expected, not just its sign.
  INTN expected;
};

class WideCompareTest : public testing::TestWithParam<WideCompareCase> {};

TEST_P(WideCompareTest, Difference) {
  const WideCompareCase &c = GetParam();
  EXPECT_EQ(WideStringCompareBounded(c.first, c.second, c.count), c.expected);
}

// A terminator takes part as the value 0: "ab" against "abc" with count 3 gives 0 - 'c', which is
// -99, while count 2 stops earlier and gives 0. Counts longer than the strings, such as 10 for two
// equal texts of 3, must end at the terminator.
INSTANTIATE_TEST_SUITE_P(Cases, WideCompareTest,
                         testing::Values(WideCompareCase{u"abc", u"abd", 0, 0}, WideCompareCase{u"abc", u"xyz", 0, 0},
                                         WideCompareCase{u"xa", u"xb", 1, 0}, WideCompareCase{u"abc", u"abd", 2, 0},
                                         WideCompareCase{u"abc", u"abd", 3, -1}, WideCompareCase{u"abd", u"abc", 99, 1},
                                         WideCompareCase{u"abc", u"abc", 10, 0},
                                         WideCompareCase{u"ab", u"abc", 3, -u'c'}, WideCompareCase{u"ab", u"abc", 2, 0},
                                         WideCompareCase{u"", u"", 5, 0}, WideCompareCase{u"a", u"", 1, u'a'},
                                         // Units compare unsigned: 0xFFFF is the largest.
                                         WideCompareCase{u"\xFFFF", u"a", 1, 0xFFFF - 0x61}));

struct AsciiCompareCase {
  const char *first;
  const char *second;
  UINTN count;
  INTN expected;
};

class AsciiCompareTest : public testing::TestWithParam<AsciiCompareCase> {};

TEST_P(AsciiCompareTest, Difference) {
  const AsciiCompareCase &c = GetParam();
  EXPECT_EQ(AsciiStringCompareBounded(c.first, c.second, c.count), c.expected);
}

// The rows with high bytes fix the signedness: 0x80 against 'a' is -128 - 97 = -225, where
// unsigned bytes would give 31 and reverse the order.
INSTANTIATE_TEST_SUITE_P(Cases, AsciiCompareTest,
                         testing::Values(AsciiCompareCase{"en", "fr", 0, 0}, AsciiCompareCase{"en-US", "en", 2, 0},
                                         AsciiCompareCase{"en-US", "en", 3, '-'},
                                         AsciiCompareCase{"eng", "enx", 3, 'g' - 'x'},
                                         AsciiCompareCase{"fra", "fra", 3, 0}, AsciiCompareCase{"fr", "fra", 3, -'a'},
                                         // Characters compare signed: 0x80 is -128.
                                         AsciiCompareCase{"\x80", "a", 1, -128 - 'a'},
                                         AsciiCompareCase{"a", "\x80", 1, 'a' + 128},
                                         AsciiCompareCase{"\xFF", "\x01", 1, -1 - 1}));

}  // namespace
