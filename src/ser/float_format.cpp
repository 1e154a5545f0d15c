// Shortest round-trip text of a finite double (Schubfach), in the encoder's
// fixed layout.
//
// A positive double is c * 2^q with an integer significand c. Scaled by 10^-k,
// where k = floor(log10(2^q)), it becomes x = c * u with u = 2^q * 10^-k in
// [1, 10): u is the distance between neighbouring doubles in the scaled units,
// and every real number within u/2 of x reads back as the same double (the
// bounds themselves too when c is even). The shortest decimal in that interval
// is a multiple of ten when one lies inside (there is at most one, the interval
// being narrower than ten), and otherwise the integer nearest to x. This is
// the Schubfach algorithm; it yields the digits of Python's repr().
#include "ser/float_format.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "ser/digits.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrik {
namespace {

using u128 = unsigned __int128;

// ---- Tables -----------------------------------------------------------------

// 128-bit significand of a power of ten, rounded down: upper then lower half.
struct Pow10 {
  uint64_t hi;
  uint64_t lo;
};

constexpr int kPow10MinExp = -292;  // the first entry is 10^-292
constexpr Pow10 kPow10[] = {
#include "ser/pow10_table.inc"
};
// 10^k for k = -292..324: 10^-k over k = floor(log10(2^q)), q = -1074..971.
static_assert(sizeof kPow10 / sizeof kPow10[0] == 617);

// The three multiply-shift logarithms below are exact over the exponents of
// doubles and the table (q = -1074..971, k = -292..324); tools/gen_pow10.py
// checks them.

// floor(q * log10(2)); 315653 = ceil(log10(2) * 2^20).
constexpr int floor_log10_pow2(int q) { return (q * 315653) >> 20; }

// floor(log10(3/4 * 2^q)); -130986 = round(log10(3/4) * 2^20).
constexpr int floor_log10_three_quarters_pow2(int q) { return (q * 315653 - 130986) >> 20; }

// floor(k * log2(10)); 1741647 = floor(log2(10) * 2^19).
constexpr int floor_log2_pow10(int k) { return (k * 1741647) >> 19; }

// A finite double's 11-bit exponent field e gives q = max(e, 1) - 1075
// (bias 1023, plus 52 for the fraction bits).
constexpr int binary_exponent(int field) { return (field == 0 ? 1 : field) - 1075; }

// Shift h for each exponent field: with k = floor_log10_pow2(q) and g the
// table entry for 10^-k (10^-k ~ g * 2^(floor(log2(10^-k)) - 127)),
// h = q + floor(log2(10^-k)) + 1 makes (c << h) * g / 2^128 equal c * 2^q * 10^-k.
// 10^-k lies in [2^-q, 2^(-q + 4)), so h is in [1, 4].
constexpr std::array<uint8_t, 2047> kShift = [] {
  std::array<uint8_t, 2047> table{};
  for (int field = 0; field < 2047; ++field) {
    int q = binary_exponent(field);
    table[field] = static_cast<uint8_t>(q + floor_log2_pow10(-floor_log10_pow2(q)) + 1);
  }
  return table;
}();
static_assert([] {
  for (uint8_t h : kShift)
    if (h < 1 || h > 4) return false;
  return kShift[1075] == 1;  // q = 0: k = 0, g = 2^127, so x = c needs h = 1
}());

// ---- Shortest digits ----------------------------------------------------------

// The decimal digits * 10^exp10.
struct Decimal {
  uint64_t digits;
  int exp10;
};

// Upper 64 bits of g * cp, where g is a 128-bit table entry plus one, rounded
// to odd: the lowest bit is set when any discarded bit is. Since g exceeds the
// exact power by less than one unit, a low word of 0 or 1 counts as exact.
uint64_t round_to_odd(uint64_t g_hi, uint64_t g_lo, uint64_t cp) {
  u128 low = static_cast<u128>(g_lo) * cp;
  u128 y = static_cast<u128>(g_hi) * cp + static_cast<uint64_t>(low >> 64);
  uint64_t y1 = static_cast<uint64_t>(y >> 64);
  uint64_t y0 = static_cast<uint64_t>(y);
  return y1 | (y0 > 1 ? 1 : 0);
}

// The full Schubfach procedure for c * 2^q: the two interval bounds and the
// value itself, in quarter units of u, each from one product with the table
// entry rounded up. lower_closer: c is a power of two above the smallest
// normal, so the neighbour below is only half as far as the one above.
[[gnu::noinline]] Decimal schubfach(uint64_t c, int q, bool lower_closer) {
  int k = lower_closer ? floor_log10_three_quarters_pow2(q) : floor_log10_pow2(q);
  int h = q + floor_log2_pow10(-k) + 1;  // in [1, 4], as for kShift
  const Pow10& entry = kPow10[-k - kPow10MinExp];
  uint64_t g_lo = entry.lo + 1;  // rounded up
  uint64_t g_hi = entry.hi + (g_lo == 0 ? 1 : 0);

  uint64_t cb = c << 2;                             // the value, in quarter units of 2^q
  uint64_t cbl = cb - 2 + lower_closer;             // midpoint to the neighbour below
  uint64_t cbr = cb + 2;                            // midpoint to the neighbour above
  uint64_t vb = round_to_odd(g_hi, g_lo, cb << h);  // 4x, rounded to odd
  uint64_t vbl = round_to_odd(g_hi, g_lo, cbl << h);
  uint64_t vbr = round_to_odd(g_hi, g_lo, cbr << h);
  bool even = (c & 1) == 0;  // round-half-even reading accepts the bounds
  uint64_t lower = vbl + (even ? 0 : 1);
  uint64_t upper = vbr - (even ? 0 : 1);

  uint64_t s = vb >> 2;  // floor(x)
  if (s >= 10) {
    // One digit fewer: the multiples of ten below and above x, 40 * sp and
    // 40 * sp + 40 in quarter units.
    uint64_t sp = s / 10;
    bool below_inside = lower <= 40 * sp;
    bool above_inside = 40 * sp + 40 <= upper;
    if (below_inside != above_inside) return {(sp + above_inside) * 10, k};
  }
  bool s_inside = lower <= 4 * s;
  bool s1_inside = 4 * s + 4 <= upper;
  if (s_inside != s1_inside) return {s + s1_inside, k};
  // Both inside: the nearer one, the even one on a tie.
  uint64_t mid = 4 * s + 2;
  bool round_up = vb > mid || (vb == mid && (s & 1) != 0);
  return {s + round_up, k};
}

// Shortest digits of the positive double with exponent field `field` and
// fraction field `fraction`.
//
// Single-product shortcut: x is computed once, with 64 fraction bits, from the
// table entry as stored. The result errs below x by less than two units of
// 2^-64 (one from the entry, one from the dropped low product), and u/2 taken
// from the entry's upper half errs below by little more than one unit of
// 2^-60, so each compared sum or difference is off by less than 2.1 units. Every
// decision is therefore safe unless a compared pair lies within a few units;
// those values, powers of two (an asymmetric interval) and subnormals (rare,
// and with fewer significant bits, so that x can fall below 10, where a
// multiple of ten is no shorter than its neighbours) take the full procedure.
Decimal shortest(int field, uint64_t fraction) {
  constexpr uint64_t kHiddenBit = uint64_t{1} << 52;
  if (field == 0) return schubfach(fraction, binary_exponent(0), false);
  uint64_t c = fraction | kHiddenBit;
  int q = binary_exponent(field);
  if (fraction == 0 && field > 1) return schubfach(c, q, true);

  int k = floor_log10_pow2(q);
  int h = kShift[field];
  const Pow10& g = kPow10[-k - kPow10MinExp];
  uint64_t cs = c << h;  // below 2^57
  // x * 2^64 = (c << h) * g / 2^64: the upper 128 of the 192 product bits.
  u128 low = static_cast<u128>(cs) * g.lo;
  u128 x = static_cast<u128>(cs) * g.hi + static_cast<uint64_t>(low >> 64);
  uint64_t integral = static_cast<uint64_t>(x >> 64);  // c * u: from 2^52 up to below 2^57
  uint64_t frac = static_cast<uint64_t>(x);            // fraction of x, 64 bits

  constexpr int kFracBits = 60;  // fixed point below: 4 integral bits hold 0..15
  constexpr uint64_t kTen = uint64_t{10} << kFracBits;
  constexpr uint64_t kHalf = uint64_t{1} << 63;  // 1/2 in 64 fraction bits
  constexpr uint64_t kMargin = 4;                // units, above the 2.1 of error
  uint64_t last = integral % 10;
  uint64_t rem = last << kFracBits | frac >> (64 - kFracBits);  // x mod 10
  // u/2 = g * 2^(h - 129) in 60 fraction bits, g's upper half: g.hi >> (5 - h).
  uint64_t half = g.hi >> (5 - h);
  uint64_t tens = integral - last;  // the multiple of ten just below x

  // The full procedure when a decision is too close to call: x - tens near
  // u/2, tens + 10 - x near u/2, or x near integral + 1/2.
  bool close = rem - half + kMargin <= 2 * kMargin || rem + half - (kTen - kMargin) <= 2 * kMargin ||
               frac - kHalf + kMargin <= 2 * kMargin;
  if (!close) {
    // Selected without branches: which one wins depends on the data.
    uint64_t digits = integral + (frac >> 63);  // the nearest integer
    digits = rem < half ? tens : digits;
    digits = rem + half > kTen ? tens + 10 : digits;
    return {digits, k};
  }
  return schubfach(c, q, false);
}

// ---- Text -------------------------------------------------------------------

// The 16 decimal digits of n < 10^16 as byte values 0..9 of two words, the
// first digit in the least significant byte of `upper`.
struct SixteenDigits {
  uint64_t upper;  // digits 1-8
  uint64_t lower;  // digits 9-16
};

#if defined(__SSE2__)
// `v`, hidden from the optimiser: it would turn a multiplication by a known
// constant into a chain of shifts and adds (five instructions for 100, four
// for 10, where one pmullw does).
inline __m128i opaque(__m128i v) {
  __asm__("" : "+x"(v));
  return v;
}

// Both halves at once, in the four 32-bit lanes of one register: the same
// steps as the scalar twin below, with 16-bit lanes doing the divisions.
SixteenDigits sixteen_digits(uint64_t n) {
  constexpr uint64_t k1e8 = 100000000;
  uint64_t high = n / k1e8;
  __m128i x = _mm_set_epi64x(static_cast<long long>(n - high * k1e8), static_cast<long long>(high));
  // Per 64-bit lane v < 10^8: v / 10^4 = (v * 0xD1B71759) >> 45, where
  // 0xD1B71759 = ceil(2^45 / 10^4) (exact for every v below 2^32).
  __m128i q = _mm_srli_epi64(_mm_mul_epu32(x, _mm_set1_epi32(static_cast<int>(0xD1B71759))), 45);
  __m128i r = _mm_sub_epi64(x, _mm_mul_epu32(q, _mm_set1_epi32(10000)));
  // 32-bit lanes below 10^4: digits 1-4, 5-8, 9-12, 13-16.
  x = _mm_or_si128(q, _mm_slli_epi64(r, 32));
  // Per lane v < 10^4: v / 100 = (v * 5243) >> 19, the upper half of the
  // 16-bit product then 3 more bits (exact below 43699). The upper 16 bits
  // of each 32-bit lane are zero and stay zero.
  q = _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(5243)), 3);
  r = _mm_sub_epi16(x, _mm_mullo_epi16(q, opaque(_mm_set1_epi16(100))));
  // Eight 16-bit lanes below 100: each 32-bit lane as quotient, then remainder.
  x = _mm_or_si128(q, _mm_slli_epi32(r, 16));
  // Per lane v < 100: v / 10 = (v * 6554) >> 16, where 6554 = ceil(2^16 / 10)
  // (exact below 16389).
  q = _mm_mulhi_epu16(x, _mm_set1_epi16(6554));
  r = _mm_sub_epi16(x, _mm_mullo_epi16(q, opaque(_mm_set1_epi16(10))));
  // Sixteen bytes: tens digit, then ones digit, of each 16-bit lane.
  x = _mm_or_si128(q, _mm_slli_epi16(r, 8));
  return {static_cast<uint64_t>(_mm_cvtsi128_si64(x)),
          static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x)))};
}
#else
SixteenDigits sixteen_digits(uint64_t n) {
  constexpr uint64_t k1e8 = 100000000;
  return {eight_digits(static_cast<uint32_t>(n / k1e8)), eight_digits(static_cast<uint32_t>(n % k1e8))};
}
#endif

// Bytes 0..t-1 of `before`, '.' as byte t, bytes t+1..7 of `after`; t in 0..7.
uint64_t with_point(uint64_t before, uint64_t after, int t) {
  uint64_t below = (uint64_t{1} << 8 * t) - 1;  // bytes 0..t-1
  uint64_t at = uint64_t{0xFF} << 8 * t;        // byte t
  return (before & below) | (uint64_t{'.'} << 8 * t) | (after & ~(below | at));
}

// Writes the text of s * 10^k (0 < s < 10^17) in the fixed layout at p and
// returns its end. The digits are placed with whole-word stores straight
// from registers (a store followed by a wider or shifted reload would stall);
// bytes after the end of the text may be written, but only within p[0..23).
char* write_decimal(char* p, uint64_t s, int k) {
  constexpr uint64_t k1e16 = 10000000000000000;
  constexpr uint64_t kAsciiZeros = 0x3030303030303030;  // '0' in every byte
  // Bring s to 17 digits: normal values give 16 or 17, subnormals fewer.
  while (s < k1e16) {
    s *= 10;
    --k;
  }
  uint64_t head = '0' + s / k1e16;  // the first digit, as a character
  uint64_t rest = s % k1e16;
  SixteenDigits digits = sixteen_digits(rest);
  uint64_t upper = digits.upper;  // digits 2-9
  uint64_t lower = digits.lower;  // digits 10-17
  // Trailing zero digits are the zero bytes at the top of the last group
  // that holds a non-zero digit (16 when neither does).
  int zeros = lower != 0 ? std::countl_zero(lower) / 8 : 8 + std::countl_zero(upper) / 8;
  int n = 17 - zeros;  // 1..17 significant digits
  int e = k + 16;      // value = d1.d2...dn * 10^e
  upper += kAsciiZeros;
  lower += kAsciiZeros;

  if (e < -5 || e > 15) {
    // d1, '.', d2..d17: the layout of a point after d1, cut after dn.
    int exp10 = e;
    p[0] = static_cast<char>(head);
    store_chars8(p + 1, upper << 8 | '.');
    store_chars8(p + 9, lower << 8 | upper >> 56);
    p[17] = static_cast<char>(lower >> 56);
    p += n > 1 ? n + 1 : 1;  // no point after a single digit
    std::memcpy(p, exp10 < 0 ? "e-" : "e+", 2);
    p += 2;
    unsigned a = static_cast<unsigned>(exp10 < 0 ? -exp10 : exp10);  // 6..324
    if (a >= 100) {
      *p++ = static_cast<char>('0' + a / 100);
      a %= 100;
    } else if (a < 10) {
      *p = static_cast<char>('0' + a);
      return p + 1;
    }
    std::memcpy(p, digit_pair(a), 2);
    return p + 2;
  }
  if (e < 0) {  // "0.", -e - 1 zeros (at most 4), the digits
    std::memcpy(p, "0.000000", 8);
    p += 1 - e;
    p[0] = static_cast<char>(head);
    store_chars8(p + 1, upper);
    store_chars8(p + 9, lower);
    return p + n;
  }
  // The 17 digit places with '.' after place e: places 0..e stay, the rest
  // move up one byte. Output bytes 1-8 and 9-16 are built as words.
  uint64_t upper_moved = upper << 8 | head;         // places 0-7, one byte up
  uint64_t lower_moved = lower << 8 | upper >> 56;  // places 8-15, one byte up
  p[0] = static_cast<char>(head);
  store_chars8(p + 1, e < 8 ? with_point(upper, upper_moved, e) : upper);
  store_chars8(p + 9, e < 8 ? lower_moved : with_point(lower, lower_moved, e - 8));
  p[17] = static_cast<char>(lower >> 56);
  // An integral value (n <= e + 1) ends in ".0": place e + 1 is a '0' digit.
  return p + (n + 1 > e + 3 ? n + 1 : e + 3);
}

}  // namespace

char* format_finite_double(double value, char* out) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  out[0] = '-';
  char* p = out + (bits >> 63);  // keep the '-' for a set sign bit
  uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  int field = static_cast<int>(bits >> 52) & 0x7FF;  // below 0x7FF: finite
  if (field == 0 && fraction == 0) {
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  Decimal d = shortest(field, fraction);
  return write_decimal(p, d.digits, d.exp10);
}

}  // namespace tavrik
