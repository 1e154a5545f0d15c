// Shared by the checks of the kernels that look for the bytes JSON text must
// escape ('"', '\\' and those below 0x20): inputs with such bytes planted in
// clean text, built the same way for every kernel.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <vector>

// Calls check(bytes, what) on: each background repeated to each length
// (every length up to 70 is added to `lengths`); the same with each special
// byte planted at each offset; with a second special byte `gap` bytes after
// the first, for each of `gaps`; and texts of one special byte only. Stops at
// the first case check rejects, prints where its bytes were planted, and
// returns false.
template <class Check>
bool check_planted_specials(const std::vector<std::vector<uint8_t>>& backgrounds, std::vector<size_t> lengths,
                            std::initializer_list<size_t> gaps, Check&& check) {
  std::vector<uint8_t> planted = {0x22, 0x5C};
  for (int b = 0; b < 0x20; ++b) planted.push_back(static_cast<uint8_t>(b));
  for (size_t len = 0; len <= 70; ++len) lengths.push_back(len);
  for (const auto& bg : backgrounds) {
    for (size_t len : lengths) {
      std::vector<uint8_t> clean(len);
      for (size_t i = 0; i < len; ++i) clean[i] = bg[i % bg.size()];
      if (!check(clean, "clean")) return false;
      for (size_t at = 0; at < len; ++at) {
        for (uint8_t p : planted) {
          std::vector<uint8_t> s = clean;
          s[at] = p;
          if (!check(s, "one special")) return std::printf("  special 0x%02x at %zu\n", p, at), false;
        }
        // A second special byte after the first must not change the answer.
        for (size_t gap : gaps) {
          if (at + gap >= len) break;
          for (uint8_t first : {uint8_t(0x22), uint8_t(0x0A), uint8_t(0x5C)}) {
            std::vector<uint8_t> s = clean;
            s[at] = first;
            s[at + gap] = static_cast<uint8_t>(at % 2 ? 0x5C : 0x1F);
            if (!check(s, "two specials")) return std::printf("  specials at %zu and %zu\n", at, at + gap), false;
          }
        }
      }
      for (uint8_t p : planted) {
        if (!check(std::vector<uint8_t>(len, p), "all special")) return false;
      }
    }
  }
  return true;
}
