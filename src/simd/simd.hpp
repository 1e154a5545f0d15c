// Block kernels: pure functions over memory, free of the C API.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrik {

// Length of the leading run of data[0..length) that holds no double quote,
// backslash or byte below 0x20, rounded down to a multiple of 4.
size_t clean_prefix_len(const uint8_t* data, size_t length);

// Index of the first double quote, backslash or byte below 0x20 in
// data[0..length), or length when there is none. Reads nothing outside the
// slice.
size_t first_special(const uint8_t* data, size_t length);

#if defined(__SSE2__)
// 0xFF in each byte of v that is a double quote, a backslash or below 0x20:
// the bytes a JSON string cannot hold as they are; 0 in the others.
// min(b, 0x1F) == b exactly when b < 0x20.
inline __m128i special_bytes16(__m128i v) {
  __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x22)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x5C)));
  return _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
}

// The same as one bit per byte.
inline unsigned special_mask16(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(special_bytes16(v))); }

// Stores the 16 ASCII bytes of v as 16 Units (one, two or four bytes) at out.
template <class Unit>
inline void store_widened(__m128i v, Unit* out) {
  if constexpr (sizeof(Unit) == 1) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  } else {
    const __m128i zero = _mm_setzero_si128();
    __m128i lo = _mm_unpacklo_epi8(v, zero);  // bytes 0-7 as 16-bit units
    __m128i hi = _mm_unpackhi_epi8(v, zero);  // bytes 8-15
    if constexpr (sizeof(Unit) == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), hi);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(lo, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(lo, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(hi, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(hi, zero));
    }
  }
}

// One bit per byte of v whose bits under `mask` are `bits` (UTF-8 byte
// classes: mask 0xC0, bits 0x80 for continuation bytes, and so on).
inline unsigned bytes_like(__m128i v, int mask, int bits) {
  __m128i top = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(mask)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(top, _mm_set1_epi8(static_cast<char>(bits)))));
}

// The code points of eight two-byte UTF-8 sequences (110xxxxx 10xxxxxx) in
// v, one per 16-bit lane: sequence k is bytes 2k and 2k + 1. Unchecked:
// lanes of other bytes hold meaningless values.
inline __m128i two_byte_code_points(__m128i v) {
  return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x1F)), 6),
                      _mm_and_si128(_mm_srli_epi16(v, 8), _mm_set1_epi16(0x3F)));
}

// The code points of four three-byte UTF-8 sequences (1110xxxx 10xxxxxx
// 10xxxxxx) in bytes 0-11 of v, one per 32-bit lane: sequence k is bytes 3k
// to 3k + 2. Unchecked, as above.
inline __m128i three_byte_code_points(__m128i v) {
  // Bytes 0-11 as four lanes of three bytes (the top one zero): in each
  // 64-bit half, the second sequence's bytes move up past the first's.
  __m128i halves = _mm_unpacklo_epi64(v, _mm_srli_si128(v, 6));  // bytes 0-7, 6-13
  __m128i lanes = _mm_or_si128(_mm_and_si128(halves, _mm_set1_epi64x(0xFFFFFF)),
                               _mm_and_si128(_mm_slli_epi64(halves, 8), _mm_set1_epi64x(0xFFFFFF00000000)));
  return _mm_or_si128(_mm_slli_epi32(_mm_and_si128(lanes, _mm_set1_epi32(0x0F)), 12),
                      _mm_or_si128(_mm_srli_epi32(_mm_and_si128(lanes, _mm_set1_epi32(0x3F00)), 2),
                                   _mm_and_si128(_mm_srli_epi32(lanes, 16), _mm_set1_epi32(0x3F))));
}

// Stores the eight 16-bit lanes of v, each fitting a Unit, as eight Units.
template <class Unit>
inline void store_lanes16(__m128i v, Unit* out) {
  if constexpr (sizeof(Unit) == 1) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v, v));
  } else if constexpr (sizeof(Unit) == 2) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(v, _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(v, _mm_setzero_si128()));
  }
}

// Stores the four 32-bit lanes of v, each fitting a Unit of two or four
// bytes, as four Units.
template <class Unit>
inline void store_lanes32(__m128i v, Unit* out) {
  if constexpr (sizeof(Unit) == 2) {
    // Sign-extending the low halves makes the signed saturating pack exact.
    v = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(v, v));
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  }
}
#endif

// Encodes the code units in[0..count) of a str's storage (one, two or four
// bytes per code point) as UTF-8 into `out`, which has room for `count`
// times the largest encoded length of a Unit (2, 3 or 4 bytes). Returns the
// bytes written, or kSurrogate at a code point U+D800-U+DFFF, which UTF-8
// cannot hold.
constexpr size_t kSurrogate = SIZE_MAX;
template <class Unit>
size_t utf8_encode(const Unit* in, size_t count, uint8_t* out);

extern template size_t utf8_encode<uint8_t>(const uint8_t*, size_t, uint8_t*);
extern template size_t utf8_encode<uint16_t>(const uint16_t*, size_t, uint8_t*);
extern template size_t utf8_encode<uint32_t>(const uint32_t*, size_t, uint8_t*);

// Whether every byte of data[0..length) is below 0x80.
bool is_ascii(const uint8_t* data, size_t length);

// Whether `needle` is one of items[0..count).
bool contains_identity(const uintptr_t* items, size_t count, uintptr_t needle);

}  // namespace tavrik
