#include "support/print-scan.h"

#include "support/memory.h"

namespace {

inline CHAR16 CharacterAt(const UINT8 *Text, UINTN BytesPerCharacter, UINTN Index) {
  return BytesPerCharacter == 2 ? (CHAR16)LoadLe16(Text + Index * 2) : Text[Index];
}

// The characters that end a plain run of a format (the NUL aside).
inline bool EndsPlainRun(CHAR16 Character) { return Character == u'%' || Character == u'\r' || Character == u'\n'; }

}  // namespace

#if defined(__SSE2__) && defined(VESK_PRINT_FAST_PATHS)
#include <emmintrin.h>
#include <immintrin.h>

namespace {

constexpr UINTN BLOCK = 16;

// Character loops, for UCS-2 texts at odd addresses and for the tail of a plain run.
UINTN PortableTextLength(const UINT8 *Text, UINTN BytesPerCharacter, UINTN Limit) {
  UINTN count = 0;
  while (count < Limit && CharacterAt(Text, BytesPerCharacter, count) != 0) ++count;
  return count;
}

UINTN PortablePlainRun(const UINT8 *Format, UINTN BytesPerCharacter, UINTN Count, bool StopAtNul) {
  UINTN index = 0;
  for (; index < Count; ++index) {
    const CHAR16 character = CharacterAt(Format, BytesPerCharacter, index);
    if (EndsPlainRun(character) || (StopAtNul && character == 0)) break;
  }
  return index;
}

inline UINT32 LowBits(UINTN Count) { return Count >= 32 ? ~0u : ((1u << Count) - 1u); }

// Per lane, zero (narrow) or at most zero (UCS-2, taken signed) when the lane may end a
// plain run: a character at or below the carriage return (the NUL, line feed and
// carriage return lie there, with a few control characters) or a "%". The blank and the
// punctuation of ordinary text never pass. A UCS-2 character from 0x8000 up passes too
// (its lanes read as negative); the exact test sorts both out.
inline __m128i RunEndLanes(__m128i Block, bool Wide) {
  if (Wide)
    return _mm_min_epi16(_mm_subs_epu16(Block, _mm_set1_epi16(0x0D)), _mm_xor_si128(Block, _mm_set1_epi16(0x25)));
  return _mm_min_epu8(_mm_subs_epu8(Block, _mm_set1_epi8(0x0D)), _mm_xor_si128(Block, _mm_set1_epi8(0x25)));
}

// RunEndLanes reduced to one bit per byte.
inline UINT32 CandidateBytes(__m128i Block, bool Wide) {
  const __m128i lanes = RunEndLanes(Block, Wide);
  if (Wide) return (UINT32)_mm_movemask_epi8(_mm_cmpgt_epi16(_mm_set1_epi16(1), lanes));
  return (UINT32)_mm_movemask_epi8(_mm_cmpeq_epi8(lanes, _mm_setzero_si128()));
}

inline __m128i Equal(__m128i Block, int Character, bool Wide) {
  return Wide ? _mm_cmpeq_epi16(Block, _mm_set1_epi16((short)Character))
              : _mm_cmpeq_epi8(Block, _mm_set1_epi8((char)Character));
}

// One bit per byte of the lanes equal to a run-ending character, and of the NULs.
inline UINT32 SpecialBytes(__m128i Block, bool Wide, UINT32 *Nuls) {
  const __m128i nul = Equal(Block, 0, Wide);
  const __m128i ends =
      _mm_or_si128(_mm_or_si128(Equal(Block, '%', Wide), Equal(Block, '\r', Wide)), Equal(Block, '\n', Wide));
  *Nuls = (UINT32)_mm_movemask_epi8(nul);
  return (UINT32)_mm_movemask_epi8(_mm_or_si128(nul, ends));
}

inline UINT32 NulBytes(__m128i Block, bool Wide) { return (UINT32)_mm_movemask_epi8(Equal(Block, 0, Wide)); }

// Aligned 16-byte loads never cross a page, so reading a whole block around the text's
// NUL is safe on any platform; AddressSanitizer cannot know that, hence the attribute.
#define VESK_BLOCK_SCAN __attribute__((no_sanitize("address")))

// True when one of the Count aligned blocks at Block may hold what the scan looks for:
// the smallest lanes of all of them decide. NULs: the unsigned minimum (ASCII) or the
// signed one (UCS-2, where any character from 0x8000 up also passes) has a zero lane, one
// instruction a block. Run ends: the minimum of RunEndLanes over the blocks; for ASCII
// the part below the carriage return is taken from the blocks' minimum, so a block costs
// three instructions. The blocks of a chunk that passes are then checked exactly.
template <bool FindSpecial, bool Wide, UINTN Count>
VESK_BLOCK_SCAN inline bool ChunkNear(const UINT8 *Block) {
  const auto *p = reinterpret_cast<const __m128i *>(Block);
  if (FindSpecial && Wide) {
    __m128i low = RunEndLanes(_mm_load_si128(p), true);
#pragma clang loop unroll(full)
    for (UINTN index = 1; index < Count; ++index)
      low = _mm_min_epi16(low, RunEndLanes(_mm_load_si128(p + index), true));
    return _mm_movemask_epi8(_mm_cmpgt_epi16(_mm_set1_epi16(1), low)) != 0;
  }
  if (FindSpecial) {
    const __m128i percent = _mm_set1_epi8(0x25);
    __m128i low = _mm_load_si128(p);
    __m128i nearPercent = _mm_xor_si128(low, percent);
#pragma clang loop unroll(full)
    for (UINTN index = 1; index < Count; ++index) {
      const __m128i data = _mm_load_si128(p + index);
      low = _mm_min_epu8(low, data);
      nearPercent = _mm_min_epu8(nearPercent, _mm_xor_si128(data, percent));
    }
    const __m128i lanes = _mm_min_epu8(_mm_subs_epu8(low, _mm_set1_epi8(0x0D)), nearPercent);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(lanes, _mm_setzero_si128())) != 0;
  }
  __m128i low = _mm_load_si128(p);
#pragma clang loop unroll(full)
  for (UINTN index = 1; index < Count; ++index) {
    low = Wide ? _mm_min_epi16(low, _mm_load_si128(p + index)) : _mm_min_epu8(low, _mm_load_si128(p + index));
  }
  if (Wide) return _mm_movemask_epi8(_mm_cmpgt_epi16(_mm_set1_epi16(1), low)) != 0;
  return _mm_movemask_epi8(_mm_cmpeq_epi8(low, _mm_setzero_si128())) != 0;
}

// The exact lanes of the aligned block at Block, one bit per byte (Keep masks off the
// bytes before the text): the NULs, and with FindSpecial the run ends too (the NULs
// alone go to Nuls).
template <bool FindSpecial, bool Wide>
VESK_BLOCK_SCAN inline UINT32 BlockHits(const UINT8 *Block, UINT32 Keep, UINT32 *Nuls) {
  const __m128i data = _mm_load_si128(reinterpret_cast<const __m128i *>(Block));
  if (!FindSpecial) return NulBytes(data, Wide) & Keep;
  if ((CandidateBytes(data, Wide) & Keep) == 0) return 0;
  const UINT32 hits = SpecialBytes(data, Wide, Nuls) & Keep;
  *Nuls &= Keep;
  return hits;
}

// Whether the narrow format scan takes its AVX2 form: where the processor has AVX2,
// unless a test turned it off.
bool avx2Allowed = true;
inline bool UseAvx2() { return avx2Allowed && __builtin_cpu_supports("avx2"); }

#define VESK_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The lanes of a 32-byte block that hold a run end or a NUL, exactly, in two
// instructions: a byte below 0x80 indexes the table by its low four bits and hits when it
// finds itself there (the table holds the NUL, "%", line feed and carriage return at
// their low four bits, and 0xFF, which no such byte equals, elsewhere); a byte from 0x80
// up looks up 0 and never hits.
VESK_AVX2 __m256i RunEndsAvx2(__m256i Data) {
  const __m256i table = _mm256_setr_epi8(0, -1, -1, -1, -1, '%', -1, -1, -1, -1, '\n', -1, -1, '\r', -1, -1, 0, -1, -1,
                                         -1, -1, '%', -1, -1, -1, -1, '\n', -1, -1, '\r', -1, -1);
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, Data), Data);
}

VESK_AVX2 VESK_BLOCK_SCAN __m256i LoadAvx2(const UINT8 *Block) {
  return _mm256_load_si256(reinterpret_cast<const __m256i *>(Block));
}

VESK_AVX2 UINT32 NulBytesAvx2(__m256i Data) {
  return (UINT32)_mm256_movemask_epi8(_mm256_cmpeq_epi8(Data, _mm256_setzero_si256()));
}

// The run ends and NULs of the two aligned 32-byte blocks at Chunk, one bit per byte;
// the NULs alone go to Nuls.
VESK_AVX2 VESK_BLOCK_SCAN UINT64 HitsAvx2x2(const UINT8 *Chunk, UINT64 *Nuls) {
  const __m256i low = LoadAvx2(Chunk);
  const __m256i high = LoadAvx2(Chunk + 32);
  *Nuls = NulBytesAvx2(low) | (UINT64)NulBytesAvx2(high) << 32;
  return (UINT32)_mm256_movemask_epi8(RunEndsAvx2(low)) | (UINT64)(UINT32)_mm256_movemask_epi8(RunEndsAvx2(high)) << 32;
}

// An ASCII format past the aligned 16-byte block that holds its start (the caller has
// checked that block and found nothing), on processors with AVX2: as ScanSingly, the
// offset from Text of the first run end or NUL (capped at LimitBytes), and in NulOffset
// that of a NUL in the same chunk. A 16-byte block and a 32-byte one up to a 64-byte
// boundary, a 64-byte chunk up to a 128-byte one, then 128-byte chunks (a chunk that
// holds a hit is read again 64 bytes at a time for its place). A chunk is aligned to
// its own size, so no load crosses a page.
__attribute__((target("avx2"), noinline)) VESK_BLOCK_SCAN UINTN ScanFormatAvx2(const UINT8 *Text, UINTN LimitBytes,
                                                                               UINTN *NulOffset) {
  constexpr UINTN NONE = ~(UINTN)0;
  const UINTN skew = (UINTN)Text & (BLOCK - 1);
  const UINT8 *base = Text - skew;
  // Offsets below count from base.
  const UINTN end = LimitBytes + skew < LimitBytes ? NONE : LimitBytes + skew;
  UINTN at = BLOCK;
  UINT64 hits = 0;
  UINT64 nuls = 0;
  if (at < end && ((UINTN)(base + at) & 16) != 0) {
    UINT32 blockNuls = 0;
    hits = SpecialBytes(_mm_load_si128(reinterpret_cast<const __m128i *>(base + at)), false, &blockNuls);
    nuls = blockNuls;
    if (hits != 0) goto found;
    at += BLOCK;
  }
  if (at < end && ((UINTN)(base + at) & 32) != 0) {
    const __m256i data = LoadAvx2(base + at);
    hits = (UINT32)_mm256_movemask_epi8(RunEndsAvx2(data));
    nuls = NulBytesAvx2(data);
    if (hits != 0) goto found;
    at += 2 * BLOCK;
  }
  if (at < end && ((UINTN)(base + at) & 64) != 0) {
    if ((hits = HitsAvx2x2(base + at, &nuls)) != 0) goto found;
    at += 4 * BLOCK;
  }
  for (; at < end; at += 8 * BLOCK) {
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(RunEndsAvx2(LoadAvx2(base + at)), RunEndsAvx2(LoadAvx2(base + at + 32))),
                        _mm256_or_si256(RunEndsAvx2(LoadAvx2(base + at + 64)), RunEndsAvx2(LoadAvx2(base + at + 96))));
    if (_mm256_testz_si256(any, any)) continue;
    if ((hits = HitsAvx2x2(base + at, &nuls)) != 0) goto found;
    at += 4 * BLOCK;
    hits = HitsAvx2x2(base + at, &nuls);
    goto found;
  }
  *NulOffset = NONE;
  return LimitBytes;
found:
  *NulOffset = nuls != 0 ? at + (UINTN)__builtin_ctzll(nuls) - skew : NONE;
  const UINTN hit = at + (UINTN)__builtin_ctzll(hits) - skew;
  return hit < LimitBytes ? hit : LimitBytes;
}

// ScanBlocks for formats: single blocks up to a 64-byte boundary, one chunk of four up
// to a 128-byte one, then chunks of eight; round a hit, single blocks again, each with
// the cheap candidate test first (exact tests for a NUL or a run end cost four
// comparisons a block, and most blocks of a format have neither).
template <bool FindSpecial, bool Wide>
__attribute__((noinline)) VESK_BLOCK_SCAN UINTN ScanSingly(const UINT8 *Text, UINTN LimitBytes, UINTN *NulOffset) {
  const UINTN skew = (UINTN)Text & (BLOCK - 1);
  const UINT8 *base = Text - skew;
  // Offsets below count from base, the aligned block that holds the text's start.
  const UINTN end = LimitBytes + skew < LimitBytes ? ~(UINTN)0 : LimitBytes + skew;
  UINT32 keep = ~LowBits(skew) & 0xFFFFu;
  UINTN at = 0;
  // Blocks to check one by one before the next chunk test: those up to a 64-byte boundary.
  UINTN singles = ((4 * BLOCK - ((UINTN)base & (4 * BLOCK - 1))) & (4 * BLOCK - 1)) / BLOCK;
  for (;;) {
    for (; singles != 0; --singles) {
      UINT32 nuls = 0;
      const UINT32 hits = BlockHits<FindSpecial, Wide>(base + at, keep, &nuls);
      if (hits != 0) {
        if (NulOffset != nullptr) *NulOffset = nuls != 0 ? at + (UINTN)__builtin_ctz(nuls) - skew : ~(UINTN)0;
        const UINTN hit = at + (UINTN)__builtin_ctz(hits) - skew;
        return hit < LimitBytes ? hit : LimitBytes;
      }
      at += BLOCK;
      keep = 0xFFFFu;
      if (at >= end) {
        if (NulOffset != nullptr) *NulOffset = ~(UINTN)0;
        return LimitBytes;
      }
    }
    // At a 64-byte boundary: a chunk of four first when it is no 128-byte one. A chunk
    // that may hold a hit is checked block by block (the first one keeps its mask).
    if (((UINTN)(base + at) & (8 * BLOCK - 1)) != 0) {
      singles = 4;
      if (end - at < 4 * BLOCK || ChunkNear<FindSpecial, Wide, 4>(base + at)) continue;
      at += 4 * BLOCK;
      keep = 0xFFFFu;
    }
    while (end - at >= 8 * BLOCK && !ChunkNear<FindSpecial, Wide, 8>(base + at)) {
      at += 8 * BLOCK;
      keep = 0xFFFFu;
    }
    // The chunks passed over may end right at the limit: no block is left to read.
    if (at >= end) {
      if (NulOffset != nullptr) *NulOffset = ~(UINTN)0;
      return LimitBytes;
    }
    // Which half of a chunk of eight that may hold a hit is checked block by block.
    singles = 4;
    if (end - at >= 8 * BLOCK && !ChunkNear<FindSpecial, Wide, 4>(base + at)) {
      at += 4 * BLOCK;
      keep = 0xFFFFu;
    }
  }
}

// The NULs of the four aligned blocks at Chunk, one bit per byte.
template <bool Wide>
VESK_BLOCK_SCAN inline UINT64 ChunkNuls(const UINT8 *Chunk) {
  const auto *p = reinterpret_cast<const __m128i *>(Chunk);
  UINT64 nuls = 0;
#pragma clang loop unroll(full)
  for (UINTN index = 0; index < 4; ++index) {
    nuls |= (UINT64)NulBytes(_mm_load_si128(p + index), Wide) << (index * BLOCK);
  }
  return nuls;
}

// The first byte offset from Text of a NUL, capped at LimitBytes. Text is aligned to its
// character width. (Formats, which also stop at a run end, go through ScanSingly.)
//
// The aligned 64 bytes that hold the text's start are checked exactly, then one chunk
// of four blocks up to a 128-byte boundary, then chunks of eight while they lie wholly
// inside the limit; a chunk that may hold a NUL is checked exactly, 64 bytes at a time.
// Aligned loads never cross a page (a chunk is aligned to its own size), so reading round
// the text's NUL is safe on any platform.
template <bool Wide>
__attribute__((noinline)) VESK_BLOCK_SCAN UINTN ScanBlocks(const UINT8 *Text, UINTN LimitBytes) {
  constexpr UINTN QUAD = 4 * BLOCK;
  const UINTN skew = (UINTN)Text & (QUAD - 1);
  const UINT8 *base = Text - skew;
  // Offsets below count from base.
  const UINTN end = LimitBytes + skew < LimitBytes ? ~(UINTN)0 : LimitBytes + skew;
  UINT64 hits = ChunkNuls<Wide>(base) >> skew;
  UINTN at = 0;
  for (;;) {
    if (hits != 0) {
      const UINTN first = at + (UINTN)__builtin_ctzll(hits) - (at == 0 ? 0 : skew);
      return first < LimitBytes ? first : LimitBytes;
    }
    at += QUAD;
    if (at >= end) break;
    if (((UINTN)(base + at) & (2 * QUAD - 1)) != 0) {
      if (end - at < QUAD || ChunkNear<false, Wide, 4>(base + at)) {
        hits = ChunkNuls<Wide>(base + at);
        continue;
      }
      at += QUAD;
      if (at >= end) break;
    }
    while (end - at >= 2 * QUAD && !ChunkNear<false, Wide, 8>(base + at)) at += 2 * QUAD;
    // The chunks passed over may end right at the limit: the next one lies past it.
    if (at >= end) break;
    hits = ChunkNuls<Wide>(base + at);
  }
  return LimitBytes;
}

// The hits of the aligned block that holds Text's first byte, shifted so that bit 0 is
// that byte: most formats and texts end within it, and then nothing else is read.
template <bool FindSpecial, bool Wide>
VESK_BLOCK_SCAN inline UINT32 FirstBlockHits(const UINT8 *Text, UINT32 *Nuls) {
  const UINTN skew = (UINTN)Text & (BLOCK - 1);
  const __m128i data = _mm_load_si128(reinterpret_cast<const __m128i *>(Text - skew));
  if (!FindSpecial) return NulBytes(data, Wide) >> skew;
  UINT32 nuls = 0;
  const UINT32 hits = SpecialBytes(data, Wide, &nuls) >> skew;
  *Nuls = nuls >> skew;
  return hits;
}

template <bool Wide>
VESK_BLOCK_SCAN inline UINTN TextLengthOf(const UINT8 *Text, UINTN Limit) {
  constexpr UINTN width = Wide ? 2 : 1;
  const UINT32 hits = FirstBlockHits<false, Wide>(Text, nullptr);
  if (hits == 0) return ScanBlocks<Wide>(Text, Limit * width) / width;
  const UINTN length = (UINTN)__builtin_ctz(hits) / width;
  return length < Limit ? length : Limit;
}

template <bool Wide>
VESK_BLOCK_SCAN inline FormatExtent FormatExtentOf(const UINT8 *Format, UINTN Limit) {
  constexpr UINTN width = Wide ? 2 : 1;
  constexpr UINTN NONE = ~(UINTN)0;
  UINT32 nuls = 0;
  const UINT32 hits = FirstBlockHits<true, Wide>(Format, &nuls);
  UINTN special = 0;
  UINTN nul = NONE;
  if (hits != 0) {
    special = (UINTN)__builtin_ctz(hits) / width;
    if (nuls != 0) nul = (UINTN)__builtin_ctz(nuls) / width;
  } else {
    if (!Wide && UseAvx2()) {
      special = ScanFormatAvx2(Format, Limit, &nul);
    } else {
      special = ScanSingly<true, Wide>(Format, Limit * width, &nul) / width;
      if (nul != NONE) nul /= width;
    }
  }
  if (special >= Limit) return {Limit, Limit};
  // A NUL in the block where the scan stopped is the format's first: none came before.
  if (nul != NONE) return {special, nul < Limit ? nul : Limit};
  return {special, special + TextLengthOf<Wide>(Format + special * width, Limit - special)};
}

}  // namespace

void AllowPrintScanAvx2(bool Allowed) { avx2Allowed = Allowed; }

VESK_BLOCK_SCAN UINTN ScanTextLength(const UINT8 *Text, UINTN BytesPerCharacter, UINTN Limit) {
  if (Limit == 0) return 0;
  if (BytesPerCharacter != 2) return TextLengthOf<false>(Text, Limit);
  if (((UINTN)Text & 1) != 0) return PortableTextLength(Text, 2, Limit);
  return TextLengthOf<true>(Text, Limit);
}

VESK_BLOCK_SCAN FormatExtent ScanFormatExtent(const UINT8 *Format, UINTN BytesPerCharacter, UINTN Limit) {
  if (Limit == 0) return {0, 0};
  if (BytesPerCharacter != 2) return FormatExtentOf<false>(Format, Limit);
  if (((UINTN)Format & 1) != 0) {
    const UINTN special = PortablePlainRun(Format, 2, Limit, true);
    if (special >= Limit) return {Limit, Limit};
    return {special, special + PortableTextLength(Format + special * 2, 2, Limit - special)};
  }
  return FormatExtentOf<true>(Format, Limit);
}

UINTN PlainRunLength(const UINT8 *Format, UINTN BytesPerCharacter, UINTN Count) {
  const UINTN width = BytesPerCharacter == 2 ? 2 : 1;
  const bool wide = width == 2;
  UINTN index = 0;
  // Whole blocks that lie inside the format: unaligned loads, no reading past its NUL.
  const UINTN perBlock = BLOCK / width;
  while (Count - index >= perBlock) {
    const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Format + index * width));
    if (CandidateBytes(data, wide) != 0) {
      UINT32 nuls;
      const UINT32 hits = SpecialBytes(data, wide, &nuls);
      if (hits != 0) return index + (UINTN)__builtin_ctz(hits) / width;
    }
    index += perBlock;
  }
  return index + PortablePlainRun(Format + index * width, width, Count - index, false);
}

#else

// The firmware form: general-purpose registers only, eight bytes a step. A word of
// eight bytes holds eight ASCII or four UCS-2 characters (lanes); the classic lane
// tests find in one word the first lane below a bound or equal to a value:
//   (Word - Bound * Ones) has a lane's top bit set, where the lane's own top bit is
//   clear, exactly when the lane is below Bound (at most 0x80 a lane) or a lane under
//   it borrowed; a lane borrows only when it is itself below Bound. So the lowest lane
//   flagged is always a true one, and the lanes above it may be false: only the lowest
//   is ever used. The same holds for (Word ^ Value * Ones) - Ones and the lanes equal
//   to Value, and for the two tests ORed together (Value lies below 0x80, so the XOR
//   keeps each lane's top bit).
// The words are aligned, so none crosses a page: reading the bytes round a text's NUL
// or past a limit is safe on any platform. AddressSanitizer cannot know that, hence
// the attribute (the portable test build runs these scans under the sanitizers).
#define VESK_WORD_SCAN __attribute__((no_sanitize("address")))

namespace {

constexpr UINTN WORD = 8;
constexpr UINT64 BYTE_LANES = 0x0101010101010101ull;
constexpr UINT64 WIDE_LANES = 0x0001000100010001ull;
// A plain run ends at a "%" or at a character below this one: the NUL, the line feed
// and the carriage return lie there, with a few control characters, which the exact
// test sorts out. The blank and the punctuation of ordinary text lie above.
constexpr UINTN RUN_END_BOUND = 0x0E;

// Bytes from Text to its first character (Width bytes, 1 or 2) that is below Bound or
// equal to Value, or LimitBytes when none comes before LimitBytes. The scan starts at
// the aligned word that holds the text's first byte, with the bytes in front of the
// text read as 0xFF (neither below a bound nor equal to a value: both lie below 0x80).
// A UCS-2 text at an odd address has no aligned lanes and is read one by one.
VESK_WORD_SCAN UINTN FirstCandidate(const UINT8 *Text, UINTN Width, UINTN LimitBytes, UINTN Bound, UINTN Value) {
  if (((UINTN)Text & (Width - 1)) != 0) {
    UINTN at = 0;
    for (; at < LimitBytes; at += Width) {
      const CHAR16 character = CharacterAt(Text + at, Width, 0);
      if (character < Bound || character == Value) return at;
    }
    return LimitBytes;
  }
  const UINT64 ones = Width == 2 ? WIDE_LANES : BYTE_LANES;
  const UINT64 highs = ones << (Width * 8 - 1);
  const UINT64 bound = ones * Bound;
  const UINT64 value = ones * Value;
  const UINTN offset = (UINTN)Text & (WORD - 1);
  const UINT8 *base = Text - offset;
  // Offsets below count from base; a limit too large to count so stands for none.
  const UINTN end = LimitBytes + offset < LimitBytes ? ~(UINTN)0 : LimitBytes + offset;
  UINT64 word;
  __builtin_memcpy(&word, base, WORD);
  word |= ~(~0ull << (offset * 8));
  UINTN at = 0;
  for (;;) {
    const UINT64 hits = ((word - bound) | ((word ^ value) - ones)) & ~word & highs;
    if (hits != 0) {
      const UINTN first = at + (((UINTN)__builtin_ctzll(hits) >> 3) & ~(Width - 1)) - offset;
      return first < LimitBytes ? first : LimitBytes;
    }
    at += WORD;
    if (at >= end) return LimitBytes;
    __builtin_memcpy(&word, base + at, WORD);
  }
}

// Bytes from Format to its first "%", carriage return, line feed or NUL, at most
// LimitBytes.
VESK_WORD_SCAN UINTN PlainRunBytes(const UINT8 *Format, UINTN Width, UINTN LimitBytes) {
  UINTN at = 0;
  for (;;) {
    at += FirstCandidate(Format + at, Width, LimitBytes - at, RUN_END_BOUND, '%');
    if (at >= LimitBytes) return LimitBytes;
    const CHAR16 character = CharacterAt(Format + at, Width, 0);
    if (character == 0 || EndsPlainRun(character)) return at;
    // A control character that ends nothing: go on after it.
    at += Width;
    if (at >= LimitBytes) return LimitBytes;
  }
}

inline UINTN WidthOf(UINTN BytesPerCharacter) { return BytesPerCharacter == 2 ? 2 : 1; }

// Limit characters in bytes; a limit too large to count in bytes stands for no limit.
inline UINTN LimitInBytes(UINTN Limit, UINTN Width) { return Limit > ~(UINTN)0 / Width ? ~(UINTN)0 : Limit * Width; }

}  // namespace

UINTN ScanTextLength(const UINT8 *Text, UINTN BytesPerCharacter, UINTN Limit) {
  const UINTN width = WidthOf(BytesPerCharacter);
  if (Limit == 0) return 0;
  // At most the limit in bytes, so at most Limit characters.
  return FirstCandidate(Text, width, LimitInBytes(Limit, width), 1, 0) / width;
}

VESK_WORD_SCAN UINTN CopyText(UINT8 *Out, UINTN RoomBytes, const UINT8 *Text, UINTN BytesPerCharacter) {
  const UINTN width = WidthOf(BytesPerCharacter);
  // A UCS-2 text at an odd address has no aligned lanes.
  if (((UINTN)Text & (width - 1)) != 0) {
    const UINTN length = FirstCandidate(Text, width, RoomBytes, 1, 0);
    __builtin_memcpy(Out, Text, length);
    return length;
  }
  const UINT64 ones = width == 2 ? WIDE_LANES : BYTE_LANES;
  const UINT64 highs = ones << (width * 8 - 1);
  const UINTN offset = (UINTN)Text & (WORD - 1);
  UINT64 word;
  __builtin_memcpy(&word, Text - offset, WORD);
  // The bytes in front of the text read as no NUL.
  if (offset != 0) word |= ~0ull >> (64 - offset * 8);
  // Words after the first are stored as soon as they are known to hold no NUL and to fit.
  // The text's part of the first word, and the part of the last word in front of the NUL
  // (or of the end of the room), are copied once the length is known: nothing past the
  // copied characters is written.
  const UINTN head = WORD - offset;
  UINTN at = 0;  // bytes of the text before the last word looked at
  UINTN length;
  UINT64 hits = (word - ones) & ~word & highs;
  if (hits != 0) {
    length = (((UINTN)__builtin_ctzll(hits) >> 3) & ~(width - 1)) - offset;
  } else {
    at = head;
    for (;;) {
      // From a 16-byte boundary on, two words a step while neither holds the NUL and both
      // fit: a pair that shares one 16-byte block never crosses a page either.
      if (((UINTN)(Text + at) & WORD) == 0) {
        for (; at + 2 * WORD <= RoomBytes; at += 2 * WORD) {
          UINT64 second;
          __builtin_memcpy(&word, Text + at, WORD);
          __builtin_memcpy(&second, Text + at + WORD, WORD);
          if ((((word - ones) & ~word) | ((second - ones) & ~second)) & highs) break;
          __builtin_memcpy(Out + at, &word, WORD);
          __builtin_memcpy(Out + at + WORD, &second, WORD);
        }
      }
      __builtin_memcpy(&word, Text + at, WORD);
      hits = (word - ones) & ~word & highs;
      if (hits != 0) {
        length = at + (((UINTN)__builtin_ctzll(hits) >> 3) & ~(width - 1));
        break;
      }
      if (at + WORD > RoomBytes) {
        length = RoomBytes;
        break;
      }
      __builtin_memcpy(Out + at, &word, WORD);
      at += WORD;
    }
  }
  if (length > RoomBytes) length = RoomBytes;
  if (length < WORD) {
    __builtin_memcpy(Out, Text, length);
    return length;
  }
  // The head (at most a word) and the tail (less than one) as the text's first and last
  // eight bytes: both lie inside the text, and rewrite stored bytes with their own values.
  UINT64 first, last;
  __builtin_memcpy(&first, Text, WORD);
  __builtin_memcpy(&last, Text + length - WORD, WORD);
  __builtin_memcpy(Out, &first, WORD);
  __builtin_memcpy(Out + length - WORD, &last, WORD);
  return length;
}

namespace {

// Characters looked at one by one before the word scans take over: most formats, and
// the runs between their directives, end within them, and there a character costs less
// than a word scan costs to start.
constexpr UINTN SHORT_RUN = 8;

// Characters before the first "%", carriage return, line feed or NUL among the first
// Count of Format, read one by one; Count when none comes among them.
__attribute__((noinline)) UINTN ShortRun(const UINT8 *Format, UINTN Width, UINTN Count) {
  UINTN index = 0;
  while (index < Count) {
    const CHAR16 character = CharacterAt(Format, Width, index);
    if (character == 0 || EndsPlainRun(character)) break;
    ++index;
  }
  return index;
}

}  // namespace

FormatExtent ScanFormatExtent(const UINT8 *Format, UINTN BytesPerCharacter, UINTN Limit) {
  const UINTN width = WidthOf(BytesPerCharacter);
  const UINTN first = Limit < SHORT_RUN ? Limit : SHORT_RUN;
  UINTN special = ShortRun(Format, width, first);
  if (special == first) {
    if (first == Limit) return {Limit, Limit};
    special += PlainRunBytes(Format + first * width, width, LimitInBytes(Limit - first, width)) / width;
    if (special >= Limit) return {Limit, Limit};
  }
  if (CharacterAt(Format, width, special) == 0) return {special, special};
  // What follows the run is only measured.
  return {special, special + ScanTextLength(Format + special * width, width, Limit - special)};
}

UINTN PlainRunLength(const UINT8 *Format, UINTN BytesPerCharacter, UINTN Count) {
  const UINTN width = WidthOf(BytesPerCharacter);
  if (Count > SHORT_RUN) return PlainRunBytes(Format, width, Count * width) / width;
  return ShortRun(Format, width, Count);
}

#endif
