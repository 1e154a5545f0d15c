// The block scanner and the identity scan. SSE2 on x86-64; a scalar twin that
// returns the same results elsewhere (and serves as the test oracle).
#include <bit>
#include <cstring>

#include "simd/simd.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrik {

namespace {

inline bool is_special(uint8_t b) { return b == 0x22 || b == 0x5C || b < 0x20; }

[[maybe_unused]] size_t clean_prefix_len_scalar(const uint8_t* data, size_t length) {
  size_t m = 0;
  while (m < length && !is_special(data[m])) ++m;
  return m - m % 4;
}

#if defined(__SSE2__)

// Lanes 0-7 test for a backslash, lanes 8-15 for a double quote, against a
// register that holds the same 8 bytes in both halves.
alignas(16) const uint8_t kBlockPattern[16] = {0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C,
                                               0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
// max(b, 0x20) == b exactly when b >= 0x20; the upper lanes (0x00) always pass.
alignas(16) const uint8_t kBlockThreshold[16] = {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
                                                 0,    0,    0,    0,    0,    0,    0,    0};
// For the 4-byte probe: bytes 0-3 backslash, 4-7 double quote (widened below).
alignas(16) const uint8_t kProbePattern[16] = {0x5C, 0x5C, 0x5C, 0x5C, 0x22, 0x22, 0x22, 0x22, 0, 0, 0, 0, 0, 0, 0, 0};
alignas(16) const uint8_t kProbeThreshold[16] = {0x20, 0x20, 0x20, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

size_t clean_prefix_len_sse2(const uint8_t* data, size_t length) {
  const __m128i block_pattern = _mm_load_si128(reinterpret_cast<const __m128i*>(kBlockPattern));
  const __m128i block_threshold = _mm_load_si128(reinterpret_cast<const __m128i*>(kBlockThreshold));
  const __m128i all_ones = _mm_set1_epi8(-1);
  size_t blocks_end = length & ~size_t(7);
  size_t i = 0;
  for (; i < blocks_end; i += 8) {
    __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + i));
    // All-ones where the byte is below 0x20 (upper lanes: max(0, 0) == 0, so zero).
    __m128i control = _mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, block_threshold), v), all_ones);
    __m128i twice = _mm_unpacklo_epi64(v, v);
    __m128i quote_or_backslash = _mm_cmpeq_epi8(twice, block_pattern);
    if (_mm_movemask_epi8(_mm_or_si128(control, quote_or_backslash)) != 0) break;
  }
  if (length - i > 3) {
    uint32_t word;
    std::memcpy(&word, data + i, 4);  // reads data[i..i+4), within the slice
    __m128i v = _mm_cvtsi32_si128(static_cast<int>(word));
    const __m128i probe_threshold = _mm_load_si128(reinterpret_cast<const __m128i*>(kProbeThreshold));
    const __m128i probe_pattern = _mm_load_si128(reinterpret_cast<const __m128i*>(kProbePattern));
    __m128i ge = _mm_cmpeq_epi8(_mm_max_epu8(v, probe_threshold), v);
    // Each of the 4 bytes owns two adjacent lanes; lanes 8-15 come from the
    // always-passing threshold lanes 4-7 and so invert to zero.
    __m128i control = _mm_xor_si128(_mm_unpacklo_epi8(ge, ge), all_ones);
    __m128i spread = _mm_unpacklo_epi8(v, v);                           // b0 b0 b1 b1 b2 b2 b3 b3 in lanes 0-7
    spread = _mm_unpacklo_epi64(spread, spread);                        // and again in lanes 8-15
    __m128i pattern = _mm_unpacklo_epi8(probe_pattern, probe_pattern);  // 0x5C x8, 0x22 x8
    __m128i hits = _mm_or_si128(control, _mm_cmpeq_epi8(spread, pattern));
    if ((_mm_movemask_epi8(hits) & 0xAAAA) == 0) i += 4;
  }
  return i;
}

#endif

}  // namespace

size_t clean_prefix_len(const uint8_t* data, size_t length) {
#if defined(__SSE2__)
  return clean_prefix_len_sse2(data, length);
#else
  return clean_prefix_len_scalar(data, length);
#endif
}

// ---- First special byte ------------------------------------------------------

namespace {

// One bit (the top bit of its byte) for each special byte of the 8 bytes in
// `w`, exact up to and including the lowest special byte: a borrow out of a
// matching byte can only flag bytes above it.
inline uint64_t special_bits(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t quote = w ^ (kOnes * 0x22);
  uint64_t backslash = w ^ (kOnes * 0x5C);
  // (x - 1) & ~x has the top bit set where x is 0; (w - 0x20) & ~w where w < 0x20.
  uint64_t hits = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w);
  return hits & kHigh;
}

inline uint64_t load8(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

inline uint64_t load4(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}

// The scalar twin, and the vector code's path below 8 bytes: 8-byte words,
// the last one overlapping the previous; below 8 bytes two overlapping 4-byte
// halves, below 4 bytes one at a time.
size_t first_special_words(const uint8_t* data, size_t length) {
  if (length < 8) {
    if (length < 4) {
      size_t k = 0;
      while (k < length && !is_special(data[k])) ++k;
      return k;
    }
    // Bytes 0-3 in the low half, bytes length-4..length-1 in the high half;
    // a borrow into the high half needs a hit in the low half, found first.
    uint64_t bits = special_bits(load4(data) | load4(data + length - 4) << 32);
    if (bits == 0) return length;
    size_t at = static_cast<size_t>(std::countr_zero(bits)) / 8;
    return at < 4 ? at : at - 8 + length;
  }
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t bits = special_bits(load8(data + i));
    if (bits) return i + static_cast<size_t>(std::countr_zero(bits)) / 8;
  }
  if (i == length) return length;
  // The last 8 bytes; the ones below i are known to be clean.
  size_t start = length - 8;
  uint64_t bits = special_bits(load8(data + start)) >> (8 * (i - start)) << (8 * (i - start));
  return bits ? start + static_cast<size_t>(std::countr_zero(bits)) / 8 : length;
}

}  // namespace

size_t first_special(const uint8_t* data, size_t length) {
#if defined(__SSE2__)
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  if (length >= 16) {
    size_t i = 0;
    for (; i + 16 <= length; i += 16) {
      unsigned mask = special_mask16(load(data + i));
      if (mask) return i + static_cast<size_t>(std::countr_zero(mask));
    }
    if (i == length) return length;
    // The last 16 bytes; the ones below i are known to be clean.
    size_t start = length - 16;
    unsigned mask = special_mask16(load(data + start)) >> (i - start) << (i - start);
    return mask ? start + static_cast<size_t>(std::countr_zero(mask)) : length;
  }
  if (length >= 8) {
    // Bytes 0-7 in lanes 0-7, bytes length-8..length-1 in lanes 8-15.
    __m128i v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(data)),
                                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + length - 8)));
    unsigned mask = special_mask16(v);
    if (mask == 0) return length;
    size_t at = static_cast<size_t>(std::countr_zero(mask));
    return at < 8 ? at : at - 16 + length;
  }
#endif
  return first_special_words(data, length);
}

bool is_ascii(const uint8_t* data, size_t length) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    seen |= word;
  }
  for (; i < length; ++i) seen |= data[i];
  return (seen & kHighBits) == 0;
}

bool contains_identity(const uintptr_t* items, size_t count, uintptr_t needle) {
  size_t i = 0;
#if defined(__SSE2__) && UINTPTR_MAX == UINT64_MAX
  const __m128i x = _mm_set1_epi64x(static_cast<long long>(needle));
  for (; i + 16 <= count; i += 16) {
    __m128i any = _mm_setzero_si128();
    for (size_t k = 0; k < 16; k += 2) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(items + i + k));
      __m128i eq32 = _mm_cmpeq_epi32(v, x);
      // A 64-bit lane matches when both of its 32-bit halves match.
      any = _mm_or_si128(any, _mm_and_si128(eq32, _mm_shuffle_epi32(eq32, _MM_SHUFFLE(2, 3, 0, 1))));
    }
    if (_mm_movemask_epi8(any) != 0) return true;
  }
#endif
  for (; i < count; ++i) {
    if (items[i] == needle) return true;
  }
  return false;
}

}  // namespace tavrik
