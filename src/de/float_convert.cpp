// Correctly rounded decimal-to-binary64 conversion. Three routes, the first
// that applies wins:
//  1. Clinger's fast path: a significand below 2^53 and a power of ten up to
//     10^22 are both exact doubles, so one IEEE multiplication or division
//     rounds the exact value once, correctly.
//  2. Eisel-Lemire: significands of up to 19 digits, scaled by a 128-bit
//     approximation of 5^q (pow5_table.inc); exact except for a rare
//     ambiguous product, which goes on to route 3.
//  3. std::from_chars on the text itself: any number of digits.
// convert_float (float_convert.hpp) takes routes 1 and 2 inline for texts of
// up to 19 digits; convert_float_slow takes them for longer texts whose
// significant digits fit, and route 3 for the rest.
// Pure: no C API.
#include "de/float_convert.hpp"

#include <charconv>
#include <cmath>

namespace tavrik {

const Pow5 kPow5[] = {
#include "de/pow5_table.inc"
};
static_assert(sizeof kPow5 / sizeof kPow5[0] == kPow5MaxExp - kPow5MinExp + 1);

namespace {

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

}  // namespace

double convert_float_slow(NumberScan n) {
  double value;
  // Up to 19 digits convert_float has already tried the significand; beyond,
  // leading zeros aside, it is exact when its significant digits fit.
  uint64_t w = n.significand;
  if (n.digits > 19 && significant_digits(n) <= 19 &&
      (convert_clinger(w, n.exponent, n.negative, value) || convert_eisel_lemire(w, n.exponent, n.negative, value)))
    return value;
  if (!convert_text(n.start, n.length, value)) return HUGE_VAL;
  return value;
}

}  // namespace tavrik
