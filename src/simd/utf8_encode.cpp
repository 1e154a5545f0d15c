// UTF-8 encoding of a str's storage (one, two or four bytes a code point):
// ASCII 64 bytes at a time, other text a run of one UTF-8 length at a time.
// Pure: no C API.
#include <bit>

#include "core/checks.hpp"
#include "core/utf8.hpp"
#include "simd/simd.hpp"

namespace tavrik {

namespace {

#if defined(__SSE2__)

// Bit 2k+1 set for each 16-bit lane k of 0x80 or more: adding 0x7F80 with
// unsigned saturation sets bit 15 exactly for those.
inline unsigned non_ascii16(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_adds_epu16(v, splat16<0x7F80>()))) & 0xAAAA;
}

// A block of 64 bytes of units, narrowed to one byte each at `o` (the bytes
// of units from the first non-ASCII one on are meaningless): the number of
// ASCII units it starts with, kAsciiBlock when it is all ASCII.
template <class Unit>
constexpr size_t kAsciiBlock = 64 / sizeof(Unit);

template <class Unit>
inline size_t narrow_ascii(const Unit* in, uint8_t* o) {
  auto load = [in](size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in) + k); };
  auto store = [o](size_t k, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(o) + k, v); };
  __m128i a = load(0), b = load(1), c = load(2), d = load(3);
  if constexpr (sizeof(Unit) == 1) {
    store(0, a);
    store(1, b);
    store(2, c);
    store(3, d);
    if (!_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)))) return 64;
    uint64_t high = static_cast<uint32_t>(_mm_movemask_epi8(a)) | static_cast<uint64_t>(_mm_movemask_epi8(b)) << 16 |
                    static_cast<uint64_t>(_mm_movemask_epi8(c)) << 32 |
                    static_cast<uint64_t>(_mm_movemask_epi8(d)) << 48;
    return static_cast<size_t>(std::countr_zero(high));
  } else if constexpr (sizeof(Unit) == 2) {
    store(0, _mm_packus_epi16(a, b));
    store(1, _mm_packus_epi16(c, d));
    if (!non_ascii16(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)))) return 32;
    uint64_t high = non_ascii16(a) | non_ascii16(b) << 16 | static_cast<uint64_t>(non_ascii16(c)) << 32 |
                    static_cast<uint64_t>(non_ascii16(d)) << 48;
    return static_cast<size_t>(std::countr_zero(high)) / 2;
  } else {
    // Signed saturation keeps every unit of 0x80 or more at 0x80 or more
    // (the largest, 0x10FFFF, becomes 0x7FFF), and ASCII as it is.
    a = _mm_packs_epi32(a, b);
    b = _mm_packs_epi32(c, d);
    store(0, _mm_packus_epi16(a, b));
    if (!non_ascii16(_mm_or_si128(a, b))) return 16;
    return static_cast<size_t>(std::countr_zero(non_ascii16(a) | non_ascii16(b) << 16)) / 2;
  }
}

// Eight units as eight 16-bit lanes. Four-byte units above U+FFFF become
// 0xFFFF, and their lanes' bits (2k and 2k+1, as a byte mask gives them) are
// set in `wide`.
template <class Unit>
inline __m128i load8(const Unit* in, unsigned& wide) {
  if constexpr (sizeof(Unit) == 1) {
    wide = 0;
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)), _mm_setzero_si128());
  } else if constexpr (sizeof(Unit) == 2) {
    wide = 0;
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  } else {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4));
    __m128i planes = _mm_packs_epi32(_mm_srli_epi32(a, 16), _mm_srli_epi32(b, 16));
    wide = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi16(planes, _mm_setzero_si128())));
    // No unsigned 32-to-16 pack: shift 0..0xFFFF into the signed range, pack
    // with signed saturation (exact there), and shift back.
    __m128i bias = splat32<0x8000>();
    return _mm_add_epi16(_mm_packs_epi32(_mm_sub_epi32(a, bias), _mm_sub_epi32(b, bias)), splat16<0x8000>());
  }
}

// Four 32-bit lanes of three UTF-8 bytes each (the top byte zero) written as
// 12 bytes at `o`; the two 8-byte stores write 14.
inline void store_triples(__m128i lanes, uint8_t* o) {
  // In each 64-bit half, the second lane's bytes move down next to the first's.
  __m128i low = _mm_and_si128(lanes, splat64<0xFFFFFF>());
  __m128i high = _mm_and_si128(_mm_srli_epi64(lanes, 8), splat64<0xFFFFFF000000>());
  __m128i six = _mm_or_si128(low, high);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), six);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 6), _mm_unpackhi_epi64(six, six));
}

#endif

}  // namespace

template <class Unit>
size_t utf8_encode(const Unit* in, size_t count, uint8_t* out) {
  [[maybe_unused]] const uint8_t* out_end = out + count * kMaxUtf8<Unit>;
  uint8_t* o = out;
  size_t i = 0;
#if defined(__SSE2__)
  // Vector steps take eight units when at least one unit follows them. Every
  // unit before `i` used at most kMaxUtf8, so the room left is then at least
  // nine times kMaxUtf8 (18, 27 or 36 bytes): enough for the 16 or 24 bytes
  // of a step's stores and the two its last 8-byte store writes beyond.
  [[maybe_unused]] constexpr size_t kRoom = sizeof(Unit) == 1 ? 16 : 26;
  while (i + 9 <= count) {
    while (i + kAsciiBlock<Unit> <= count) {
      TAVRIK_ASSERT(o + kAsciiBlock<Unit> <= out_end);
      size_t ascii = narrow_ascii(in + i, o);
      o += ascii;
      i += ascii;
      if (ascii != kAsciiBlock<Unit>) break;
    }
    if (i + 9 > count) break;
    // Other text one run at a time: each step encodes the units of one UTF-8
    // length that start the next eight, with the arithmetic for all eight.
    for (;;) {
      TAVRIK_ASSERT(o + kRoom <= out_end);
      unsigned wide;
      __m128i v = load8(in + i, wide);
      __m128i top5 = _mm_and_si128(v, splat16<0xF800>());
      // Bits 2k and 2k+1 for lane k: ASCII units, and units below U+0800.
      unsigned ascii = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, splat16<0xFF80>()), _mm_setzero_si128())));
      unsigned short2 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(top5, _mm_setzero_si128())));
      size_t run;
      if (ascii & 1) {
        run = static_cast<size_t>(std::countr_zero(~ascii)) / 2;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(v, v));
        o += run;
        i += run;
        if (run == 8) break;  // back to ASCII blocks
      } else if (short2 & 1) {
        // 110xxxxx 10xxxxxx, as one 16-bit lane.
        __m128i pair = _mm_or_si128(_mm_srli_epi16(v, 6), _mm_slli_epi16(_mm_and_si128(v, splat16<0x3F>()), 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_or_si128(pair, splat16<0x80C0>()));
        run = static_cast<size_t>(std::countr_zero(ascii | ~short2)) / 2;
        o += 2 * run;
        i += run;
      } else if constexpr (sizeof(Unit) > 1) {  // one-byte units are all below U+0800
        if (wide & 1) {
          o = write_utf8_unless_surrogate(in[i++], o);
          if (!o) return kSurrogate;
        } else {
          // A surrogate anywhere in the eight ends the encoding.
          if (_mm_movemask_epi8(_mm_cmpeq_epi16(top5, splat16<0xD800>()))) return kSurrogate;
          // 1110xxxx 10xxxxxx as one 16-bit lane, 10xxxxxx as another,
          // interleaved into 32-bit lanes.
          __m128i pair = _mm_or_si128(_mm_srli_epi16(v, 12), _mm_and_si128(_mm_slli_epi16(v, 2), splat16<0x3F00>()));
          pair = _mm_or_si128(pair, splat16<0x80E0>());
          __m128i third = _mm_or_si128(_mm_and_si128(v, splat16<0x3F>()), splat16<0x80>());
          store_triples(_mm_unpacklo_epi16(pair, third), o);
          store_triples(_mm_unpackhi_epi16(pair, third), o + 12);
          run = static_cast<size_t>(std::countr_zero(short2 | wide | 0x10000)) / 2;
          o += 3 * run;
          i += run;
        }
      }
      if (i + 9 > count) break;
    }
  }
  // The last few units, and short strs.
  for (; i < count; ++i) {
    TAVRIK_ASSERT(o + kMaxUtf8<Unit> <= out_end);
    o = write_utf8_unless_surrogate(in[i], o);
    if (!o) return kSurrogate;
  }
#else
  for (; i < count; ++i) {
    // ASCII runs first: the common case.
    while (i < count && in[i] < 0x80) *o++ = static_cast<uint8_t>(in[i++]);
    if (i == count) break;
    // Room for this unit: each earlier one used at most kMaxUtf8.
    TAVRIK_ASSERT(o + kMaxUtf8<Unit> <= out_end);
    o = write_utf8_unless_surrogate(in[i], o);
    if (!o) return kSurrogate;
  }
#endif
  return static_cast<size_t>(o - out);
}

template size_t utf8_encode<uint8_t>(const uint8_t*, size_t, uint8_t*);
template size_t utf8_encode<uint16_t>(const uint16_t*, size_t, uint8_t*);
template size_t utf8_encode<uint32_t>(const uint32_t*, size_t, uint8_t*);

}  // namespace tavrik
