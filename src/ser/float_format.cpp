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

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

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
// checks them. floor_log10_pow2 and binary_exponent work in 64 bits: the fast
// path's table index and exponent made from them need no sign extension.

// floor(q * log10(2)); 315653 = ceil(log10(2) * 2^20).
constexpr int64_t floor_log10_pow2(int64_t q) { return (q * 315653) >> 20; }

// floor(log10(3/4 * 2^q)); -130986 = round(log10(3/4) * 2^20).
constexpr int floor_log10_three_quarters_pow2(int q) { return (q * 315653 - 130986) >> 20; }

// floor(k * log2(10)); 1741647 = floor(log2(10) * 2^19).
constexpr int floor_log2_pow10(int k) { return (k * 1741647) >> 19; }

// The fields of a double: the 52-bit fraction and the 11-bit exponent.
uint64_t fraction_field(double value) { return std::bit_cast<uint64_t>(value) & ((uint64_t{1} << 52) - 1); }
unsigned exponent_field(double value) { return static_cast<unsigned>(std::bit_cast<uint64_t>(value) >> 52) & 0x7FF; }

// A finite double's 11-bit exponent field e gives q = max(e, 1) - 1075
// (bias 1023, plus 52 for the fraction bits).
constexpr int64_t binary_exponent(int64_t field) { return (field == 0 ? 1 : field) - 1075; }

// The fast path scales by one more power of ten: x / 10 = c * 2^q * 10^(-k-1),
// with k = floor_log10_pow2(q). With g the table entry for 10^(-k-1)
// (10^(-k-1) ~ g * 2^(e - 127), e = floor(log2(10^(-k-1)))), the product
// c * 2^(5 - s) * g / 2^128 equals 16x / 10 for the shift s = -q - e.
// 10^(-k-1) lies in [2^-q / 10, 2^-q), so s is in [1, 4]: the fast path
// takes c * 2^(5 - s) as (c << 5) >> s, exact, and u/20 as g.hi >> s, both
// right shifts by the one count kShift holds for each exponent field. The
// largest field (q = 971, k = 292) needs 10^-293, below the table: it takes
// the full procedure, like the subnormals (field 0).
constexpr int kFastFields = 2045;  // fields 1..2045
constexpr std::array<uint8_t, kFastFields + 1> kShift = [] {
  std::array<uint8_t, kFastFields + 1> table{};
  for (int field = 1; field <= kFastFields; ++field) {
    int64_t q = binary_exponent(field);
    table[field] = static_cast<uint8_t>(-q - floor_log2_pow10(-floor_log10_pow2(q) - 1));
  }
  return table;
}();
static_assert([] {
  for (int field = 1; field <= kFastFields; ++field) {
    int64_t index = -floor_log10_pow2(binary_exponent(field)) - 1 - kPow10MinExp;
    if (kShift[field] < 1 || kShift[field] > 4 || index < 0) return false;
  }
  return kShift[1075] == 4;  // q = 0: k = 0, and 10^-1 lies in [2^-4, 2^-3), so e = -4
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
  int h = q + floor_log2_pow10(-k) + 1;  // in [1, 4]: 10^-k lies in [2^-q, 2^(-q + 4))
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

// The digits as written: d1.d2...d17 * 10^exp10, with trailing zeros.
struct Digits {
  uint64_t lead;  // d1..d16: 10^15 <= lead < 10^16
  uint64_t last;  // d17, 0..9
  ptrdiff_t exp10;
};

// `d` as Digits: 0 < d.digits < 10^17.
Digits seventeen_digits(Decimal d) {
  constexpr uint64_t k1e16 = 10000000000000000;
  uint64_t s = d.digits;
  int k = d.exp10;
  while (s < k1e16) {  // normal values give 16 or 17 digits, subnormals fewer
    s *= 10;
    --k;
  }
  return {s / 10, s % 10, k + 16};
}

// Shortest digits of the positive double with exponent field 1..kFastFields
// and a non-zero fraction field.
//
// Single-product shortcut: y = x / 10 is computed once, with 64 fraction bits,
// from the table entry as stored; its integral part `lead` has 15 or 16
// digits (x is from 2^52 up to below 10 * 2^53). The shortest decimal is
// 10 * lead when x - 10 * lead < u/2, 10 * (lead + 1) when
// 10 * (lead + 1) - x < u/2, else the integer nearest to x: 10 * lead plus the
// first digit of the fraction of y, rounded. The product errs below 16y by
// less than 1.01 units of 2^-64 (the entry's rounding, the dropped low
// product); the fraction of y, a sixteenth of that and cut to 64 bits, by
// less than 1.1 units. u/20 from the entry's upper half errs below by less
// than one unit, so the sum and difference are off by less than 2.1 units,
// and the first fraction digit's remainder by less than 11.
// Every decision is therefore safe unless a compared pair lies within a few
// units; those are left to the full procedure (nullopt).
std::optional<Digits> shortest(unsigned field, uint64_t fraction) {
  constexpr uint64_t kHiddenBit = uint64_t{1} << 52;
  uint64_t c = fraction | kHiddenBit;
  int64_t q = binary_exponent(field);
  int64_t k = floor_log10_pow2(q);
  int shift = kShift[field];
  const Pow10& g = kPow10[-k - 1 - kPow10MinExp];
  uint64_t cs = (c << 5) >> shift;  // c * 2^(5 - shift), below 2^57
  // 16y * 2^64 = cs * g / 2^64: the upper 128 of the 192 product bits, as
  // the words high:low. Two words rather than one 128-bit sum, which GCC 16
  // keeps in a register pair apart from the product's rdx:rax, copying the
  // product over and back.
  uint64_t carry_in = static_cast<uint64_t>((static_cast<u128>(cs) * g.lo) >> 64);
  u128 upper = static_cast<u128>(cs) * g.hi;
  uint64_t low = static_cast<uint64_t>(upper) + carry_in;
  uint64_t high = static_cast<uint64_t>(upper >> 64) + (low < carry_in);
  uint64_t lead = high >> 4;              // floor(y)
  uint64_t frac = high << 60 | low >> 4;  // fraction of y, 64 bits
  uint64_t half = g.hi >> shift;          // u/20 in 64 fraction bits
  u128 ten_frac = static_cast<u128>(frac) * 10;
  uint64_t digit = static_cast<uint64_t>(ten_frac >> 64);  // first fraction digit of y
  uint64_t digit_rest = static_cast<uint64_t>(ten_frac);   // the rest, 64 bits
  // Both multiples of ten are judged by reach = frac + u/20 modulo 1: it
  // passes 1 exactly when 10 * (lead + 1) is inside, and ends below u/10
  // exactly when one of the two is (frac < u/20, or the pass). reach - u/10
  // is frac - u/20, so these are the comparisons the error bounds above are
  // for. frac is used once more, by the product above, and needs no copy.
  uint64_t reach = frac + half;
  uint64_t width = 2 * half;  // u/10

  constexpr uint64_t kHalf = uint64_t{1} << 63;  // 1/2 in 64 fraction bits
  constexpr uint64_t kMargin = 16;               // units, above the 11 of error
  // The full procedure when a decision is too close to call: frac near u/20
  // (reach near u/10), frac + u/20 near 1 (reach near 0), or the rest of x
  // near 1/2. Differences are taken modulo 2^64, so a sum past 1 wraps to
  // near 0. The first two are tested as their minimum, which leaves no flag
  // to hold until a combined branch.
  uint64_t near_bound = std::min(reach - width + kMargin, reach + kMargin);
  if (near_bound <= 2 * kMargin || digit_rest - kHalf + kMargin <= 2 * kMargin) [[unlikely]]
    return std::nullopt;
  lead += reach < frac;  // the sum passed 1: 10 * (lead + 1)
  // Both choices below follow the digits of the value, which are random in
  // bulk data: they are made with masks, as a branch on them would be
  // mispredicted about every other number.
  uint64_t neither = uint64_t{0} - uint64_t{reach >= width};  // all ones when neither is inside
  uint64_t last = (digit + (digit_rest >> 63)) & neither;     // 1..9 when neither
  // value = lead.last * 10^(k + 1), lead of 16 digits; with 15, last joins them.
  bool fifteen = lead < 1000000000000000;
  uint64_t join = uint64_t{0} - uint64_t{fifteen};
  lead += (lead * 9 + last) & join;
  last &= ~join;
  ptrdiff_t exp10 = k + 16 - fifteen;
  return Digits{lead, last, exp10};
}

// ---- Text -------------------------------------------------------------------

// Sixteen bytes, byte i holding digit i + 1 of a 16-digit number, first as
// values 0..9, then as characters.
#if defined(__SSE2__)
using Bytes16 = __m128i;

// The constant vectors of sixteen_digits and as_chars, each a value repeated
// in every lane.
struct DigitConstants {
  __m128i div1e4;   // 32-bit lanes of 0xD1B71759 = ceil(2^45 / 10^4)
  __m128i e4;       // 32-bit lanes of 10^4
  __m128i div100;   // 16-bit lanes of 5243 = ceil(2^19 / 100)
  __m128i hundred;  // 16-bit lanes of 100
  __m128i div10;    // 16-bit lanes of 6554 = ceil(2^16 / 10)
  __m128i ten;      // 16-bit lanes of 10
  __m128i zeros;    // bytes of '0'
};

// A 64-bit pattern in both halves of a vector.
constexpr __m128i repeat64(uint64_t v) { return __m128i{static_cast<long long>(v), static_cast<long long>(v)}; }
constexpr uint64_t kLanes32 = 0x0000000100000001;  // times a value: that value in each 32-bit lane
constexpr uint64_t kLanes16 = 0x0001000100010001;
constexpr uint64_t kLanes8 = 0x0101010101010101;

// Not const: digit_constants() tells the compiler that these bytes may have
// changed, which only a writable object allows. Nothing writes them, and
// constinit makes sure no code at load time does either.
constinit DigitConstants kDigitConstants = {
    .div1e4 = repeat64(0xD1B71759 * kLanes32),
    .e4 = repeat64(10000 * kLanes32),
    .div100 = repeat64(5243 * kLanes16),
    .hundred = repeat64(100 * kLanes16),
    .div10 = repeat64(6554 * kLanes16),
    .ten = repeat64(10 * kLanes16),
    .zeros = repeat64('0' * kLanes8),
};

// kDigitConstants, with values the optimiser does not know: the empty asm
// claims to change them, so each vector is an operand read from memory by the
// instruction that uses it. Seeing the values, compilers would rebuild each
// from an integer register (GCC 16 does: mov, movd, pshufd for every one) or
// turn a multiplication by 100 or 10 into a chain of shifts and adds (five
// instructions for 100, four for 10, where one pmullw does).
inline const DigitConstants& digit_constants() {
  __asm__("" : "+m"(kDigitConstants));
  return kDigitConstants;
}

// The 16 decimal digits of n < 10^16, in the four 32-bit lanes of one
// register: the same steps as eight_digits in digits.hpp, with 16-bit lanes
// doing the divisions.
Bytes16 sixteen_digits(uint64_t n, const DigitConstants& c) {
  constexpr uint64_t k1e8 = 100000000;
  uint64_t high = n / k1e8;
  __m128i x = _mm_set_epi64x(static_cast<long long>(n - high * k1e8), static_cast<long long>(high));
  // Per 64-bit lane v < 10^8: v / 10^4 = (v * 0xD1B71759) >> 45 (exact for
  // every v below 2^32).
  __m128i q = _mm_srli_epi64(_mm_mul_epu32(x, c.div1e4), 45);
  __m128i r = _mm_sub_epi64(x, _mm_mul_epu32(q, c.e4));
  // 32-bit lanes below 10^4: digits 1-4, 5-8, 9-12, 13-16.
  x = _mm_or_si128(q, _mm_slli_epi64(r, 32));
  // Per lane v < 10^4: v / 100 = (v * 5243) >> 19, the upper half of the
  // 16-bit product then 3 more bits (exact below 43699). The upper 16 bits
  // of each 32-bit lane are zero and stay zero.
  q = _mm_srli_epi16(_mm_mulhi_epu16(x, c.div100), 3);
  r = _mm_sub_epi16(x, _mm_mullo_epi16(q, c.hundred));
  // Eight 16-bit lanes below 100: each 32-bit lane as quotient, then remainder.
  x = _mm_or_si128(q, _mm_slli_epi32(r, 16));
  // Per lane v < 100: v / 10 = (v * 6554) >> 16 (exact below 16389).
  q = _mm_mulhi_epu16(x, c.div10);
  r = _mm_sub_epi16(x, _mm_mullo_epi16(q, c.ten));
  // Sixteen bytes: tens digit, then ones digit, of each 16-bit lane.
  return _mm_or_si128(q, _mm_slli_epi16(r, 8));
}

// The number of digits up to the last non-zero one; digit 1 is not zero.
int significant_digits(Bytes16 digits) {
  unsigned zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_setzero_si128())));
  return std::bit_width((zero ^ 0xFFFF) | 1);  // bit 0 is set already: bsr needs no zero check
}

Bytes16 as_chars(Bytes16 digits, const DigitConstants& c) { return _mm_add_epi8(digits, c.zeros); }

// Byte i of the mask kKeep[t] is 0xFF for i < t: the bytes in front of a
// point placed at byte t.
alignas(16) constexpr std::array<std::array<uint8_t, 16>, 17> kKeep = [] {
  std::array<std::array<uint8_t, 16>, 17> masks{};
  for (int t = 0; t <= 16; ++t)
    for (int i = 0; i < t; ++i) masks[t][i] = 0xFF;
  return masks;
}();

// Bytes 0..t-1 of v, then bytes t-1..14 of v one place up (byte 15 drops
// out); t in 1..16. Byte t is left for the '.'.
Bytes16 spread_at(Bytes16 v, ptrdiff_t t) {
  __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i*>(kKeep[t].data()));
  return _mm_or_si128(_mm_and_si128(keep, v), _mm_andnot_si128(keep, _mm_slli_si128(v, 1)));
}

void store16(char* p, Bytes16 v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
#else
struct Bytes16 {
  uint64_t low;   // bytes 0-7, byte 0 least significant
  uint64_t high;  // bytes 8-15
};

// The portable code's constants are immediates in its instructions.
struct DigitConstants {};
inline DigitConstants digit_constants() { return {}; }

Bytes16 sixteen_digits(uint64_t n, DigitConstants) {
  constexpr uint64_t k1e8 = 100000000;
  return {eight_digits(static_cast<uint32_t>(n / k1e8)), eight_digits(static_cast<uint32_t>(n % k1e8))};
}

int significant_digits(Bytes16 digits) {
  // Bytes up to the last non-zero one: a whole byte for any set bit in it.
  return digits.high != 0 ? 8 + (std::bit_width(digits.high) + 7) / 8 : (std::bit_width(digits.low) + 7) / 8;
}

Bytes16 as_chars(Bytes16 digits, DigitConstants) {
  constexpr uint64_t kAsciiZeros = 0x3030303030303030;  // '0' in every byte
  return {digits.low + kAsciiZeros, digits.high + kAsciiZeros};
}

// The n (0..8) least significant bytes.
uint64_t low_bytes(ptrdiff_t n) { return n == 8 ? ~uint64_t{0} : (uint64_t{1} << 8 * n) - 1; }

Bytes16 spread_at(Bytes16 v, ptrdiff_t t) {
  uint64_t keep_low = low_bytes(t < 8 ? t : 8);
  uint64_t keep_high = low_bytes(t > 8 ? t - 8 : 0);
  return {(v.low & keep_low) | (v.low << 8 & ~keep_low),
          (v.high & keep_high) | ((v.high << 8 | v.low >> 56) & ~keep_high)};
}

void store16(char* p, Bytes16 v) {
  store_chars8(p, v.low);
  store_chars8(p + 8, v.high);
}
#endif

// Writes d1..d17 with a '.' after d_t (t in 1..16) at p[0..18).
void write_with_point(char* p, Bytes16 chars, char last, ptrdiff_t t) {
  store16(p + 1, chars);  // for d16, which the spread moves out at byte 16
  store16(p, spread_at(chars, t));
  p[17] = last;
  p[t] = '.';  // last: over d16 when t is 16
}

// Writes the text of `d` in the fixed layout at p and returns its end. The
// digits are placed with whole-register stores; bytes after the end of the
// text may be written, but only within p[0..23). Inlined into both callers:
// the fast path is not to pay for a call.
[[gnu::always_inline]] inline char* write_digits(char* p, Digits d) {
  const DigitConstants& constants = digit_constants();
  Bytes16 digits = sixteen_digits(d.lead, constants);
  ptrdiff_t n = significant_digits(digits);  // 1..17 significant digits
  n = d.last != 0 ? 17 : n;
  Bytes16 chars = as_chars(digits, constants);
  char last = static_cast<char>('0' + d.last);
  ptrdiff_t e = d.exp10;  // value = d1.d2...dn * 10^e

  if (e >= 0 && e <= 15) {
    write_with_point(p, chars, last, e + 1);
    // An integral value (n <= e + 1) ends in ".0": place e + 1 is a '0' digit.
    return p + (n + 1 > e + 3 ? n + 1 : e + 3);
  }
  if (e < 0 && e >= -5) {  // "0.", -e - 1 zeros (at most 4), the digits
    std::memcpy(p, "0.000000", 8);
    p += 1 - e;
    store16(p, chars);
    p[16] = last;
    return p + n;
  }
  // d1, '.', d2..d17, cut after dn, then the exponent.
  write_with_point(p, chars, last, 1);
  p += n > 1 ? n + 1 : 1;  // no point after a single digit
  std::memcpy(p, e < 0 ? "e-" : "e+", 2);
  p += 2;
  unsigned a = static_cast<unsigned>(e < 0 ? -e : e);  // 6..324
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

// Writes the text of the magnitude of `value` at p (after any sign) by the
// full procedure: the cases the fast path leaves, that is zero, the
// subnormals, the powers of two (an asymmetric interval), the largest
// exponent field and the close calls. Returns nullptr for NaN and the
// infinities (field 0x7FF). Taking the double itself, the fast path keeps no
// decoded fields for this exit.
[[gnu::noinline]] char* write_rare(char* p, double value) {
  constexpr uint64_t kHiddenBit = uint64_t{1} << 52;
  uint64_t fraction = fraction_field(value);
  unsigned field = exponent_field(value);
  if (field == 0x7FF) return nullptr;
  if (field == 0) {
    if (fraction == 0) {
      std::memcpy(p, "0.0", 3);
      return p + 3;
    }
    return write_digits(p, seventeen_digits(schubfach(fraction, binary_exponent(0), false)));
  }
  // The powers of two from 1 to 2^52 (1.0 is common in bulk data): an
  // integer below 2^53, whose neighbours are at most 1 away, so no shorter
  // decimal than the integer itself reads back as it.
  constexpr unsigned kOneField = 1023;
  if (fraction == 0 && field - kOneField <= 52) {
    static constexpr std::array<uint64_t, 16> kScale = [] {
      std::array<uint64_t, 16> scale{};  // 10^(15 - i)
      for (uint64_t i = 16, x = 1; i-- > 0; x *= 10) scale[i] = x;
      return scale;
    }();
    unsigned e = field - kOneField;
    int64_t exp10 = floor_log10_pow2(e);  // the integer has exp10 + 1 digits
    return write_digits(p, {(uint64_t{1} << e) * kScale[exp10], 0, exp10});
  }
  bool lower_closer = fraction == 0 && field > 1;
  return write_digits(p, seventeen_digits(schubfach(fraction | kHiddenBit, binary_exponent(field), lower_closer)));
}

}  // namespace

// Out of line: the fast path then needs few saved registers, which inlined
// into the encoder's loop it would save and restore on every call.
[[gnu::noinline]] char* format_double(double value, char* out) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  out[0] = '-';
  char* p = out + (bits >> 63);  // keep the '-' for a set sign bit
  uint64_t fraction = fraction_field(value);
  unsigned field = exponent_field(value);
  if (field - 1 < kFastFields && fraction != 0) [[likely]] {  // field 0 wraps
    if (std::optional<Digits> d = shortest(field, fraction)) return write_digits(p, *d);
  }
  return write_rare(p, value);
}

}  // namespace tavrik
