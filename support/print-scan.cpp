#include "support/print-scan.h"

#include "support/memory.h"

namespace {

inline CHAR16 CharacterAt(const UINT8 *Text, UINTN BytesPerCharacter, UINTN Index) {
  return BytesPerCharacter == 2 ? (CHAR16)LoadLe16(Text + Index * 2) : Text[Index];
}

// The characters that end a plain run of a format (the NUL aside).
inline bool EndsPlainRun(CHAR16 Character) { return Character == u'%' || Character == u'\r' || Character == u'\n'; }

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

}  // namespace

#if defined(__SSE2__) && !defined(VESK_FIRMWARE) && !defined(VESK_PRINT_PORTABLE)
#include <emmintrin.h>

namespace {

constexpr UINTN BLOCK = 16;

inline UINT32 LowBits(UINTN Count) { return Count >= 32 ? ~0u : ((1u << Count) - 1u); }

// Lanes that may end a plain run or a text: bytes below 0x26 hold the NUL, "%", carriage
// return and line feed (and the blank and a few punctuation marks, which the exact
// test below sorts out). Returns one bit per byte.
inline UINT32 CandidateBytes(__m128i Block, bool Wide) {
  if (Wide) {
    // A character at or below 0x25 leaves zero after an unsigned saturating subtraction.
    const __m128i low = _mm_cmpeq_epi16(_mm_subs_epu16(Block, _mm_set1_epi16(0x25)), _mm_setzero_si128());
    return (UINT32)_mm_movemask_epi8(low);
  }
  const __m128i atLeast = _mm_cmpeq_epi8(_mm_max_epu8(Block, _mm_set1_epi8(0x26)), Block);
  return (UINT32)_mm_movemask_epi8(atLeast) ^ 0xFFFFu;
}

inline __m128i Equal(__m128i Block, int Character, bool Wide) {
  return Wide ? _mm_cmpeq_epi16(Block, _mm_set1_epi16((short)Character))
              : _mm_cmpeq_epi8(Block, _mm_set1_epi8((char)Character));
}

// One bit per byte of the lanes equal to a run-ending character, and of the NULs.
inline UINT32 SpecialBytes(__m128i Block, bool Wide, UINT32 *Nuls) {
  const __m128i nul = Equal(Block, 0, Wide);
  const __m128i ends = _mm_or_si128(_mm_or_si128(Equal(Block, '%', Wide), Equal(Block, '\r', Wide)),
                                    Equal(Block, '\n', Wide));
  *Nuls = (UINT32)_mm_movemask_epi8(nul);
  return (UINT32)_mm_movemask_epi8(_mm_or_si128(nul, ends));
}

inline UINT32 NulBytes(__m128i Block, bool Wide) { return (UINT32)_mm_movemask_epi8(Equal(Block, 0, Wide)); }

// Aligned 16-byte loads never cross a page, so reading a whole block around the text's
// NUL is safe on any platform; AddressSanitizer cannot know that, hence the attribute.
#define VESK_BLOCK_SCAN __attribute__((no_sanitize("address")))

// True when one of the four aligned blocks at Block may hold what the scan looks for:
// the smallest byte (or the lanes at or below 0x25, or the NULs) of all four decide.
template <bool FindSpecial, bool Wide> VESK_BLOCK_SCAN inline bool QuadNear(const UINT8 *Block) {
  const auto *p = reinterpret_cast<const __m128i *>(Block);
  const __m128i a = _mm_load_si128(p), b = _mm_load_si128(p + 1), c = _mm_load_si128(p + 2),
                d = _mm_load_si128(p + 3);
  const __m128i zero = _mm_setzero_si128();
  if (!Wide) {
    const __m128i low = _mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d));
    if (FindSpecial) return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(low, _mm_set1_epi8(0x26)), low)) != 0xFFFF;
    return _mm_movemask_epi8(_mm_cmpeq_epi8(low, zero)) != 0;
  }
  if (FindSpecial) {
    // Saturated differences are unsigned, so each block's zeros are tested on their own
    // and joined (a signed minimum could hide a zero behind a lane of 0x8000 or more).
    const __m128i k = _mm_set1_epi16(0x25);
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi16(_mm_subs_epu16(a, k), zero), _mm_cmpeq_epi16(_mm_subs_epu16(b, k), zero)),
        _mm_or_si128(_mm_cmpeq_epi16(_mm_subs_epu16(c, k), zero), _mm_cmpeq_epi16(_mm_subs_epu16(d, k), zero)));
    return _mm_movemask_epi8(hit) != 0;
  }
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero)),
                                   _mm_or_si128(_mm_cmpeq_epi16(c, zero), _mm_cmpeq_epi16(d, zero)));
  return _mm_movemask_epi8(hit) != 0;
}

// The first byte offset from Text of a NUL (or, with FindSpecial, of a NUL or a run
// end), capped at LimitBytes. With FindSpecial, NulOffset receives the offset of the
// first NUL in the block where the scan stopped (~0 for none). Text is aligned to its
// character width.
template <bool FindSpecial, bool Wide>
VESK_BLOCK_SCAN UINTN ScanBlocks(const UINT8 *Text, UINTN LimitBytes, UINTN *NulOffset) {
  const UINTN skew = (UINTN)Text & (BLOCK - 1);
  const UINT8 *block = Text - skew;
  UINT32 keep = ~LowBits(skew) & 0xFFFFu;
  for (;;) {
    const __m128i data = _mm_load_si128(reinterpret_cast<const __m128i *>(block));
    UINT32 hits = 0;
    UINT32 nuls = 0;
    if (FindSpecial) {
      if ((CandidateBytes(data, Wide) & keep) != 0) {
        hits = SpecialBytes(data, Wide, &nuls) & keep;
        nuls &= keep;
      }
    } else {
      hits = NulBytes(data, Wide) & keep;
    }
    if (hits != 0) {
      const UINTN base = (UINTN)(block - Text);
      if (NulOffset != nullptr) *NulOffset = nuls != 0 ? base + (UINTN)__builtin_ctz(nuls) : ~(UINTN)0;
      const UINTN at = base + (UINTN)__builtin_ctz(hits);
      return at < LimitBytes ? at : LimitBytes;
    }
    block += BLOCK;
    UINTN offset = (UINTN)(block - Text);
    if (offset >= LimitBytes) break;
    keep = 0xFFFFu;
    if (((UINTN)block & (4 * BLOCK - 1)) == 0) {
      // Four blocks at a step while they lie wholly inside the limit.
      for (UINTN quads = (LimitBytes - offset) / (4 * BLOCK); quads != 0; --quads) {
        if (QuadNear<FindSpecial, Wide>(block)) break;
        block += 4 * BLOCK;
      }
      if ((UINTN)(block - Text) >= LimitBytes) break;
    }
  }
  if (NulOffset != nullptr) *NulOffset = ~(UINTN)0;
  return LimitBytes;
}

template <bool FindSpecial>
UINTN ScanBlocksOf(const UINT8 *Text, UINTN Width, UINTN Limit, UINTN *NulOffset) {
  return Width == 2 ? ScanBlocks<FindSpecial, true>(Text, Limit * 2, NulOffset)
                    : ScanBlocks<FindSpecial, false>(Text, Limit, NulOffset);
}

}  // namespace

UINTN ScanTextLength(const UINT8 *Text, UINTN BytesPerCharacter, UINTN Limit) {
  const UINTN width = BytesPerCharacter == 2 ? 2 : 1;
  if (Limit == 0) return 0;
  if (width == 2 && ((UINTN)Text & 1) != 0) return PortableTextLength(Text, 2, Limit);
  return ScanBlocksOf<false>(Text, width, Limit, nullptr) / width;
}

FormatExtent ScanFormatExtent(const UINT8 *Format, UINTN BytesPerCharacter, UINTN Limit) {
  const UINTN width = BytesPerCharacter == 2 ? 2 : 1;
  constexpr UINTN NONE = ~(UINTN)0;
  if (Limit == 0) return {0, 0};
  if (width == 2 && ((UINTN)Format & 1) != 0) {
    const UINTN special = PortablePlainRun(Format, 2, Limit, true);
    if (special >= Limit) return {Limit, Limit};
    return {special, special + PortableTextLength(Format + special * 2, 2, Limit - special)};
  }
  UINTN nul = 0;
  const UINTN special = ScanBlocksOf<true>(Format, width, Limit, &nul) / width;
  if (special >= Limit) return {Limit, Limit};
  // A NUL in the block where the scan stopped is the format's first: none came before.
  if (nul != NONE) return {special, nul / width < Limit ? nul / width : Limit};
  return {special, special + ScanBlocksOf<false>(Format + special * width, width, Limit - special, nullptr) / width};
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

UINTN ScanTextLength(const UINT8 *Text, UINTN BytesPerCharacter, UINTN Limit) {
  return PortableTextLength(Text, BytesPerCharacter == 2 ? 2 : 1, Limit);
}

FormatExtent ScanFormatExtent(const UINT8 *Format, UINTN BytesPerCharacter, UINTN Limit) {
  const UINTN width = BytesPerCharacter == 2 ? 2 : 1;
  const UINTN special = PortablePlainRun(Format, width, Limit, true);
  if (special >= Limit) return {Limit, Limit};
  return {special, special + PortableTextLength(Format + special * width, width, Limit - special)};
}

UINTN PlainRunLength(const UINT8 *Format, UINTN BytesPerCharacter, UINTN Count) {
  return PortablePlainRun(Format, BytesPerCharacter == 2 ? 2 : 1, Count, false);
}

#endif
