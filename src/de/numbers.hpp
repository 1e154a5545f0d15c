// parse_number: scans one JSON number and, in building mode, makes its int or
// float. Validation mode converts only floats, so that "1e400" fails there too.
#pragma once

#include <type_traits>

#include "de/decoder.hpp"

namespace tavrik {

// Consumes digits while there are any.
TAVRIK_INLINE void skip_digits(Reader& r) {
  Reader local = r;
  while (local.remaining && is_digit(*local.p)) local.advance(1);
  r = local;
}

// Consumes one byte that must be a digit: UnexpectedEof when none is left,
// ExpectedDigit (just past the byte) when it is not a digit.
TAVRIK_INLINE bool expect_digit(Reader& r, DecodeError& err) {
  if (!r.remaining) return err.set(DecodeErrorKind::UnexpectedEof);
  uint8_t b = *r.p;
  r.advance(1);
  if (!is_digit(b)) return err.set(DecodeErrorKind::ExpectedDigit);
  return true;
}

// The fraction and exponent; the Reader stands on '.', 'e' or 'E'.
TAVRIK_INLINE bool scan_float_tail(Reader& r, DecodeError& err) {
  if (*r.p == '.') {
    r.advance(1);
    if (!expect_digit(r, err)) return false;
    skip_digits(r);
  }
  if (r.remaining && (*r.p | 0x20) == 'e') {
    r.advance(1);
    if (r.remaining && (*r.p == '+' || *r.p == '-')) r.advance(1);
    if (!expect_digit(r, err)) return false;
    skip_digits(r);
  }
  return true;
}

TAVRIK_RARE bool fail_invalid_number(DecodeError& err);

// The Reader stands on '-' or a digit; on success it is just past the number.
template <class Value>
TAVRIK_INLINE bool parse_number(Reader& r, DecodeError& err, Value& out) {
  constexpr bool kBuild = !std::is_same_v<Value, Nothing>;
  const uint8_t* start = r.p;
  bool negative = *r.p == '-';
  if (negative) r.advance(1);
  if (!expect_digit(r, err)) return false;
  // Digits are accumulated as they are scanned; the sum is exact for texts
  // of at most 16 bytes (below 10^16 < 2^64), and longer texts are redone.
  uint64_t value = r.p[-1] - '0';
  if (value != 0) {
    Reader local = r;
    while (local.remaining && is_digit(*local.p)) {
      if constexpr (kBuild) value = value * 10 + (*local.p - '0');
      local.advance(1);
    }
    r = local;
  }
  if (r.remaining && (*r.p == '.' || (*r.p | 0x20) == 'e')) {
    if (!scan_float_tail(r, err)) return false;
    double converted;
    if (!convert_float(start, static_cast<size_t>(r.p - start), converted)) [[unlikely]]
      return fail_invalid_number(err);
    if constexpr (kBuild) out = must(PyFloat_FromDouble(converted));
    return true;
  }
  if constexpr (kBuild) {
    size_t length = static_cast<size_t>(r.p - start);
    if (length > 16) [[unlikely]] {
      out = parse_long_int(start, length, negative, err);
      return out != nullptr;
    }
    // 16 bytes with a '-' leave at most 15 digits, so the negation is exact.
    out =
        negative ? must(PyLong_FromLongLong(-static_cast<long long>(value))) : must(PyLong_FromUnsignedLongLong(value));
  }
  return true;
}

}  // namespace tavrik
