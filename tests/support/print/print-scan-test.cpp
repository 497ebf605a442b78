// The scans under the engine against one-character-at-a-time loops: start offsets
// within and across the block and chunk sizes, texts shorter and longer than them,
// limits cutting in front of and behind the hit, and the characters that only look
// like hits to the block and word tests (the blank, "!" to "$", control characters that
// end nothing, bytes and UCS-2 characters from 0x80 or 0x8000 up, those whose low bits
// are a run end's, UCS-2 characters whose low byte is 0 or "%").
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "support/print-scan.h"

namespace {

bool EndsRun(unsigned Character) { return Character == '%' || Character == '\r' || Character == '\n'; }

struct Text {
  std::vector<UINT8> Storage;
  UINT8 *Start;
  unsigned Width;

  // Length characters of Filler at byte offset Skew of a 256-byte aligned area, then
  // the character Last (a NUL, a run end or more filler) and a NUL after it; NULs and
  // run ends in front of it.
  Text(unsigned Width_, size_t Skew, size_t Length, unsigned Filler, unsigned Last) : Width(Width_) {
    Storage.assign(256 + Skew + (Length + 2) * Width + 256, 0x77);
    UINT8 *area = Storage.data() + (256 - ((UINTN)Storage.data() & 255));
    Start = area + Skew;
    // What lies in front of the text is never its end: NULs and run ends there.
    for (UINT8 *before = Storage.data(); before < Start; ++before) *before = (before - Storage.data()) % 2 ? '%' : 0;
    for (size_t index = 0; index < Length; ++index) Put(index, Filler);
    Put(Length, Last);
    Put(Length + 1, 0);
  }
  void Put(size_t Index, unsigned Character) {
    Start[Index * Width] = (UINT8)Character;
    if (Width == 2) Start[Index * 2 + 1] = (UINT8)(Character >> 8);
  }
  unsigned At(size_t Index) const {
    return Width == 2 ? (unsigned)(Start[Index * 2] | (Start[Index * 2 + 1] << 8)) : Start[Index];
  }
  UINTN Length(UINTN Limit) const {
    UINTN count = 0;
    while (count < Limit && At(count) != 0) ++count;
    return count;
  }
  UINTN Special(UINTN Limit) const {
    UINTN count = 0;
    while (count < Limit && At(count) != 0 && !EndsRun(At(count))) ++count;
    return count;
  }
};

void ExpectCharacterLoopResults() {
  const unsigned narrowFillers[] = {'q', ' ', '$', '\t', 0x01, 0xFF, 0x8D, 0xA5};
  const unsigned wideFillers[] = {'q', ' ', '\t', 0x8000, 0xFFFF, 0x800D, 0x8025, 0x2500, 0x0025 + 0x100, 0x4E2D};
  const unsigned lasts[] = {0, '%', '\r', '\n'};
  const size_t lengths[] = {0,   1,   2,   7,   15,  16,  17,  31,  33,  63,  64,  65,  100,
                            127, 128, 129, 191, 200, 255, 256, 300, 383, 511, 640, 1100};
  for (unsigned width : {1u, 2u}) {
    const unsigned *fillers = width == 1 ? narrowFillers : wideFillers;
    const size_t fillerCount = width == 1 ? std::size(narrowFillers) : std::size(wideFillers);
    for (size_t f = 0; f < fillerCount; ++f) {
      for (unsigned last : lasts) {
        for (size_t length : lengths) {
          // Every offset within 64 bytes, then a few across the 128- and 256-byte chunks.
          for (size_t skew = 0; skew < 256; skew += (skew < 64 ? 1 : 7) * width) {
            const Text text(width, skew, length, fillers[f], last);
            SCOPED_TRACE(testing::Message() << "width " << width << " filler " << fillers[f] << " last " << last
                                            << " length " << length << " skew " << skew);
            for (UINTN limit : {(UINTN)1000001, (UINTN)length + 2, (UINTN)length + 1, (UINTN)length, (UINTN)length / 2,
                                (UINTN)1, (UINTN)0}) {
              ASSERT_EQ(ScanTextLength(text.Start, width, limit), text.Length(limit)) << "limit " << limit;
              const FormatExtent extent = ScanFormatExtent(text.Start, width, limit);
              const UINTN expectedLength = text.Length(limit);
              ASSERT_EQ(extent.Length, expectedLength) << "limit " << limit;
              if (expectedLength < limit) ASSERT_EQ(extent.Special, text.Special(limit)) << "limit " << limit;
            }
            const UINTN whole = text.Length(1000001);
            ASSERT_EQ(PlainRunLength(text.Start, width, whole), text.Special(whole));
          }
        }
      }
    }
  }
}

TEST(PrintScan, MatchesCharacterLoops) { ExpectCharacterLoopResults(); }

#if defined(VESK_PRINT_FAST_PATHS)
// The host form on a processor with AVX2 scans ASCII formats with it; the SSE2 scans,
// which other processors take, give the same results.
TEST(PrintScan, MatchesCharacterLoopsWithoutAvx2) {
  AllowPrintScanAvx2(false);
  ExpectCharacterLoopResults();
  AllowPrintScanAvx2(true);
}
#endif

// A UCS-2 text at an odd address takes the character loops; the results stay the same.
TEST(PrintScan, OddUcs2Addresses) {
  std::vector<UINT8> storage(600, 0);
  for (size_t length : {0u, 5u, 40u, 200u}) {
    UINT8 *start = storage.data() + 1;
    std::memset(storage.data(), 0, storage.size());
    for (size_t index = 0; index < length; ++index) {
      start[index * 2] = 'a';
      start[index * 2 + 1] = 0x80;
    }
    start[length * 2] = '%';
    EXPECT_EQ(ScanTextLength(start, 2, 1000001), length + 1);
    const FormatExtent extent = ScanFormatExtent(start, 2, 1000001);
    EXPECT_EQ(extent.Special, length);
    EXPECT_EQ(extent.Length, length + 1);
  }
}

// Texts whose NUL, or whose limit when they have none, is the last byte before an
// unreadable page, at every start a page end leaves them (all lengths up to past the
// largest chunk): the block and word scans read round the end but never past a page.
void ExpectNothingReadPastPageEnd() {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  auto *area = (UINT8 *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  UINT8 *pageEnd = area + page;
  for (unsigned width : {1u, 2u}) {
    for (unsigned filler : {0x71u, 0x09u, width == 1 ? 0x8Du : 0x8000u}) {
      for (size_t length = 0; length <= 300; ++length) {
        SCOPED_TRACE(testing::Message() << "width " << width << " filler " << filler << " length " << length);
        std::memset(area, 0x77, page);
        UINT8 *start = pageEnd - (length + 1) * width;
        for (size_t index = 0; index <= length; ++index) {
          start[index * width] = (UINT8)filler;
          if (width == 2) start[index * 2 + 1] = (UINT8)(filler >> 8);
        }
        // No NUL: the limit stops at the page end.
        ASSERT_EQ(ScanTextLength(start, width, length + 1), length + 1);
        ASSERT_EQ(ScanFormatExtent(start, width, length + 1).Length, length + 1);
        // The NUL ends the page.
        start[length * width] = 0;
        if (width == 2) start[length * 2 + 1] = 0;
        ASSERT_EQ(ScanTextLength(start, width, 1000001), length);
        const FormatExtent extent = ScanFormatExtent(start, width, 1000001);
        ASSERT_EQ(extent.Length, length);
        ASSERT_EQ(extent.Special, length);
        ASSERT_EQ(PlainRunLength(start, width, length), length);
#if !defined(VESK_PRINT_FAST_PATHS)
        std::vector<UINT8> out(length * width + 16, 0);
        ASSERT_EQ(CopyText(out.data(), out.size() & ~(UINTN)(width - 1), start, width), length * width);
        ASSERT_EQ(std::memcmp(out.data(), start, length * width), 0);
#endif
      }
    }
  }
  munmap(area, 2 * page);
}

TEST(PrintScan, NothingReadPastPageEnd) {
  ExpectNothingReadPastPageEnd();
#if defined(VESK_PRINT_FAST_PATHS)
  AllowPrintScanAvx2(false);
  ExpectNothingReadPastPageEnd();
  AllowPrintScanAvx2(true);
#endif
}

}  // namespace
