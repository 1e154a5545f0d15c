// Correctly rounded conversion of a scanned JSON float to binary64. Pure.
#pragma once

#include <cmath>

#include "de/number_scan.hpp"

namespace tavrik {

// 10^0 .. 10^22: every one an exact double.
inline constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The conversion of the floats that Clinger's fast path cannot take
// (float_convert.cpp): the value, infinite when it is out of range. `n` is
// taken by value, so that the caller's copy never has its address taken and
// stays in registers.
double convert_float_slow(NumberScan n);

// Converts the float described by `n` (round to nearest, ties to even;
// results below the subnormal range go to a zero of the text's sign).
// Returns false when the result is not finite. Clinger's fast path is taken
// here, inline: an exact significand below 2^53 and a power of ten up to
// 10^22 are both exact doubles, so one IEEE multiplication or division
// rounds the exact value once, correctly.
TAVRIK_INLINE bool convert_float(const NumberScan& n, double& value) {
  if (n.digits <= 19 && n.significand <= (uint64_t(1) << 53) && n.exponent >= -22 && n.exponent <= 22) [[likely]] {
    double d = static_cast<double>(n.significand);
    d = n.exponent < 0 ? d / kExactPow10[-n.exponent] : d * kExactPow10[n.exponent];
    value = n.negative ? -d : d;
    return true;
  }
  value = convert_float_slow(n);
  return !std::isinf(value);
}

}  // namespace tavrik
