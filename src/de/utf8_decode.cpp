// Decoding of UTF-8 content into a str's storage. Pure: no C API.
#include "de/utf8_decode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/checks.hpp"
#include "simd/simd.hpp"

namespace tavrik {

Utf8Shape utf8_shape(const uint8_t* data, size_t length) {
  size_t continuation = 0;
  unsigned max_byte = 0;
  size_t i = 0;
#if defined(__SSE2__)
  if (length >= 16) {
    // Continuation bytes 80-BF are the signed bytes below -64; each block
    // adds their compare results (-1 each) to per-lane counters, summed
    // before any of them could pass 255.
    const __m128i limit = _mm_set1_epi8(-64), zero = _mm_setzero_si128();
    __m128i largest = zero, counts = zero, sums = zero;
    auto take = [&](__m128i v, __m128i continuation_lanes) {
      largest = _mm_max_epu8(largest, v);
      counts = _mm_sub_epi8(counts, _mm_and_si128(_mm_cmplt_epi8(v, limit), continuation_lanes));
    };
    const __m128i all = _mm_set1_epi8(-1);
    while (i + 16 <= length) {
      size_t end = i + 16 * std::min((length - i) / 16, size_t{255});
      for (; i < end; i += 16) take(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), all);
      sums = _mm_add_epi64(sums, _mm_sad_epu8(counts, zero));
      counts = zero;
    }
    if (i < length) {
      // The last 16 bytes, without the lanes already counted (below i).
      size_t skip = i - (length - 16);  // 1-15
      __m128i counted = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLeadingLanes + 16 - skip));
      take(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + length - 16)), _mm_xor_si128(counted, all));
      i = length;
    }
    sums = _mm_add_epi64(sums, _mm_sad_epu8(counts, zero));
    continuation = static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
                   static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 8));
    largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 4));
    largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 2));
    largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 1));
    max_byte = static_cast<unsigned>(_mm_cvtsi128_si32(largest)) & 0xFF;
  }
#endif
  for (; i < length; ++i) {
    uint8_t b = data[i];
    continuation += (b & 0xC0) == 0x80;
    if (b > max_byte) max_byte = b;
  }
  return {length - continuation, static_cast<uint8_t>(max_byte)};
}

namespace {

#if defined(__SSE2__)
// A run of two-byte sequences at the start of v, decoded into eight 16-bit
// lanes: how many lead the block as well-formed code points that fit a Unit
// (0 to 8). Sequence k is lane k: its lead is byte 2k, its continuation
// byte 2k + 1.
template <class Unit>
inline size_t two_byte_run(__m128i v, __m128i& units) {
  units = two_byte_code_points(v);
  // A lane is formed when its low byte is a lead 110xxxxx and its high byte
  // a continuation 10xxxxxx.
  __m128i formed = _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xC0E0))),
                                   _mm_set1_epi16(static_cast<short>(0x80C0)));
  // Below U+0080 is an overlong form (leads C0 and C1); a one-byte Unit
  // holds up to U+00FF. Signed compares are exact: lanes are below 0x800.
  __m128i bad = _mm_cmplt_epi16(units, _mm_set1_epi16(0x80));
  if constexpr (sizeof(Unit) == 1) bad = _mm_or_si128(bad, _mm_cmpgt_epi16(units, _mm_set1_epi16(0xFF)));
  unsigned good = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(bad, formed)));
  return static_cast<size_t>(std::countr_zero(~good | 0x10000)) / 2;
}

// A run of three-byte sequences at the start of v, decoded into four 32-bit
// lanes: how many lead the block as well-formed code points (0 to 4).
// Sequence k is lane k: its lead is byte 3k.
inline size_t three_byte_run(__m128i v, __m128i& units) {
  __m128i lanes = three_byte_lanes(v);
  units = three_byte_code_points(lanes);
  // Formed when a lane's bytes are 1110xxxx 10xxxxxx 10xxxxxx.
  __m128i formed = _mm_cmpeq_epi32(_mm_and_si128(lanes, _mm_set1_epi32(0xC0C0F0)), _mm_set1_epi32(0x8080E0));
  // Below U+0800 is an overlong form (lead E0), U+D800-U+DFFF a surrogate
  // (lead ED).
  __m128i bad = _mm_or_si128(_mm_cmplt_epi32(units, _mm_set1_epi32(0x800)),
                             _mm_cmpeq_epi32(_mm_and_si128(units, _mm_set1_epi32(0xF800)), _mm_set1_epi32(0xD800)));
  unsigned good = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_andnot_si128(bad, formed))));
  return static_cast<size_t>(std::countr_zero(~good | 0x10));
}

#endif

// Decodes from data[i] on while i is below `stop`, with `out` advancing from
// its Unit; the vector steps read blocks only within data[0..length) and
// store Units only below out_end. False as utf8_decode; i may end past stop
// (never past length), at the end of the sequence or block that crossed it.
template <class Unit>
[[gnu::always_inline]] inline bool decode_steps(const uint8_t* data, size_t length, size_t stop, size_t& i, Unit*& out,
                                                [[maybe_unused]] Unit* out_end) {
  // The largest lead byte whose code points fit a Unit.
  constexpr uint8_t kMaxLead = sizeof(Unit) == 1 ? 0xC3 : sizeof(Unit) == 2 ? 0xEF : 0xF4;
  while (i < stop) {
    uint8_t b = data[i];
    if (b < 0x80) {
      // An ASCII run: 16 bytes at a time, widened to Units, then byte by
      // byte. A block that ends the run is stored whole, where there is room
      // for it, and its Units from the first non-ASCII byte on are left to be
      // overwritten. (A block of ASCII alone always has room: each Unit
      // consumes a byte that is not a continuation byte.)
#if defined(__SSE2__)
      while (i + 16 <= length) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        if (unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v))) {
          if (out_end - out >= 16) {
            store_widened(v, out);
            size_t ascii = static_cast<size_t>(std::countr_zero(high));
            out += ascii;
            i += ascii;
          }
          break;
        }
        store_widened(v, out);
        out += 16;
        i += 16;
      }
#endif
      while (i < stop && data[i] < 0x80) *out++ = data[i++];
      continue;
    }
#if defined(__SSE2__)
    // Runs of two- and three-byte sequences, a block at a time, when the
    // sequence after this one starts another (a lone one in ASCII text is
    // cheaper below). A step stores eight or four Units, those past the run
    // to be overwritten, so it needs room for eight; it takes the code points
    // that it checks to be well formed, and leaves anything else to the steps
    // below.
    if (i + 16 <= length && out_end - out >= 8 && data[i + (b < 0xE0 ? 2 : 3)] >= 0xC0) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      __m128i units;
      if (b < 0xE0) {
        if (size_t run = two_byte_run<Unit>(v, units)) {
          store_lanes16(units, out);
          out += run;
          i += 2 * run;
          continue;
        }
      } else if constexpr (sizeof(Unit) > 1) {
        if (b < 0xF0) {
          if (size_t run = three_byte_run(v, units)) {
            // A whole run of four goes on with the next block straight away.
            for (;;) {
              store_lanes32(units, out);
              out += run;
              i += 3 * run;
              if (run < 4 || i + 16 > length || out_end - out < 8) break;
              run = three_byte_run(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), units);
            }
            continue;
          }
        }
      }
    }
#endif
    // A lead byte: C2-DF two bytes, E0-EF three, F0-F4 four. The range of
    // the second byte excludes overlong forms (E0, F0), surrogates (ED) and
    // code points above U+10FFFF (F4); later bytes are any of 80-BF. Each
    // code point is the sum of its shifted bytes less their marker bits.
    if (b < 0xC2 || b > kMaxLead) return false;
    uint32_t lead = b, cp;
    if (lead < 0xE0) {
      if (length - i < 2) return false;
      uint32_t c1 = data[i + 1];
      if ((c1 & 0xC0) != 0x80) return false;
      cp = (lead << 6) + c1 - 0x3080;
      i += 2;
    } else if (lead < 0xF0) {
      if (length - i < 3) return false;
      uint32_t c1 = data[i + 1], c2 = data[i + 2];
      if (((c1 | c2 << 8) & 0xC0C0) != 0x8080) return false;
      if ((lead == 0xE0 && c1 < 0xA0) || (lead == 0xED && c1 > 0x9F)) return false;
      cp = (lead << 12) + (c1 << 6) + c2 - 0xE2080;
      i += 3;
    } else {
      if (length - i < 4) return false;
      uint32_t c1 = data[i + 1], c2 = data[i + 2], c3 = data[i + 3];
      if (((c1 | c2 << 8 | c3 << 16) & 0xC0C0C0) != 0x808080) return false;
      if ((lead == 0xF0 && c1 < 0x90) || (lead == 0xF4 && c1 > 0x8F)) return false;
      cp = (lead << 18) + (c1 << 12) + (c2 << 6) + c3 - 0x3C82080;
      i += 4;
    }
    *out++ = static_cast<Unit>(cp);
  }
  return true;
}

}  // namespace

template <class Unit>
bool utf8_decode(const uint8_t* data, size_t length, Unit* out, size_t count) {
  Unit* const out_end = out + count;
  size_t i = 0;
#if defined(__SSE2__)
  if (length >= 16) {
    // Decoded in place while a whole block remains; the last 1-15 bytes
    // are then decoded from a copy followed by 16 zero bytes into `spill`,
    // so that the vector steps serve them too. A zero byte is no
    // continuation byte: it ends any sequence cut short, and every byte of
    // the content is still checked. The str then lacks out_end - out Units
    // (one per byte that is not a continuation byte), the first ones of
    // `spill`; any after them come from the zeros.
    if (!decode_steps(data, length, length - 15, i, out, out_end)) return false;
    size_t rest = length - i;
    if (rest == 0) return true;
    alignas(16) uint8_t padded[32];
    _mm_store_si128(reinterpret_cast<__m128i*>(padded),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + length - 16)));
    _mm_store_si128(reinterpret_cast<__m128i*>(padded + 16), _mm_setzero_si128());
    Unit spill[32];
    Unit* spilled = spill;
    size_t j = 0;
    if (!decode_steps(padded + 16 - rest, rest + 16, rest, j, spilled, spill + 32)) return false;
    TAVRIK_ASSERT(static_cast<size_t>(out_end - out) <= rest);
    std::memcpy(out, spill, static_cast<size_t>(out_end - out) * sizeof(Unit));
    return true;
  }
#endif
  return decode_steps(data, length, length, i, out, out_end);
}

template bool utf8_decode<uint8_t>(const uint8_t*, size_t, uint8_t*, size_t);
template bool utf8_decode<uint16_t>(const uint8_t*, size_t, uint16_t*, size_t);
template bool utf8_decode<uint32_t>(const uint8_t*, size_t, uint32_t*, size_t);

}  // namespace tavrik
