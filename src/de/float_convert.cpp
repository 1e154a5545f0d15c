// Correctly rounded decimal-to-binary64 conversion. Three routes, the first
// that applies wins:
//  1. Clinger's fast path: a significand below 2^53 and a power of ten up to
//     10^22 are both exact doubles, so one IEEE multiplication or division
//     rounds the exact value once, correctly. Taken inline by convert_float
//     (float_convert.hpp); convert_float_slow takes it again for texts of
//     more than 19 digits whose significant digits fit.
//  2. Eisel-Lemire: significands of up to 19 digits, scaled by a 128-bit
//     approximation of 5^q (pow5_table.inc); exact except for a rare
//     ambiguous product, which goes on to route 3.
//  3. std::from_chars on the text itself: any number of digits.
// Pure: no C API.
#include "de/float_convert.hpp"

#include <charconv>
#include <cmath>

namespace tavrik {
namespace {

struct Pow5 {
  uint64_t high, low;
};

constexpr int kPow5MinExp = -342;  // the first entry is 5^-342
constexpr int kPow5MaxExp = 308;
constexpr Pow5 kPow5[] = {
#include "de/pow5_table.inc"
};
static_assert(sizeof kPow5 / sizeof kPow5[0] == kPow5MaxExp - kPow5MinExp + 1);

// Whether a float text whose conversion left the double range is at least 1
// in magnitude (an overflow) rather than below it (an underflow to zero).
// Only the decimal exponent of the leading non-zero digit matters: the
// conversion reports a range error only beyond about 1.8e308 or below about
// 2.5e-324, so the two cases lie far apart.
bool magnitude_at_least_one(const uint8_t* text, size_t length) {
  const uint8_t* p = text;
  const uint8_t* end = text + length;
  if (p < end && *p == '-') ++p;
  // lead: the power of ten of the first non-zero digit.
  int64_t lead = 0;
  bool found = false;
  int64_t integer_digits = 0;
  for (; p < end && is_digit(*p); ++p, ++integer_digits) {
    if (!found && *p != '0') {
      found = true;
      lead = -integer_digits;  // adjusted by the count of integer digits below
    }
  }
  if (found) lead += integer_digits - 1;
  if (p < end && *p == '.') {
    ++p;
    for (int64_t index = 0; p < end && is_digit(*p); ++p, ++index) {
      if (!found && *p != '0') {
        found = true;
        lead = -(index + 1);
      }
    }
  }
  if (!found) return false;  // zero never leaves the range
  int64_t exponent = 0;
  if (p < end && (*p | 0x20) == 'e') {
    ++p;
    bool negative = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) ++p;
    // Saturates far beyond any exponent that could matter.
    for (; p < end && is_digit(*p); ++p) {
      if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent >= 0;
}

// Route 3: any text.
TAVRIK_RARE bool convert_text(const uint8_t* text, size_t length, double& value) {
  const char* first = reinterpret_cast<const char*>(text);
  std::from_chars_result result = std::from_chars(first, first + length, value);
  if (result.ec == std::errc() && result.ptr == first + length) return std::isfinite(value);
  if (result.ec == std::errc::result_out_of_range && !magnitude_at_least_one(text, length)) {
    value = text[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

// The significant digits of a text with more than 19 digits: its digit count
// without the leading zeros (of "0.000123", 3).
size_t significant_digits(const NumberScan& n) {
  size_t zeros = 0;
  const uint8_t* end = n.start + n.length;
  for (const uint8_t* p = n.start + n.negative; p < end && (*p == '0' || *p == '.'); ++p) zeros += *p == '0';
  return n.digits - zeros;
}

// Route 2 for w * 10^q with w != 0, w < 10^19: the binary64 bits of the
// correctly rounded magnitude (0x7FF0000000000000 for infinity), or false
// when the 128-bit product cannot settle the rounding.
bool eisel_lemire(uint64_t w, int64_t q, uint64_t& bits) {
  if (q < kPow5MinExp) {  // w * 10^q < 10^19 * 10^-343, below half the smallest subnormal
    bits = 0;
    return true;
  }
  if (q > kPow5MaxExp) {  // at least 10^309
    bits = 0x7FF0000000000000ull;
    return true;
  }
  // Normalise w so that its top bit is set; the product of two normalised
  // 64- and 128-bit significands then has its top bit at 127 or 126.
  int lz = __builtin_clzll(w);
  w <<= lz;
  const Pow5& p = kPow5[q - kPow5MinExp];
  unsigned __int128 first = static_cast<unsigned __int128>(w) * p.high;
  uint64_t high = static_cast<uint64_t>(first >> 64);
  uint64_t low = static_cast<uint64_t>(first);
  // Only the top 55 bits of `high` matter (52 stored bits, the implicit bit,
  // a rounding bit and a bit that the normalisation may shift out). When the
  // 9 bits below them are all ones, a carry from the lower product could
  // still reach them: add the upper half of w * p.low.
  if ((high & 0x1FF) == 0x1FF) {
    uint64_t second = static_cast<uint64_t>((static_cast<unsigned __int128>(w) * p.low) >> 64);
    low += second;
    if (low < second) ++high;
    // A product still all ones below could hide a carry that the truncated
    // table cannot show, except where 5^q is exact in 128 bits (q in -27..55).
    if (low == UINT64_MAX && (q < -27 || q > 55)) return false;
  }
  int upper = static_cast<int>(high >> 63);
  int shift = upper + 64 - 52 - 3;
  uint64_t mantissa = high >> shift;
  // floor(log2(10^q)) + 63 = ((217706 * q) >> 16) + 63 for |q| <= 342, where
  // 217706 / 2^16 approximates log2(10); the binary exponent is biased by 1023.
  int64_t power2 = ((217706 * q) >> 16) + 63 + upper - lz + 1023;
  if (power2 <= 0) {  // subnormal or zero
    if (-power2 + 1 >= 64) {
      bits = 0;
      return true;
    }
    mantissa >>= -power2 + 1;
    mantissa += mantissa & 1;  // round half up: exact ties cannot occur this low
    mantissa >>= 1;
    // Rounding may carry into the smallest normal exponent (0x0010000000000000).
    bits = mantissa;
    return true;
  }
  // An exact tie between two doubles (only possible where 5^q fits in 64
  // bits, q in -4..23, and all dropped bits are zero): round to even.
  if (low <= 1 && q >= -4 && q <= 23 && (mantissa & 3) == 1 && (mantissa << shift) == high) mantissa &= ~uint64_t(1);
  mantissa += mantissa & 1;  // round half up on the 54-bit mantissa
  mantissa >>= 1;
  if (mantissa >= (uint64_t(2) << 52)) {  // the rounding carried out: renormalise
    mantissa = uint64_t(1) << 52;
    ++power2;
  }
  mantissa &= ~(uint64_t(1) << 52);
  if (power2 >= 0x7FF) {
    bits = 0x7FF0000000000000ull;
    return true;
  }
  bits = mantissa | static_cast<uint64_t>(power2) << 52;
  return true;
}

}  // namespace

double convert_float_slow(NumberScan n) {
  if (n.digits <= 19 || significant_digits(n) <= 19) [[likely]] {
    uint64_t w = n.significand;
    int64_t q = n.exponent;
    // Route 1 again for the long texts whose significant digits fit.
    if (w <= (uint64_t(1) << 53) && q >= -22 && q <= 22) {
      double d = static_cast<double>(w);
      d = q < 0 ? d / kExactPow10[-q] : d * kExactPow10[q];
      return n.negative ? -d : d;
    }
    uint64_t bits = 0;
    if (w == 0 || eisel_lemire(w, q, bits)) {
      bits |= static_cast<uint64_t>(n.negative) << 63;
      double value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
  }
  double value;
  if (!convert_text(n.start, n.length, value)) return HUGE_VAL;
  return value;
}

}  // namespace tavrik
