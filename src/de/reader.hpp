// The decoder's vocabulary below the C API: the Reader (the input cursor),
// whitespace and digit tests, and the kinds of decode failure. Free of
// Python.h, so that the kernels built on it can be checked and fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/checks.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#define TAVRIK_INLINE [[gnu::always_inline]] inline
#define TAVRIK_RARE [[gnu::noinline, gnu::cold]]

namespace tavrik {

// ---- Reader -------------------------------------------------------------------

// The input cursor. Its position is the input length minus `remaining`.
struct Reader {
  const uint8_t* p;
  size_t remaining;

  [[gnu::always_inline]] void advance(size_t n) {
    TAVRIK_ASSERT(n <= remaining);
    p += n;
    remaining -= n;
  }
};

// Space, tab, line feed and carriage return: b - 9 is below 24 and its bit is
// set in 0x800013 (bits 0, 1, 4 and 23 for 0x09, 0x0A, 0x0D and 0x20).
TAVRIK_INLINE bool is_whitespace(uint8_t b) {
  unsigned shifted = unsigned(b) - 9u;
  return shifted < 24u && ((0x800013u >> shifted) & 1u);
}

#if defined(__SSE2__)
// One bit per byte of the 16 at `p` that is whitespace (the four bytes of
// is_whitespace, each found by its own compare).
TAVRIK_INLINE unsigned whitespace_mask16(const uint8_t* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), line = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
  __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), ret = _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(space, line), _mm_or_si128(tab, ret))));
}
#endif

// Loops work on a local copy of the Reader, which stays in registers even
// where the Reader itself lives in memory. A lone space is passed at once;
// longer runs (a line break and its indentation) are passed 16 bytes at a
// time with SSE2, where one block usually holds the whole run; elsewhere
// the spaces after any other whitespace byte are passed a word at a time.
// The last bytes of the input, past the last whole block, are judged by
// is_whitespace alone.
TAVRIK_INLINE void skip_whitespace(Reader& r) {
  // Every byte above the space is not whitespace: the common case of
  // compact text costs one comparison.
  if (!r.remaining || *r.p > ' ') return;
  Reader local = r;
  if (*local.p == ' ') {  // a lone separator, as in ", " and ": "
    local.advance(1);
    if (!local.remaining || *local.p > ' ') {
      r = local;
      return;
    }
  }
#if defined(__SSE2__)
  while (local.remaining >= 16) {
    unsigned other = ~whitespace_mask16(local.p) & 0xFFFFu;  // the bytes that end the run
    if (other) {
      local.advance(static_cast<unsigned>(__builtin_ctz(other)));
      r = local;
      return;
    }
    local.advance(16);
  }
  while (local.remaining && is_whitespace(*local.p)) local.advance(1);
#else
  while (local.remaining && is_whitespace(*local.p)) {
    local.advance(1);
    // The spaces that follow (indentation), eight bytes at a time: the
    // lowest non-zero byte of word ^ "        " is the first other byte.
    while (local.remaining >= 8) {
      uint64_t word;
      std::memcpy(&word, local.p, 8);
      uint64_t other = word ^ 0x2020202020202020ull;
      if (other) {
        local.advance(static_cast<unsigned>(__builtin_ctzll(other)) >> 3);
        break;
      }
      local.advance(8);
    }
  }
#endif
  r = local;
}

// skip_whitespace for the text after a ',' or an opening bracket, where
// indented text puts a line break and its indentation: the spaces after the
// '\n' are counted 16 at a time with one compare each. Any other
// whitespace sends the run to skip_whitespace.
TAVRIK_INLINE void skip_line_break(Reader& r) {
  if (!r.remaining || *r.p > ' ') return;
#if defined(__SSE2__)
  if (*r.p == '\n') {
    Reader local = r;
    local.advance(1);
    while (local.remaining >= 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(local.p));
      unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(' ')))) & 0xFFFFu;
      if (other) {
        local.advance(static_cast<unsigned>(__builtin_ctz(other)));
        if (*local.p > ' ') {
          r = local;
          return;
        }
        break;
      }
      local.advance(16);
    }
  }
#endif
  skip_whitespace(r);
}

TAVRIK_INLINE bool is_digit(uint8_t b) { return unsigned(b) - '0' < 10u; }

// ---- Decode failures ------------------------------------------------------------

enum class DecodeErrorKind : uint8_t {
  UnexpectedEof = 0,
  ExpectedEof = 1,
  ExpectedLiteral = 2,
  ExpectedListItem = 3,
  ExpectedMapItem = 4,
  ExpectedDigit = 5,
  ExpectedValue = 6,
  InvalidUtf8 = 7,
  InvalidEscape = 8,
  InvalidNumber = 9,
  UnescapedControl = 10,
  DepthLimitExceeded = 11,
  SinkError = 12,
};

// Malformed UTF-8 found by the strict check. Both numbers count within the
// string's content (escapes resolved), not within the input.
struct Utf8Failure {
  size_t valid_up_to;  // leading content bytes that are valid UTF-8
  uint8_t error_len;   // 1 to 3; 0 when the content ends inside a sequence
};

}  // namespace tavrik
