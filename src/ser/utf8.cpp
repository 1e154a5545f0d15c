// UTF-8 to code units. With SSE2, each step loads 16 bytes and widens the run
// of code points of one UTF-8 length that starts them: whole ASCII blocks,
// then ASCII up to a lead byte, or up to 8 two-byte, 4 three-byte or 4
// four-byte sequences, all with the arithmetic for the whole block. The last
// bytes, and every byte without SSE2, are decoded one code point at a time.
// The input was written by the encoder from str objects, so it is well formed
// and needs no checks.
#include "ser/utf8.hpp"

#include <bit>

#include "core/checks.hpp"
#include "simd/simd.hpp"

namespace tavrik {

namespace {

#if defined(__SSE2__)

// The largest UTF-8 length of a code point that fits a Unit: 2 for U+00FF,
// 3 for U+FFFF, 4.
template <class Unit>
constexpr size_t kMaxBytes = sizeof(Unit) == 1   ? 2
                             : sizeof(Unit) == 2 ? 3
                                                 : 4;

inline __m128i splat32(int x) { return _mm_set1_epi32(x); }

#endif

}  // namespace

template <class Unit>
Unit* widen_utf8(const uint8_t* text, size_t length, Unit* out) {
  size_t i = 0;
#if defined(__SSE2__)
  // A step stores up to 16 Units, some of them past the run it widens, to be
  // overwritten by the next steps. It runs only while kRoom bytes are left:
  // each code point after `i` takes at most kMaxBytes of them, so at least 16
  // remain to be written.
  constexpr size_t kRoom = 16 * kMaxBytes<Unit>;
  while (i + 16 <= length) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));  // bytes >= 0x80
    if (high == 0) {
      store_widened(v, out);
      out += 16;
      i += 16;
      // A long ASCII run: two blocks at a time.
      while (i + 32 <= length) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 16));
        if (_mm_movemask_epi8(_mm_or_si128(a, b))) break;
        store_widened(a, out);
        store_widened(b, out + 16);
        out += 32;
        i += 32;
      }
      continue;
    }
    if (i + kRoom > length) break;
    size_t run;  // code points widened
    if (!(high & 1)) {
      store_widened(v, out);
      run = static_cast<size_t>(std::countr_zero(high));
      i += run;
    } else if (uint8_t lead = text[i]; sizeof(Unit) == 1 || lead < 0xE0) {
      // 110xxxxx 10xxxxxx in each 16-bit lane, as long as the lanes' low
      // bytes are two-byte leads.
      run = static_cast<size_t>(std::countr_zero((~bytes_like(v, 0xE0, 0xC0) & 0x5555) | 0x10000)) / 2;
      store_lanes16(two_byte_code_points(v), out);
      i += 2 * run;
    } else if (sizeof(Unit) == 2 || lead < 0xF0) {
      // 1110xxxx 10xxxxxx 10xxxxxx in bytes 0-11, while bytes 0, 3, 6 and 9
      // are three-byte leads.
      run = static_cast<size_t>(std::countr_zero((~bytes_like(v, 0xF0, 0xE0) & 0x249) | 0x1000)) / 3;
      store_lanes32(three_byte_code_points(three_byte_lanes(v)), out);
      i += 3 * run;
    } else {
      // 11110xxx 10xxxxxx 10xxxxxx 10xxxxxx in each 32-bit lane, as long as
      // the lanes' low bytes are four-byte leads.
      run = static_cast<size_t>(std::countr_zero((~bytes_like(v, 0xF8, 0xF0) & 0x1111) | 0x10000)) / 4;
      __m128i units = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, splat32(0x07)), 18),
                                                _mm_slli_epi32(_mm_and_si128(v, splat32(0x3F00)), 4)),
                                   _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 10), splat32(0xFC0)),
                                                _mm_and_si128(_mm_srli_epi32(v, 24), splat32(0x3F))));
      store_lanes32(units, out);
      i += 4 * run;
    }
    out += run;
  }
#endif
  // One code point at a time.
  while (i < length) {
    uint32_t b = text[i];
    uint32_t cp;
    if (b < 0x80) {
      cp = b;
      i += 1;
    } else if (b < 0xE0) {  // 110xxxxx, 1110xxxx or 11110xxx, then 10xxxxxx bytes
      TAVRIK_ASSERT(i + 2 <= length);
      cp = (b & 0x1F) << 6 | (text[i + 1] & 0x3Fu);
      i += 2;
    } else if (b < 0xF0) {
      TAVRIK_ASSERT(i + 3 <= length);
      cp = (b & 0x0F) << 12 | (text[i + 1] & 0x3Fu) << 6 | (text[i + 2] & 0x3Fu);
      i += 3;
    } else {
      TAVRIK_ASSERT(i + 4 <= length);
      cp = (b & 0x07) << 18 | (text[i + 1] & 0x3Fu) << 12 | (text[i + 2] & 0x3Fu) << 6 | (text[i + 3] & 0x3Fu);
      i += 4;
    }
    TAVRIK_ASSERT(cp <= static_cast<Unit>(-1));
    *out++ = static_cast<Unit>(cp);
  }
  return out;
}

template uint8_t* widen_utf8(const uint8_t*, size_t, uint8_t*);
template uint16_t* widen_utf8(const uint8_t*, size_t, uint16_t*);
template uint32_t* widen_utf8(const uint8_t*, size_t, uint32_t*);

}  // namespace tavrik
