// Correctly rounded decimal-to-binary64 conversion of float texts. Pure.
#include "de/float_convert.hpp"

#include <charconv>
#include <cmath>

namespace tavrik {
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

}  // namespace

bool convert_float(const uint8_t* text, size_t length, double& value) {
  const char* first = reinterpret_cast<const char*>(text);
  std::from_chars_result result = std::from_chars(first, first + length, value);
  if (result.ec == std::errc() && result.ptr == first + length) return std::isfinite(value);
  if (result.ec == std::errc::result_out_of_range && !magnitude_at_least_one(text, length)) {
    value = text[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

}  // namespace tavrik
