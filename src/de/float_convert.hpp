// Correctly rounded conversion of a scanned JSON float to binary64. Pure.
#pragma once

#include <cmath>

#include "de/number_scan.hpp"

namespace tavrik {

// 10^0 .. 10^22: every one an exact double.
inline constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// 128-bit approximations of 5^q, truncated, for q in kPow5MinExp..kPow5MaxExp
// (float_convert.cpp, from pow5_table.inc): the 128 bits below and including
// the top set bit.
struct Pow5 {
  uint64_t high, low;
};
constexpr int kPow5MinExp = -342;  // the first entry is 5^-342
constexpr int kPow5MaxExp = 308;
extern const Pow5 kPow5[];

// Eisel-Lemire for w * 10^q with w != 0, w < 10^19: the binary64 bits of the
// correctly rounded magnitude (0x7FF0000000000000 for infinity), or false
// when the 128-bit product cannot settle the rounding. `kNormal` says that
// the caller knows the result to be a normal double (as for w > 2^53 and q
// in -22..22: between 9e-7 and 1e41), which drops the checks of the range.
template <bool kNormal = false>
TAVRIK_INLINE bool eisel_lemire(uint64_t w, int64_t q, uint64_t& bits) {
  if (!kNormal && q < kPow5MinExp) {  // w * 10^q < 10^19 * 10^-343, below half the smallest subnormal
    bits = 0;
    return true;
  }
  if (!kNormal && q > kPow5MaxExp) {  // at least 10^309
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
  if (!kNormal && power2 <= 0) {  // subnormal or zero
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
  if (!kNormal && power2 >= 0x7FF) {
    bits = 0x7FF0000000000000ull;
    return true;
  }
  bits = mantissa | static_cast<uint64_t>(power2) << 52;
  return true;
}

// Route 1 for an exact significand w times 10^q, Clinger's fast path: a
// significand up to 2^53 and a power of ten up to 10^22 are both exact
// doubles, so one IEEE multiplication or division rounds the exact value
// once, correctly. False when w or q is out of its reach.
TAVRIK_INLINE bool convert_clinger(uint64_t w, int64_t q, bool negative, double& value) {
  if (w > (uint64_t(1) << 53) || q < -22 || q > 22) return false;
  double d = static_cast<double>(w);
  d = q < 0 ? d / kExactPow10[-q] : d * kExactPow10[q];
  value = negative ? -d : d;
  return true;
}

// Route 2 for an exact significand w (zero included) times 10^q, through
// eisel_lemire: false when the rounding is not settled.
template <bool kNormal = false>
TAVRIK_INLINE bool convert_eisel_lemire(uint64_t w, int64_t q, bool negative, double& value) {
  uint64_t bits = 0;
  if ((kNormal || w != 0) && !eisel_lemire<kNormal>(w, q, bits)) [[unlikely]]
    return false;
  bits |= static_cast<uint64_t>(negative) << 63;
  std::memcpy(&value, &bits, sizeof value);
  return true;
}

// The conversion of the floats that convert_float cannot settle inline: more
// than 19 digits, or an ambiguous Eisel-Lemire product (float_convert.cpp).
// The value, infinite when it is out of range. `n` is taken by value, so
// that the caller's copy never has its address taken and stays in registers.
double convert_float_slow(NumberScan n);

// Converts the float described by `n` (round to nearest, ties to even;
// results below the subnormal range go to a zero of the text's sign).
// Returns false when the result is not finite. Texts of up to 19 digits, the
// significand then exact, are converted here, inline.
TAVRIK_INLINE bool convert_float(const NumberScan& n, double& value) {
  if (n.digits <= 19) [[likely]] {
    if (convert_clinger(n.significand, n.exponent, n.negative, value)) [[likely]]
      return true;  // finite
    // Clinger's path has failed on a significand above 2^53 if the power of
    // ten is in its reach: the result is then a normal double.
    if (n.exponent >= -22 && n.exponent <= 22) [[likely]] {
      if (convert_eisel_lemire<true>(n.significand, n.exponent, n.negative, value)) [[likely]]
        return true;
    } else if (convert_eisel_lemire(n.significand, n.exponent, n.negative, value)) [[likely]] {
      return !std::isinf(value);
    }
  }
  value = convert_float_slow(n);
  return !std::isinf(value);
}

}  // namespace tavrik
