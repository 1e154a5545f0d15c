// UTF-8 to code units: ASCII runs are found and widened 16 bytes at a time;
// every other code point is decoded singly. The input was written by the
// encoder from str objects, so it is well formed and needs no checks.
#include "ser/utf8.hpp"

#include <bit>
#include <cstring>

#include "core/checks.hpp"
#include "simd/simd.hpp"

namespace tavrik {

template <class Unit>
Unit* widen_utf8(const uint8_t* text, size_t length, Unit* out) {
  size_t i = 0;
  while (i < length) {
#if defined(__SSE2__)
    // Whole blocks of ASCII; a block holding a lead byte is widened up to it.
    while (i + 16 <= length) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
      unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));  // bytes >= 0x80
      if (high != 0) {
        size_t ascii = static_cast<size_t>(std::countr_zero(high));
        for (size_t k = 0; k < ascii; ++k) out[k] = text[i + k];
        out += ascii;
        i += ascii;
        break;
      }
      store_widened(v, out);
      out += 16;
      i += 16;
    }
#endif
    // One code point at a time while they are not ASCII (text in other
    // scripts comes in runs), and ASCII ones where no whole block is left.
    for (bool first = true; i < length; first = false) {
      uint32_t b = text[i];
      if (b < 0x80) {
        if (!first && i + 16 <= length) break;
        *out++ = static_cast<Unit>(b);
        i += 1;
        continue;
      }
      // A lead byte: 110xxxxx, 1110xxxx or 11110xxx, then 10xxxxxx bytes.
      uint32_t cp;
      if (b < 0xE0) {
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
  }
  return out;
}

template uint8_t* widen_utf8(const uint8_t*, size_t, uint8_t*);
template uint16_t* widen_utf8(const uint8_t*, size_t, uint16_t*);
template uint32_t* widen_utf8(const uint8_t*, size_t, uint32_t*);

}  // namespace tavrik
