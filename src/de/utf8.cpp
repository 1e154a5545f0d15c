// Strict UTF-8: checking, and encoding a str's storage. Pure: no C API.
#include "de/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrik {

bool check_utf8(const uint8_t* data, size_t length, Utf8Failure& failure) {
  size_t i = 0;
  for (;;) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= length) {
      uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < length && data[i] < 0x80) ++i;
    if (i == length) return true;
    uint8_t lead = data[i];
    // The range allowed for the second byte depends on the lead byte; it
    // excludes overlong forms (E0, F0), surrogates (ED) and code points above
    // U+10FFFF (F4). Later continuation bytes are always 80-BF.
    size_t width;
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      failure = {i, 1};
      return false;
    }
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= length) {
        failure = {i, 0};
        return false;
      }
      uint8_t c = data[i + k];
      bool ok = k == 1 ? (c >= low && c <= high) : (c & 0xC0) == 0x80;
      if (!ok) {
        failure = {i, static_cast<uint8_t>(k)};
        return false;
      }
    }
    i += width;
  }
}

template <class Unit>
size_t utf8_encode(const Unit* in, size_t count, uint8_t* out) {
  // The largest UTF-8 length of one unit: 2 for U+00FF, 3 for U+FFFF, 4.
  constexpr size_t kMaxBytes = sizeof(Unit) == 1 ? 2 : sizeof(Unit) == 2 ? 3 : 4;
  [[maybe_unused]] const uint8_t* out_end = out + count * kMaxBytes;
  uint8_t* o = out;
  size_t i = 0;
  while (i < count) {
    // ASCII runs: 16 bytes of units at a time, narrowed to one byte each.
#if defined(__SSE2__)
    constexpr size_t kBlock = 16 / sizeof(Unit);
    while (i + kBlock <= count) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      TAVRIK_ASSERT(o + kBlock <= out_end);
      if constexpr (sizeof(Unit) == 1) {
        if (_mm_movemask_epi8(v)) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      } else if constexpr (sizeof(Unit) == 2) {
        // Units below 0x80 have no bit of 0xFF80; packing saturates nothing then.
        __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) break;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(v, v));
      } else {
        __m128i high = _mm_and_si128(v, _mm_set1_epi32(static_cast<int>(0xFFFFFF80)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) != 0xFFFF) break;
        __m128i words = _mm_packs_epi32(v, v);
        int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
        std::memcpy(o, &bytes, 4);
      }
      o += kBlock;
      i += kBlock;
    }
#else
    while (i < count && in[i] < 0x80) *o++ = static_cast<uint8_t>(in[i++]);
#endif
    if (i == count) break;
    // Room for this unit: each earlier one used at most kMaxBytes.
    TAVRIK_ASSERT(o + kMaxBytes <= out_end);
    uint32_t cp = in[i++];
    if (cp < 0x80) {
      *o++ = static_cast<uint8_t>(cp);
    } else if (cp < 0x800) {
      o[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
      o[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      o += 2;
    } else if (cp < 0x10000) {
      if (cp >= 0xD800 && cp <= 0xDFFF) return kSurrogate;
      o[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
      o[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      o[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      o += 3;
    } else {
      o[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
      o[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      o[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      o[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      o += 4;
    }
  }
  return static_cast<size_t>(o - out);
}

template size_t utf8_encode<uint8_t>(const uint8_t*, size_t, uint8_t*);
template size_t utf8_encode<uint16_t>(const uint16_t*, size_t, uint8_t*);
template size_t utf8_encode<uint32_t>(const uint32_t*, size_t, uint8_t*);

}  // namespace tavrik
