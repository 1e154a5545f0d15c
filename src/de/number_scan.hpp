// Scanning of one JSON number: its extent, whether it is a float, and the
// accumulated value of a short integer. Pure: failures are reported as a
// DecodeErrorKind, with the Reader where the failure was found.
#pragma once

#include "de/reader.hpp"

namespace tavrik {

struct NumberScan {
  const uint8_t* start;  // the '-' or the first digit
  size_t length;         // bytes of the number text
  uint64_t value;        // the digits' value; exact for integer texts of at most 16 bytes
  bool negative;
  bool is_float;  // has a fraction or an exponent
};

// Consumes digits while there are any.
TAVRIK_INLINE void skip_digits(Reader& r) {
  Reader local = r;
  while (local.remaining && is_digit(*local.p)) local.advance(1);
  r = local;
}

// Consumes one byte that must be a digit: UnexpectedEof when none is left,
// ExpectedDigit (just past the byte) when it is not a digit.
TAVRIK_INLINE bool expect_digit(Reader& r, DecodeErrorKind& kind) {
  if (!r.remaining) {
    kind = DecodeErrorKind::UnexpectedEof;
    return false;
  }
  uint8_t b = *r.p;
  r.advance(1);
  if (!is_digit(b)) {
    kind = DecodeErrorKind::ExpectedDigit;
    return false;
  }
  return true;
}

// The fraction and exponent; the Reader stands on '.', 'e' or 'E'.
TAVRIK_INLINE bool scan_float_tail(Reader& r, DecodeErrorKind& kind) {
  if (*r.p == '.') {
    r.advance(1);
    if (!expect_digit(r, kind)) return false;
    skip_digits(r);
  }
  if (r.remaining && (*r.p | 0x20) == 'e') {
    r.advance(1);
    if (r.remaining && (*r.p == '+' || *r.p == '-')) r.advance(1);
    if (!expect_digit(r, kind)) return false;
    skip_digits(r);
  }
  return true;
}

// The Reader stands on '-' or a digit; on success it is just past the number
// and `out` describes it. kAccumulate: compute `value` (building mode).
template <bool kAccumulate>
TAVRIK_INLINE bool scan_number(Reader& r, NumberScan& out, DecodeErrorKind& kind) {
  out.start = r.p;
  out.negative = *r.p == '-';
  if (out.negative) r.advance(1);
  if (!expect_digit(r, kind)) return false;
  // Digits are accumulated as they are scanned; the sum is exact for texts
  // of at most 16 bytes (below 10^16 < 2^64), and longer texts are redone.
  uint64_t value = r.p[-1] - '0';
  if (value != 0) {
    Reader local = r;
    while (local.remaining && is_digit(*local.p)) {
      if constexpr (kAccumulate) value = value * 10 + (*local.p - '0');
      local.advance(1);
    }
    r = local;
  }
  out.value = value;
  out.is_float = r.remaining && (*r.p == '.' || (*r.p | 0x20) == 'e');
  if (out.is_float && !scan_float_tail(r, kind)) return false;
  out.length = static_cast<size_t>(r.p - out.start);
  return true;
}

}  // namespace tavrik
