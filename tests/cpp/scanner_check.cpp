// Checks clean_prefix_len against its definition: with m the index of the
// first special byte (or the length), the result is m - m % 4. Every special
// byte is planted at every offset of every length up to 40, over several
// clean backgrounds. Exits non-zero and prints the first mismatch on failure.
#include <cstdio>
#include <vector>

#include "simd/simd.hpp"

namespace {

bool special(uint8_t b) { return b == 0x22 || b == 0x5C || b < 0x20; }

size_t expected(const std::vector<uint8_t>& s) {
  size_t m = 0;
  while (m < s.size() && !special(s[m])) ++m;
  return m - m % 4;
}

}  // namespace

int main() {
  const uint8_t backgrounds[] = {'a', 0x20, 0x21, 0x2F, 0x5B, 0x5D, 0x7F, 0x80, 0xC3, 0xFF};
  std::vector<uint8_t> planted = {0x22, 0x5C};
  for (int b = 0; b < 0x20; ++b) planted.push_back(uint8_t(b));
  long checks = 0;
  for (uint8_t bg : backgrounds) {
    for (size_t len = 0; len <= 40; ++len) {
      std::vector<uint8_t> clean(len, bg);
      // Copy into an exactly sized heap block so that an over-read is caught
      // by a sanitizer or valgrind.
      auto check = [&](const std::vector<uint8_t>& s) {
        uint8_t* block = new uint8_t[s.size() ? s.size() : 1];
        for (size_t i = 0; i < s.size(); ++i) block[i] = s[i];
        size_t got = tavrik::clean_prefix_len(block, s.size());
        delete[] block;
        ++checks;
        if (got != expected(s)) {
          std::printf("mismatch: len=%zu background=0x%02x got=%zu want=%zu\n", s.size(), bg, got, expected(s));
          return false;
        }
        return true;
      };
      if (!check(clean)) return 1;
      for (size_t at = 0; at < len; ++at) {
        for (uint8_t p : planted) {
          std::vector<uint8_t> s = clean;
          s[at] = p;
          if (!check(s)) {
            std::printf("  special 0x%02x at %zu\n", p, at);
            return 1;
          }
          // A second special byte later must not change the answer.
          if (at + 5 < len) {
            s[at + 5] = 0x22;
            if (!check(s)) return 1;
          }
        }
      }
    }
  }
  std::printf("ok %ld\n", checks);
  return 0;
}
