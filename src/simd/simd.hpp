// Block kernels: pure functions over memory, free of the C API.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// x86-64 builds also carry AVX2 twins of a few long loops, compiled for AVX2
// alone and taken only when the processor has it; the SSE2 code stays the
// baseline that runs everywhere. TAVRIK_NO_AVX2 leaves the twins out.
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__) && !defined(TAVRIK_NO_AVX2)
#define TAVRIK_AVX2_DISPATCH 1
#include <immintrin.h>
#else
#define TAVRIK_AVX2_DISPATCH 0
#endif

namespace tavrik {

#if TAVRIK_AVX2_DISPATCH
// Whether the processor (and the operating system) can run AVX2 code. The
// compiler's runtime reads the processor's features once, as the module
// loads.
inline bool has_avx2() { return __builtin_cpu_supports("avx2"); }
#endif

#if defined(__SSE2__)
// ---- Vectors of one value in every lane ---------------------------------------
//
// splat8<v>() and the like stand for _mm_set1_epi8(v) and the like. With GCC
// they read the vector from memory, as an operand of the instruction that
// uses it, where GCC would otherwise build the constant in registers again
// at every use of an inlined kernel. Clang keeps _mm_set1: it reads such
// vectors from its constant pool by itself, and its inliner would weigh each
// empty asm below as a call.

#if defined(__clang__)
template <class Lane, Lane value>
[[gnu::always_inline]] inline __m128i splat() {
  if constexpr (sizeof(Lane) == 1) return _mm_set1_epi8(static_cast<char>(value));
  if constexpr (sizeof(Lane) == 2) return _mm_set1_epi16(static_cast<short>(value));
  if constexpr (sizeof(Lane) == 4) return _mm_set1_epi32(static_cast<int>(value));
  if constexpr (sizeof(Lane) == 8) return _mm_set1_epi64x(static_cast<long long>(value));
}
#else
// 32 bytes of Lane values: the first 16 serve SSE2 code, all of them AVX2
// code.
template <class Lane>
struct alignas(32) Lanes {
  Lane lane[32 / sizeof(Lane)];
};

template <class Lane>
constexpr Lanes<Lane> all_lanes(Lane value) {
  Lanes<Lane> lanes{};
  for (Lane& lane : lanes.lane) lane = value;
  return lanes;
}

// Not const: splat() tells the compiler that these bytes may have changed,
// which only a writable object allows. Nothing writes them, and constinit
// makes sure no code at load time does either.
template <class Lane, Lane value>
constinit inline Lanes<Lane> kSplat = all_lanes(value);

// The vector of Lane values `value`, whose bytes the optimiser does not
// know: the empty asm claims to change them, so that the vector is read
// where it is used (folded into the instruction that uses it).
template <class Lane, Lane value>
[[gnu::always_inline]] inline __m128i splat() {
  Lanes<Lane>& lanes = kSplat<Lane, value>;
  __asm__("" : "+m"(lanes.lane));
  return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes.lane));
}
#endif

template <uint8_t value>
[[gnu::always_inline]] inline __m128i splat8() {
  return splat<uint8_t, value>();
}
template <uint16_t value>
[[gnu::always_inline]] inline __m128i splat16() {
  return splat<uint16_t, value>();
}
template <uint32_t value>
[[gnu::always_inline]] inline __m128i splat32() {
  return splat<uint32_t, value>();
}
template <uint64_t value>
[[gnu::always_inline]] inline __m128i splat64() {
  return splat<uint64_t, value>();
}
#endif

#if TAVRIK_AVX2_DISPATCH
// splat for AVX2 code: 32 bytes of Lane values `value`.
template <class Lane, Lane value>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i splat256() {
  static_assert(sizeof(Lane) <= 2);
#if defined(__clang__)
  if constexpr (sizeof(Lane) == 1) return _mm256_set1_epi8(static_cast<char>(value));
  if constexpr (sizeof(Lane) == 2) return _mm256_set1_epi16(static_cast<short>(value));
#else
  Lanes<Lane>& lanes = kSplat<Lane, value>;
  __asm__("" : "+m"(lanes.lane));
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.lane));
#endif
}
#endif

#if TAVRIK_AVX2_DISPATCH
// special_mask16 on the 32 bytes at p.
[[gnu::target("avx2"), gnu::always_inline]] inline uint32_t special_mask32(const uint8_t* p) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i flipped = _mm256_xor_si256(v, splat256<uint8_t, 0x02>());
  __m256i special = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(flipped, splat256<uint8_t, 0x20>()), flipped),
                                    _mm256_cmpeq_epi8(v, splat256<uint8_t, 0x5C>()));
  return static_cast<uint32_t>(_mm256_movemask_epi8(special));
}

// Whether any of the 64 bytes at p is a double quote, a backslash or below
// 0x20, in two 32-byte vectors: quotes and control bytes of both in one
// test, as a lane holds one in either when the lesser of its flipped bytes
// is at most 0x20.
[[gnu::target("avx2"), gnu::always_inline]] inline bool any_special64_avx2(const uint8_t* p) {
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  __m256i least =
      _mm256_min_epu8(_mm256_xor_si256(a, splat256<uint8_t, 0x02>()), _mm256_xor_si256(b, splat256<uint8_t, 0x02>()));
  __m256i special = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(least, splat256<uint8_t, 0x20>()), least),
                                    _mm256_or_si256(_mm256_cmpeq_epi8(a, splat256<uint8_t, 0x5C>()),
                                                    _mm256_cmpeq_epi8(b, splat256<uint8_t, 0x5C>())));
  return _mm256_movemask_epi8(special) != 0;
}
#endif

// Whether c (a byte or a code point) is written escaped in a JSON string:
// '"', '\\' and everything below 0x20.
constexpr bool needs_escape(uint32_t c) { return c == '"' || c == '\\' || c < 0x20; }

// Bytes p[0..8) as a word, p[0] in the least significant byte, and the
// store of such a word; p[0..4) likewise.
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}
inline void store_le64(uint8_t* p, uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  std::memcpy(p, &w, 8);
}
inline uint64_t load_le32(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}

// The top bit of each byte of the word w that needs_escape marks, exact up
// to and including the lowest such byte: a borrow out of a matching byte can
// only flag bytes above it.
constexpr uint64_t special_bits(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  uint64_t quote = w ^ (kOnes * '"');
  uint64_t backslash = w ^ (kOnes * '\\');
  // (x - 1) & ~x has the top bit set where x is 0; (w - 0x20) & ~w where w < 0x20.
  uint64_t hits = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w);
  return hits & (kOnes * 0x80);
}

// Length of the leading run of data[0..length) that holds no double quote,
// backslash or byte below 0x20 (no byte that needs_escape marks): the index
// of the first such byte, or length when there is none. Reads nothing
// outside the slice.
size_t clean_prefix_len(const uint8_t* data, size_t length);

#if defined(__SSE2__)
// Quotes and control bytes are found with one compare: b ^ 0x02 is at most
// 0x20 exactly for those (0x22 becomes 0x20, 0x00-0x1F stay below it).
[[gnu::always_inline]] inline __m128i flip_quote(__m128i v) { return _mm_xor_si128(v, splat8<0x02>()); }
// 0xFF in each lane whose flipped byte is at most 0x20.
[[gnu::always_inline]] inline __m128i quote_or_control(__m128i flipped) {
  return _mm_cmpeq_epi8(_mm_min_epu8(flipped, splat8<0x20>()), flipped);
}
[[gnu::always_inline]] inline __m128i backslashes(__m128i v) { return _mm_cmpeq_epi8(v, splat8<0x5C>()); }

// 0xFF in each byte of v that is a double quote, a backslash or below 0x20:
// the bytes a JSON string cannot hold as they are; 0 in the others.
[[gnu::always_inline]] inline __m128i special_bytes16(__m128i v) {
  return _mm_or_si128(quote_or_control(flip_quote(v)), backslashes(v));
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

// The code points of eight two-byte UTF-8 sequences (110xxxxx 10xxxxxx) in
// v, one per 16-bit lane: sequence k is bytes 2k and 2k + 1. Unchecked:
// lanes of other bytes hold meaningless values.
inline __m128i two_byte_code_points(__m128i v) {
  return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x1F)), 6),
                      _mm_and_si128(_mm_srli_epi16(v, 8), _mm_set1_epi16(0x3F)));
}

// Bytes 3k to 3k + 2 of v in 32-bit lane k (k = 0..3), the top byte zero:
// four three-byte UTF-8 sequences (1110xxxx 10xxxxxx 10xxxxxx) one per lane.
inline __m128i three_byte_lanes(__m128i v) {
  // In each 64-bit half, the second sequence's bytes move up past the first's.
  __m128i halves = _mm_unpacklo_epi64(v, _mm_srli_si128(v, 6));  // bytes 0-7, 6-13
  return _mm_or_si128(_mm_and_si128(halves, _mm_set1_epi64x(0xFFFFFF)),
                      _mm_and_si128(_mm_slli_epi64(halves, 8), _mm_set1_epi64x(0xFFFFFF00000000)));
}

// The code points of the sequences in the lanes of three_byte_lanes, one
// per 32-bit lane. Unchecked, as above.
inline __m128i three_byte_code_points(__m128i lanes) {
  return _mm_or_si128(_mm_slli_epi32(_mm_and_si128(lanes, _mm_set1_epi32(0x0F)), 12),
                      _mm_or_si128(_mm_srli_epi32(_mm_and_si128(lanes, _mm_set1_epi32(0x3F00)), 2),
                                   _mm_and_si128(_mm_srli_epi32(lanes, 16), _mm_set1_epi32(0x3F))));
}

// 5^-j modulo 2^64 for j = 0..16: a multiple of 10^j divided by 10^j is
// that multiple shifted right by j, times 5^-j (odd numbers have inverses
// modulo 2^64; Newton's step doubles the correct low bits of one).
inline constexpr auto kInversePow5 = [] {
  std::array<uint64_t, 17> inverses{};
  uint64_t power = 1;
  for (auto& inverse : inverses) {
    uint64_t y = power;  // correct in the low 3 bits, as x * x = 1 mod 8 for odd x
    for (int i = 0; i < 5; ++i) y *= 2 - power * y;
    inverse = y;
    power *= 5;
  }
  return inverses;
}();

// Sixteen bytes of 0xFF then sixteen of 0: the 16 bytes from index 16 - k
// keep lanes 0..k-1 of a vector.
inline constexpr uint8_t kLeadingLanes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The leading run of ASCII digits among the 16 bytes at p: returns its
// length k (0..16) and sets `value` to the number it spells (below 10^16).
[[gnu::always_inline]] inline unsigned digit_run16(const uint8_t* p, uint64_t& value) {
  __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
  __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);  // d = b - '0' is 0..9
  unsigned k = static_cast<unsigned>(std::countr_zero(~static_cast<unsigned>(_mm_movemask_epi8(digits))));
  // With the lanes from k on cleared, the 16 lanes read as one 16-digit
  // number are the run times 10^(16 - k). Lane pairs first (the earlier
  // digit is the low byte of a 16-bit lane), then fours, then eights.
  d = _mm_and_si128(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLeadingLanes + 16 - k)));
  __m128i pairs =
      _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(d, _mm_set1_epi16(0xFF)), _mm_set1_epi16(10)), _mm_srli_epi16(d, 8));
  __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(100 | 1 << 16));
  __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(10000 | 1 << 16));
  auto both = static_cast<uint64_t>(_mm_cvtsi128_si64(eights));  // digits 0-7 low, 8-15 high
  uint64_t scaled = (both & 0xFFFFFFFF) * 100000000 + (both >> 32);
  unsigned j = 16 - k;
  value = (scaled >> j) * kInversePow5[j];
  return k;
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
// times kMaxUtf8<Unit> (core/utf8.hpp: 2, 3 or 4 bytes). Returns the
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
