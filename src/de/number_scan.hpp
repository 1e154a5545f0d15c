// Scanning of one JSON number in one forward pass: its extent, whether it is
// a float, and its decimal significand and exponent, accumulated as the
// digits go by. Pure: failures are reported as a DecodeErrorKind, with the
// Reader where the failure was found.
#pragma once

#include <array>

#include "de/reader.hpp"
#include "simd/simd.hpp"

namespace tavrik {

// The number text start[0..length) has the value
// (negative ? -1 : 1) * significand * 10^exponent when `digits` <= 19 (the
// significand is exact then); with more digits the significand has wrapped
// modulo 2^64 and only the text itself is exact.
struct NumberScan {
  const uint8_t* start;  // the '-' or the first digit
  size_t length;         // bytes of the number text
  uint64_t significand;  // the integer and fraction digits as one integer
  int64_t exponent;      // the exponent minus the count of fraction digits
  size_t digits;         // integer and fraction digits, leading zeros included
  bool negative;
  bool is_float;  // has a fraction or an exponent
};

// The bytes of a little-endian word that are not ASCII digits, as their top
// bits: b + 0x46 carries into bit 7 for b > '9', b - 0x30 borrows for b < '0'.
// A carry or borrow only travels to later bytes and starts at a non-digit, so
// the lowest marked byte is exactly the first non-digit.
TAVRIK_INLINE uint64_t non_digits(uint64_t word) {
  return ((word + 0x4646464646464646ull) | (word - 0x3030303030303030ull)) & 0x8080808080808080ull;
}

// The value of eight ASCII digits (first digit in the lowest byte): pairs,
// then quads, then the whole, each step a multiply and a shift.
TAVRIK_INLINE uint32_t eight_digits_value(uint64_t word) {
  word -= 0x3030303030303030ull;
  word = word * 10 + (word >> 8);  // byte 2k: the two-digit value of digits 2k, 2k+1
  // Pairs 0 and 2 times 100 and 10^6, pairs 1 and 3 times 1 and 10^4, summed in bits 32-63.
  constexpr uint64_t mask = 0x000000FF000000FFull;
  constexpr uint64_t mul1 = 100 + (1000000ull << 32);
  constexpr uint64_t mul2 = 1 + (10000ull << 32);
  return static_cast<uint32_t>((((word & mask) * mul1) + (((word >> 16) & mask) * mul2)) >> 32);
}

// The value of four ASCII digits (first digit in the lowest byte): pairs,
// then the whole.
TAVRIK_INLINE uint32_t four_digits_value(uint32_t word) {
  word -= 0x30303030u;
  word = word * 10 + (word >> 8);  // bytes 0 and 2: the two-digit values of digits 0-1 and 2-3
  return (word & 0xFF) * 100 + ((word >> 16) & 0xFF);
}

// 10^0 .. 10^16.
constexpr auto kPow10U64 = [] {
  std::array<uint64_t, 17> powers{};
  uint64_t power = 1;
  for (auto& p : powers) {
    p = power;
    power *= 10;
  }
  return powers;
}();

// Folds the first k (0-7) bytes of `word`, the eight bytes at p, which are
// digits, into `v`: v * 10^k plus their value, modulo 2^64. Each k by the
// cheapest means for it (measured on float and integer texts): k >= 6 as the
// eight digits "0...0" + run, the run moved to the top bytes and '0's filled
// in below; fewer as a word of four and single digits.
TAVRIK_INLINE uint64_t fold_leading_digits(uint64_t v, uint64_t word, unsigned k, const uint8_t* p) {
  TAVRIK_ASSERT(k < 8);
  if (k >= 6) return v * kPow10U64[k] + eight_digits_value(word << (64 - 8 * k) | 0x3030303030303030ull >> (8 * k));
  unsigned i = 0;
  if (k >= 4) {
    v = v * 10000 + four_digits_value(static_cast<uint32_t>(word));
    i = 4;
  }
  for (; i < k; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

// Consumes digits while there are any, folding them into `value` (modulo 2^64);
// returns their count. Eight bytes at a time while eight remain, then the
// run that ends a word (fold_leading_digits).
TAVRIK_INLINE size_t take_digits(Reader& r, uint64_t& value) {
  Reader local = r;
  uint64_t v = value;
  for (;;) {
    if (local.remaining < 8) {
      while (local.remaining && is_digit(*local.p)) {
        v = v * 10 + (*local.p - '0');
        local.advance(1);
      }
      break;
    }
    uint64_t word;
    std::memcpy(&word, local.p, 8);
    uint64_t marks = non_digits(word);
    if (marks == 0) {
      v = v * 100000000 + eight_digits_value(word);
      local.advance(8);
      continue;
    }
    unsigned k = static_cast<unsigned>(__builtin_ctzll(marks)) >> 3;  // digits before the first non-digit, 0-7
    v = fold_leading_digits(v, word, k, local.p);
    local.advance(k);
    break;
  }
  size_t count = static_cast<size_t>(local.p - r.p);
  value = v;
  r = local;
  return count;
}

// take_digits for the digits after a decimal point, which run longer than
// integer parts (11 to 17 in typical float texts): sixteen bytes in one
// branch-free step while sixteen remain.
TAVRIK_INLINE size_t take_fraction_digits(Reader& r, uint64_t& value) {
#if defined(__SSE2__)
  if (r.remaining >= 16) [[likely]] {
    uint64_t run;
    unsigned k = digit_run16(r.p, run);
    value = value * kPow10U64[k] + run;
    r.advance(k);
    if (k < 16) return k;
    return 16 + take_digits(r, value);
  }
#endif
  return take_digits(r, value);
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
TAVRIK_INLINE bool scan_float_tail(Reader& r, NumberScan& n, DecodeErrorKind& kind) {
  if (*r.p == '.') {
    r.advance(1);
    size_t fraction = take_fraction_digits(r, n.significand);
    if (!fraction) return expect_digit(r, kind);  // fails, as expect_digit would on this byte
    n.digits += fraction;
    n.exponent = -static_cast<int64_t>(fraction);
  }
  if (r.remaining && (*r.p | 0x20) == 'e') {
    r.advance(1);
    bool negative = r.remaining && *r.p == '-';
    if (r.remaining && (*r.p == '+' || *r.p == '-')) r.advance(1);
    if (!expect_digit(r, kind)) return false;
    // Saturates far beyond any exponent that matters (the value is then
    // zero or infinite whatever the digits), and far from int64 overflow.
    int64_t e = r.p[-1] - '0';
    Reader local = r;
    while (local.remaining && is_digit(*local.p)) {
      if (e < 100000000) e = e * 10 + (*local.p - '0');
      local.advance(1);
    }
    r = local;
    n.exponent += negative ? -e : e;
  }
  return true;
}

// The Reader stands on '-' or a digit; on success it is just past the number
// and `n` describes it.
TAVRIK_INLINE bool scan_number(Reader& r, NumberScan& n, DecodeErrorKind& kind) {
  n.start = r.p;
  n.negative = *r.p == '-';
  if (n.negative) r.advance(1);
  n.significand = 0;
  n.exponent = 0;
  if (r.remaining && *r.p == '0') {  // a leading '0' is the whole integer part
    r.advance(1);
    n.digits = 1;
  } else {
    n.digits = take_digits(r, n.significand);
    if (!n.digits) return expect_digit(r, kind);  // fails, as expect_digit would on this byte
  }
  n.is_float = r.remaining && (*r.p == '.' || (*r.p | 0x20) == 'e');
  if (n.is_float && !scan_float_tail(r, n, kind)) return false;
  n.length = static_cast<size_t>(r.p - n.start);
  return true;
}

}  // namespace tavrik
