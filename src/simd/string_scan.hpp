// The decoder's string scanner: where the body of a JSON string stops being
// plain, and whether the plain part is ASCII, in one pass. Header-only so
// that it inlines into the string reader; pure (no C API). SSE2 on x86-64, a
// scalar twin elsewhere (and as the test oracle).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/checks.hpp"
#include "simd/simd.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrik {

struct StringScan {
  size_t index;  // the first '"', '\\' or byte below 0x20, or the length if none
  bool ascii;    // every byte before `index` is below 0x80
};

// The scalar twin: one byte at a time.
inline StringScan scan_string_scalar(const uint8_t* data, size_t length) {
  uint8_t seen = 0;
  size_t i = 0;
  for (; i < length; ++i) {
    uint8_t b = data[i];
    if (needs_escape(b)) break;
    seen |= b;
  }
  return {i, seen < 0x80};
}

#if defined(__SSE2__)

// Bit k set when byte k of the 16 at `p` is '"', '\\' or below 0x20 (`special`),
// or at least 0x80 (`high`).
[[gnu::always_inline]] inline void classify16(const uint8_t* p, uint32_t& special, uint32_t& high) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  special = static_cast<uint32_t>(_mm_movemask_epi8(special_bytes16(v)));
  high = static_cast<uint32_t>(_mm_movemask_epi8(v));
}

// Whether any of the 64 bytes at `p` is '"', '\\' or below 0x20; `high`
// becomes the OR of the 64 bytes (its top bits mark bytes of 0x80 and above).
// Quotes and control bytes are found for the four blocks at once: a lane
// holds one in some block when the least of its four flipped bytes is at most
// 0x20.
[[gnu::always_inline]] inline bool any_special64(const uint8_t* p, __m128i& high) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i least = flip_quote(v), found = backslashes(v);
  high = v;
  for (int k = 1; k < 4; ++k) {
    v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    least = _mm_min_epu8(least, flip_quote(v));
    found = _mm_or_si128(found, backslashes(v));
    high = _mm_or_si128(high, v);
  }
  return _mm_movemask_epi8(_mm_or_si128(quote_or_control(least), found)) != 0;
}

// The scan's result when a block of 16 starting at `i` holds a special
// byte: its index, and whether the bytes before it were all ASCII.
[[gnu::always_inline]] inline StringScan stop_at(size_t i, uint32_t special, uint32_t high, uint32_t high_seen) {
  unsigned at = static_cast<unsigned>(__builtin_ctz(special));
  return {i + at, (high_seen | (high & ((1u << at) - 1))) == 0};
}

// The end of scan_string_rest: from `i`, where fewer than 64 bytes are left
// or the next 64 hold a special byte, 16 bytes at a time, then the tail.
[[gnu::always_inline]] inline StringScan scan_blocks16(const uint8_t* data, size_t length, size_t i,
                                                       uint32_t high_seen) {
  uint32_t special, high;
  for (; i + 16 <= length; i += 16) {
    classify16(data + i, special, high);
    if (special) return stop_at(i, special, high, high_seen);
    high_seen |= high;
  }
  if (i == length) return {i, high_seen == 0};
  if (length < 16) return scan_string_scalar(data, length);
  // Fewer than 16 bytes left of at least 16: one block ending at the end of
  // the data, with the lanes already passed (below i) masked off.
  size_t block = length - 16;
  unsigned skip = static_cast<unsigned>(i - block);  // 1-15
  TAVRIK_ASSERT(skip >= 1 && skip <= 15);
  classify16(data + block, special, high);
  special >>= skip;
  high >>= skip;
  if (special) return stop_at(i, special, high, high_seen);
  return {length, (high_seen | high) == 0};
}

#if TAVRIK_AVX2_DISPATCH
// scan_string_rest on a processor with AVX2: the plain runs in two 32-byte
// vectors per 64 bytes, and the first special byte of the block that holds
// one found from the two halves' marks.
[[gnu::target("avx2"), gnu::noinline]] inline StringScan scan_string_rest_avx2(const uint8_t* data, size_t length,
                                                                               size_t i, uint32_t high_seen) {
  __m256i high = _mm256_setzero_si256();
  for (; i + 64 <= length; i += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
    if (any_special64_avx2(data + i)) {
      uint64_t marks = special_mask32(data + i) | uint64_t{special_mask32(data + i + 32)} << 32;
      unsigned at = static_cast<unsigned>(std::countr_zero(marks));
      uint64_t tops = static_cast<uint32_t>(_mm256_movemask_epi8(a)) |
                      uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(b))} << 32;
      high_seen |= static_cast<uint32_t>(_mm256_movemask_epi8(high));
      return {i + at, (high_seen | (tops & ((uint64_t{1} << at) - 1))) == 0};
    }
    high = _mm256_or_si256(high, _mm256_or_si256(a, b));
  }
  return scan_blocks16(data, length, i, high_seen | static_cast<uint32_t>(_mm256_movemask_epi8(high)));
}
#endif

// scan_string past its first blocks: plain runs 64 bytes at a time, then
// the block of 64 that holds the end 16 at a time, then the tail. `i` bytes
// were plain; `high_seen` has the top bits of those.
[[gnu::noinline]] inline StringScan scan_string_rest(const uint8_t* data, size_t length, size_t i, uint32_t high_seen) {
#if TAVRIK_AVX2_DISPATCH
  if (has_avx2()) return scan_string_rest_avx2(data, length, i, high_seen);
#endif
  __m128i high_runs = _mm_setzero_si128(), high64;
  for (; i + 64 <= length && !any_special64(data + i, high64); i += 64) high_runs = _mm_or_si128(high_runs, high64);
  return scan_blocks16(data, length, i, high_seen | static_cast<uint32_t>(_mm_movemask_epi8(high_runs)));
}

// Most strings end within their first four blocks, which are scanned here,
// inline in the string reader; the rest is left to scan_string_rest.
[[gnu::always_inline]] inline StringScan scan_string(const uint8_t* data, size_t length) {
  uint32_t high_seen = 0;
  size_t i = 0;
  uint32_t special, high;
  for (; i < 64 && i + 16 <= length; i += 16) {
    classify16(data + i, special, high);
    if (special) return stop_at(i, special, high, high_seen);
    high_seen |= high;
  }
  return scan_string_rest(data, length, i, high_seen);
}

#else

inline StringScan scan_string(const uint8_t* data, size_t length) { return scan_string_scalar(data, length); }

#endif

}  // namespace tavrik
