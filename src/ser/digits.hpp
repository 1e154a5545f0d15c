// Decimal digits for the encoder's integers and floats: one table of digit
// pairs and the writer of a 64-bit magnitude. Free of the C API.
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

// Writes '-' (when `negative`) and the decimal digits of `magnitude` at out
// and returns the end of the text; exactly the text is written, at most
// kMaxIntText bytes.
inline char* format_u64(char* out, uint64_t magnitude, bool negative) {
  *out = '-';  // overwritten by the first digit when not negative
  char* end = out + negative + decimal_length(magnitude);
  char* p = end;
  while (magnitude >= 100) {
    p -= 2;
    std::memcpy(p, digit_pair(static_cast<unsigned>(magnitude % 100)), 2);
    magnitude /= 100;
  }
  if (magnitude >= 10) {
    std::memcpy(p - 2, digit_pair(static_cast<unsigned>(magnitude)), 2);
  } else {
    p[-1] = static_cast<char>('0' + magnitude);
  }
  return end;
}

}  // namespace tavrik
