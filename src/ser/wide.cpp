// Escaping and widening code units. With SSE2, 16 units are checked and
// stored per step; the last units of a text, and every unit without SSE2,
// go one at a time (widening: the last 16 units overlap the step before).
#include "ser/wide.hpp"

#include <bit>
#include <cstring>

#include "core/checks.hpp"
#include "core/utf8.hpp"
#include "ser/escape.hpp"
#include "simd/simd.hpp"

namespace tavrik {
namespace {

#if defined(__SSE2__)
inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// All-ones 32-bit lanes of v that need an escape or are surrogates: '"'
// and the units below 0x20 in one compare after flipping bit 1 ('"' becomes
// 0x20, the others stay below it), then '\\', then U+D800-U+DFFF. Code
// points are below 2^31: the signed compare orders them.
inline __m128i lanes_to_look_at(__m128i v) {
  __m128i low = _mm_cmplt_epi32(_mm_xor_si128(v, splat32<2>()), splat32<0x21>());
  __m128i surrogate = _mm_cmpeq_epi32(_mm_and_si128(v, splat32<0xFFFFF800>()), splat32<0xD800>());
  return _mm_or_si128(_mm_or_si128(low, surrogate), _mm_cmpeq_epi32(v, splat32<'\\'>()));
}

// One bit per unit of the 16 at p that needs an escape or is a surrogate.
inline unsigned units_to_look_at16(const uint32_t* p) {
  __m128i low = _mm_packs_epi32(lanes_to_look_at(load(p)), lanes_to_look_at(load(p + 4)));
  __m128i high = _mm_packs_epi32(lanes_to_look_at(load(p + 8)), lanes_to_look_at(load(p + 12)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
}

// The same for two-byte units, looked at in two steps. The unsigned pack
// keeps units up to 0xFF, makes 0x100-0x7FFF the plain byte 0xFF and units
// from 0x8000 (negative to it) 0, a control byte: its special bytes are the
// units to look at plus those from 0x8000, and text of either kind seldom
// has any. Of the units from 0x8000 (the top bit of the signed pack), only
// the surrogates are kept.
inline unsigned units_to_look_at16(const uint16_t* p) {
  __m128i a = load(p), b = load(p + 8);
  unsigned look = special_mask16(_mm_packus_epi16(a, b));
  if (look == 0) [[likely]]
    return 0;
  auto surrogates = [](__m128i v) { return _mm_cmpeq_epi16(_mm_and_si128(v, splat16<0xF800>()), splat16<0xD800>()); };
  auto high = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
  auto surrogate = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(surrogates(a), surrogates(b))));
  return (look & ~high) | surrogate;
}

// Copies n bytes (n <= 64) with two overlapping moves of the largest size
// that fits, or from 32 bytes on, two pairs of 16.
inline void copy_short(void* to, const void* from, size_t n) {
  TAVRIK_ASSERT(n <= 64);
  auto* dst = static_cast<uint8_t*>(to);
  const auto* src = static_cast<const uint8_t*>(from);
  auto copy_pair = [&](auto word) {
    std::memcpy(&word, src, sizeof word);
    std::memcpy(dst, &word, sizeof word);
    std::memcpy(&word, src + n - sizeof word, sizeof word);
    std::memcpy(dst + n - sizeof word, &word, sizeof word);
  };
  if (n >= 32) {
    std::memcpy(dst + 16, src + 16, 16);
    std::memcpy(dst + n - 32, src + n - 32, 16);
    copy_pair(__m128i{});
  } else if (n >= 16) {
    copy_pair(__m128i{});
  } else if (n >= 8) {
    copy_pair(uint64_t{});
  } else if (n >= 4) {
    copy_pair(uint32_t{});
  } else if (n >= 2) {
    copy_pair(uint16_t{});
  } else if (n == 1) {
    dst[0] = src[0];
  }
}

// Stores the 8 bytes at p as 8 Out units (two or four bytes) at out.
template <class Out>
void store_widened8(const uint8_t* p, Out* out) {
  __m128i v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
  store_lanes16(v, out);
}

// Stores the 16 units at p as 16 Out units at out.
template <class Unit, class Out>
void store_units16(const Unit* p, Out* out) {
  if constexpr (sizeof(Unit) == sizeof(Out)) {
    for (size_t k = 0; k < sizeof(Unit); ++k) store(out + k * 16 / sizeof(Unit), load(p + k * 16 / sizeof(Unit)));
  } else if constexpr (sizeof(Unit) == 1) {
    store_widened(load(p), out);
  } else {  // two-byte units to four-byte ones
    store_lanes16(load(p), out);
    store_lanes16(load(p + 8), out + 8);
  }
}
#endif

#if TAVRIK_AVX2_DISPATCH
// One bit per two-byte unit of the 32 at p that needs an escape or is a
// surrogate, in 16-bit lanes: '"' and the units below 0x20 in one compare
// after flipping bit 1, as lanes_to_look_at.
[[gnu::target("avx2"), gnu::always_inline]] inline uint32_t units_to_look_at32(const uint16_t* p) {
  const __m256i flip = splat256<uint16_t, 2>(), top = splat256<uint16_t, 0x20>();
  const __m256i backslash = splat256<uint16_t, '\\'>();
  const __m256i block = splat256<uint16_t, 0xF800>(), surrogates = splat256<uint16_t, 0xD800>();
  __m256i look[2];
  for (int k = 0; k < 2; ++k) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16 * k));
    __m256i flipped = _mm256_xor_si256(v, flip);
    look[k] = _mm256_or_si256(
        _mm256_cmpeq_epi16(_mm256_min_epu16(flipped, top), flipped),
        _mm256_or_si256(_mm256_cmpeq_epi16(v, backslash), _mm256_cmpeq_epi16(_mm256_and_si256(v, block), surrogates)));
  }
  // The pack interleaves the two vectors' 128-bit halves; the permute puts
  // the units back in order, one byte each.
  __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(look[0], look[1]), 0xD8);
  return static_cast<uint32_t>(_mm256_movemask_epi8(packed));
}

// escape_wide's blocks on a processor with AVX2: copies two-byte units to
// dst 32 at a time while at least 32 are left (n >= 32), up to the block that
// holds a unit to look at, which is copied whole too. Returns the units
// before that one and sets `found`, or returns the units of the clean blocks.
[[gnu::target("avx2"), gnu::noinline]] size_t copy_clean32_avx2(const uint16_t* chars, size_t n, uint16_t* dst,
                                                                bool& found) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint32_t look = units_to_look_at32(chars + i);
    for (int k = 0; k < 2; ++k) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 16 * k),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chars + i + 16 * k)));
    }
    if (look) {
      found = true;
      return i + static_cast<size_t>(std::countr_zero(look));
    }
  }
  found = false;
  return i;
}
#endif

}  // namespace

template <class Unit>
bool escape_wide(ByteBuffer& out, const Unit* chars, size_t length) {
  static_assert(sizeof(Unit) == 2 || sizeof(Unit) == 4);
  TAVRIK_ASSERT(out.length % sizeof(Unit) == 0);
  // The free space always covers the units still to read and the closing
  // quote; an escape (at most 5 units more than its unit) reserves first.
  if (length > (SIZE_MAX / sizeof(Unit)) - 2) capacity_overflow();
  out.reserve((length + 2) * sizeof(Unit));
  TAVRIK_ASSERT(reinterpret_cast<uintptr_t>(out.end()) % sizeof(Unit) == 0);
  Unit* dst = reinterpret_cast<Unit*>(out.end());
  *dst++ = '"';
  auto escape_at = [&](size_t i) {
    out.set_end(reinterpret_cast<uint8_t*>(dst));
    out.reserve((5 + length - i + 1) * sizeof(Unit));
    dst = write_escape(reinterpret_cast<Unit*>(out.end()), chars[i]);
  };
  size_t i = 0;
#if defined(__SSE2__)
  // Each block is stored whole and then checked; at a unit to look at, the
  // output moves up to it only. At least a block's units and the closing
  // quote are still to be written, so the store stays within the reserved
  // space.
#if TAVRIK_AVX2_DISPATCH
  // Long two-byte text first takes 32 units per step, while 32 are left.
  if constexpr (sizeof(Unit) == 2) {
    while (length >= 128 && i + 32 <= length && has_avx2()) {
      bool found;
      size_t clean = copy_clean32_avx2(chars + i, length - i, dst, found);
      dst += clean;
      i += clean;
      if (!found) break;
      if (is_surrogate(chars[i])) return false;
      escape_at(i);
      ++i;
    }
  }
#endif
  while (i + 16 <= length) {
    unsigned look = units_to_look_at16(chars + i);
    store_units16(chars + i, dst);
    if (look == 0) {
      i += 16;
      dst += 16;
      continue;
    }
    size_t clean = static_cast<size_t>(std::countr_zero(look));
    dst += clean;
    i += clean;
    if (is_surrogate(chars[i])) return false;
    escape_at(i);
    ++i;
  }
  // Fewer than 16 units left of a text of 16 or more: the block that ends
  // where the text ends, less the units before i, is checked, and the units
  // up to the next one to look at are copied whole.
  while (i < length && length >= 16) {
    size_t rest = length - i;
    unsigned look = units_to_look_at16(chars + length - 16) >> (16 - rest);
    size_t clean = look ? static_cast<size_t>(std::countr_zero(look)) : rest;
    TAVRIK_ASSERT(clean <= 16);
    copy_short(dst, chars + i, clean * sizeof(Unit));
    dst += clean;
    i += clean;
    if (i == length) break;
    if (is_surrogate(chars[i])) return false;
    escape_at(i);
    ++i;
  }
#endif
  for (; i < length; ++i) {
    uint32_t c = chars[i];
    if (needs_escape(c)) {
      escape_at(i);
    } else {
      if (is_surrogate(c)) return false;
      *dst++ = static_cast<Unit>(c);
    }
  }
  *dst++ = '"';
  out.set_end(reinterpret_cast<uint8_t*>(dst));
  return true;
}

#if TAVRIK_AVX2_DISPATCH
namespace {

// Stores the 16 units at p as 16 wider Out units at out, one or two
// zero-extending loads and 256-bit stores.
template <class Unit, class Out>
[[gnu::target("avx2"), gnu::always_inline]] inline void widen16_avx2(const Unit* p, Out* out) {
  auto* at = reinterpret_cast<__m256i*>(out);
  const auto* from = reinterpret_cast<const __m128i*>(p);
  if constexpr (sizeof(Unit) == 1 && sizeof(Out) == 2) {
    _mm256_storeu_si256(at, _mm256_cvtepu8_epi16(_mm_loadu_si128(from)));
  } else if constexpr (sizeof(Unit) == 1) {
    _mm256_storeu_si256(at, _mm256_cvtepu8_epi32(_mm_loadl_epi64(from)));
    _mm256_storeu_si256(at + 1, _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8))));
  } else {
    _mm256_storeu_si256(at, _mm256_cvtepu16_epi32(_mm_loadu_si128(from)));
    _mm256_storeu_si256(at + 1, _mm256_cvtepu16_epi32(_mm_loadu_si128(from + 1)));
  }
}

// widen_units for at least 16 units on a processor with AVX2.
template <class Unit, class Out>
[[gnu::target("avx2"), gnu::noinline]] Out* widen_avx2(const Unit* text, size_t length, Out* out) {
  size_t i = 0;
  for (; i + 64 <= length; i += 64) {
    widen16_avx2(text + i, out + i);
    widen16_avx2(text + i + 16, out + i + 16);
    widen16_avx2(text + i + 32, out + i + 32);
    widen16_avx2(text + i + 48, out + i + 48);
  }
  for (; i + 16 <= length; i += 16) widen16_avx2(text + i, out + i);
  widen16_avx2(text + length - 16, out + length - 16);  // the last 16, overlapping
  return out + length;
}

}  // namespace
#endif

template <class Unit, class Out>
Out* widen_units(const Unit* text, size_t length, Out* out) {
  static_assert(sizeof(Unit) <= sizeof(Out));
  if constexpr (sizeof(Unit) == sizeof(Out)) {
    std::memcpy(out, text, length * sizeof(Unit));
    return out + length;
  }
#if TAVRIK_AVX2_DISPATCH
  if (length >= 64 && has_avx2()) return widen_avx2(text, length, out);
#endif
#if defined(__SSE2__)
  if constexpr (sizeof(Unit) == 1) {
    if (length >= 8 && length < 16) {
      store_widened8(text, out);
      store_widened8(text + length - 8, out + length - 8);  // overlapping below 16
      return out + length;
    }
  }
  if (length >= 16) {
#pragma GCC unroll 4
    for (size_t i = 0; i + 16 <= length; i += 16) store_units16(text + i, out + i);
    store_units16(text + length - 16, out + length - 16);  // the last 16, overlapping
    return out + length;
  }
#endif
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<Out>(text[i]);
  return out + length;
}

bool quote_short_wide(ByteBuffer& out, const uint16_t* chars, size_t length) {
  TAVRIK_ASSERT(length <= 16);
#if defined(__SSE2__)
  // The 16 units that end where the text ends; those before it are dropped.
  if (units_to_look_at16(chars + length - 16) >> (16 - length)) return false;
  out.reserve((length + 2) * sizeof(uint16_t));
  TAVRIK_ASSERT(reinterpret_cast<uintptr_t>(out.end()) % sizeof(uint16_t) == 0);
  uint16_t* dst = reinterpret_cast<uint16_t*>(out.end());
  *dst++ = '"';
  copy_short(dst, chars, length * sizeof(uint16_t));
  dst[length] = '"';
  out.set_end(reinterpret_cast<uint8_t*>(dst + length + 1));
  return true;
#else
  (void)out, (void)chars, (void)length;
  return false;
#endif
}

template bool escape_wide(ByteBuffer&, const uint16_t*, size_t);
template bool escape_wide(ByteBuffer&, const uint32_t*, size_t);
template uint8_t* widen_units(const uint8_t*, size_t, uint8_t*);
template uint16_t* widen_units(const uint8_t*, size_t, uint16_t*);
template uint32_t* widen_units(const uint8_t*, size_t, uint32_t*);
template uint16_t* widen_units(const uint16_t*, size_t, uint16_t*);
template uint32_t* widen_units(const uint16_t*, size_t, uint32_t*);
template uint32_t* widen_units(const uint32_t*, size_t, uint32_t*);

}  // namespace tavrik
