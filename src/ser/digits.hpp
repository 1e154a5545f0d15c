// Decimal digits for the encoder's integers and floats: one table of digit
// pairs, eight digits at once in a word, and the writer of a 64-bit
// magnitude. Free of the C API.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/checks.hpp"

namespace tavrik {

// "00" "01" ... "99": the two characters of n < 100 start at index 2 * n.
inline constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * static_cast<size_t>(i)] = static_cast<char>('0' + i / 10);
    pairs[2 * static_cast<size_t>(i) + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// The two characters of n < 100.
inline const char* digit_pair(unsigned n) {
  TAVRIK_ASSERT(n < 100);
  return &kDigitPairs[2 * size_t{n}];
}

// Longest integer text of the 64-bit fast paths: '-' and the 20 digits of
// 2^64 - 1.
inline constexpr size_t kMaxIntText = 21;

// The number of decimal digits of v (1 for 0).
inline int decimal_length(uint64_t v) {
  // Entry i is the least value with i + 1 digits, for i >= 1; entry 0 is 0,
  // so that 0 and 1 (bit width 1) both get one digit.
  static constexpr uint64_t kThresholds[20] = {0,
                                               10,
                                               100,
                                               1000,
                                               10000,
                                               100000,
                                               1000000,
                                               10000000,
                                               100000000,
                                               1000000000,
                                               10000000000,
                                               100000000000,
                                               1000000000000,
                                               10000000000000,
                                               100000000000000,
                                               1000000000000000,
                                               10000000000000000,
                                               100000000000000000,
                                               1000000000000000000,
                                               10000000000000000000u};
  // For v of bit width w, floor(log10(v)) is guess or guess - 1, where
  // guess = floor(w * log10(2)) (1233 / 4096 for log10(2) gives it exactly
  // for w <= 64); the comparison picks which.
  int guess = (std::bit_width(v | 1) * 1233) >> 12;
  return guess + (v >= kThresholds[guess]);
}

// The eight decimal digits of n < 10^8 as byte values 0..9 of one word, the
// first digit in the least significant byte.
inline uint64_t eight_digits(uint32_t n) {
  // Two 32-bit lanes: digits 1-4 in the low lane, 5-8 in the high lane.
  uint64_t x = (n / 10000) | static_cast<uint64_t>(n % 10000) << 32;
  // Per lane v < 10^4: v / 100 = (v * 5243) >> 19 (exact below 43699; the
  // products stay below 2^26, inside the lane).
  // The mask keeps 7 bits at the bottom of each lane: quotients below 100.
  uint64_t q = ((x * 5243) >> 19) & 0x0000007F0000007F;
  // Four 16-bit lanes below 100: each 32-bit lane as quotient, then remainder.
  x = q | (x - q * 100) << 16;
  // Per lane v < 100: v / 10 = (v * 103) >> 10 (exact below 179; products
  // below 2^14).
  // The mask keeps 4 bits at the bottom of each lane: quotients below 10.
  q = ((x * 103) >> 10) & 0x000F000F000F000F;
  // Eight bytes: tens digit, then ones digit, of each 16-bit lane.
  return q | (x - q * 10) << 8;
}

// Stores eight characters held in a word, the least significant byte first.
inline void store_chars8(char* p, uint64_t chars) {
  if constexpr (std::endian::native == std::endian::big) chars = __builtin_bswap64(chars);
  std::memcpy(p, &chars, 8);
}

// The last `count` (1..8) of the eight digits of n < 10^8 as characters,
// the first of them in the least significant byte.
inline uint64_t last_digit_chars(uint32_t n, int count) {
  TAVRIK_ASSERT(count >= 1 && count <= 8);
  return (eight_digits(n) + 0x3030303030303030ull) >> (8 * (8 - count));
}

// Writes '-' (when `negative`) and the decimal digits of `magnitude` at out
// and returns the end of the text. The digits go out as whole words of
// eight, so bytes after the text may be written too, but only within
// out[0..kMaxIntText).
inline char* format_u64(char* out, uint64_t magnitude, bool negative) {
  constexpr uint64_t k1e8 = 100000000;
  constexpr uint64_t k1e16 = k1e8 * k1e8;
  *out = '-';  // overwritten by the first digit when not negative
  char* p = out + negative;
  if (magnitude < 100) {
    // One or two digits from the table, without counting them: a single
    // digit is the second of its pair, and the byte after it is written but
    // not kept.
    std::memcpy(p, digit_pair(static_cast<unsigned>(magnitude)) + (magnitude < 10), 2);
    return p + 1 + (magnitude >= 10);
  }
  if (magnitude < 10000) {
    // Three or four digits as two pairs, without counting them: for three,
    // the first pair's leading '0' is skipped and the byte after its digit
    // is overwritten by the second pair.
    unsigned high = static_cast<unsigned>(magnitude) / 100;
    unsigned low = static_cast<unsigned>(magnitude) - high * 100;
    bool four = magnitude >= 1000;
    std::memcpy(p, digit_pair(high) + !four, 2);
    std::memcpy(p + 1 + four, digit_pair(low), 2);
    return p + 3 + four;
  }
  if (magnitude < k1e8) {
    int length = decimal_length(magnitude);
    store_chars8(p, last_digit_chars(static_cast<uint32_t>(magnitude), length));
    return p + length;
  }
  if (magnitude < 100 * k1e8) {
    // Nine or ten digits (ids, timestamps), without counting them: the
    // leading one or two from the table, then a word of eight.
    uint64_t high = magnitude / k1e8;
    bool ten = high >= 10;
    std::memcpy(p, digit_pair(static_cast<unsigned>(high)) + !ten, 2);
    store_chars8(p + 1 + ten, last_digit_chars(static_cast<uint32_t>(magnitude - high * k1e8), 8));
    return p + 9 + ten;
  }
  int length = decimal_length(magnitude);
  if (length <= 16) {
    // Eleven to sixteen digits: the leading three to eight, then eight.
    uint64_t high = magnitude / k1e8;
    int lead = length - 8;
    store_chars8(p, last_digit_chars(static_cast<uint32_t>(high), lead));
    store_chars8(p + lead, last_digit_chars(static_cast<uint32_t>(magnitude - high * k1e8), 8));
  } else {
    // 17 to 20 digits: the leading 1-4, then two words of eight.
    uint64_t top = magnitude / k1e16;
    uint64_t rest = magnitude - top * k1e16;
    uint64_t high = rest / k1e8;
    int lead = length - 16;
    store_chars8(p, last_digit_chars(static_cast<uint32_t>(top), lead));
    store_chars8(p + lead, last_digit_chars(static_cast<uint32_t>(high), 8));
    store_chars8(p + lead + 8, last_digit_chars(static_cast<uint32_t>(rest - high * k1e8), 8));
  }
  return p + length;
}

// format_u64 of a signed value; two's complement negation in unsigned
// arithmetic covers the minimum.
inline char* format_i64(char* out, int64_t v) {
  return format_u64(out, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), v < 0);
}

}  // namespace tavrik
