// Decimal digits for the encoder's integers and floats: one table of digit
// pairs and the writer of a 64-bit magnitude. Free of the C API.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

// Writes '-' (when `negative`) and the decimal digits of `magnitude` so that
// they end just before `end`, and returns where they start; at most
// kMaxIntText bytes before `end` are written.
inline char* write_u64_backwards(char* end, uint64_t magnitude, bool negative) {
  char* p = end;
  while (magnitude >= 100) {
    const char* pair = digit_pair(static_cast<unsigned>(magnitude % 100));
    magnitude /= 100;
    p -= 2;
    p[0] = pair[0];
    p[1] = pair[1];
  }
  if (magnitude >= 10) {
    const char* pair = digit_pair(static_cast<unsigned>(magnitude));
    p -= 2;
    p[0] = pair[0];
    p[1] = pair[1];
  } else {
    *--p = static_cast<char>('0' + magnitude);
  }
  if (negative) *--p = '-';
  return p;
}

}  // namespace tavrik
