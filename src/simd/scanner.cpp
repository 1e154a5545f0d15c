// The scanner behind escaping (clean_prefix_len), the ASCII test and the
// identity scan: SSE2 vectors on x86-64, 8-byte words elsewhere.
#include <bit>
#include <cstring>

#include "simd/simd.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrik {

namespace {

// clean_prefix_len in 8-byte words, without SSE2, and the vector code's path
// below 8 bytes: words, the last one overlapping the previous; below 8 bytes
// two overlapping 4-byte halves, below 4 bytes one at a time.
size_t clean_prefix_len_words(const uint8_t* data, size_t length) {
  if (length < 8) {
    if (length < 4) {
      size_t k = 0;
      while (k < length && !needs_escape(data[k])) ++k;
      return k;
    }
    // Bytes 0-3 in the low half, bytes length-4..length-1 in the high half;
    // a borrow into the high half needs a hit in the low half, found first.
    uint64_t bits = special_bits(load_le32(data) | load_le32(data + length - 4) << 32);
    if (bits == 0) return length;
    size_t at = static_cast<size_t>(std::countr_zero(bits)) / 8;
    return at < 4 ? at : at - 8 + length;
  }
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t bits = special_bits(load_le64(data + i));
    if (bits) return i + static_cast<size_t>(std::countr_zero(bits)) / 8;
  }
  if (i == length) return length;
  // The last 8 bytes; the ones below i are known to be clean.
  size_t start = length - 8;
  uint64_t bits = special_bits(load_le64(data + start)) >> (8 * (i - start)) << (8 * (i - start));
  return bits ? start + static_cast<size_t>(std::countr_zero(bits)) / 8 : length;
}

}  // namespace

size_t clean_prefix_len(const uint8_t* data, size_t length) {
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
  return clean_prefix_len_words(data, length);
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
