// scan_string against its definition: the index of the first '"', '\\' or
// byte below 0x20 (or the length), and whether every byte before it is below
// 0x80. Every special byte and every high byte is planted at every offset of
// every length up to 210 (past the 16- and 64-byte strides) over several plain
// backgrounds, and together at every pair of offsets up to length 70 and at
// length 150, in exactly sized heap copies.
#include "kernel_io.hpp"
#include "simd/string_scan.hpp"

namespace {

tavrik::StringScan reference(const std::vector<uint8_t>& s) {
  size_t m = 0;
  bool ascii = true;
  while (m < s.size() && s[m] != 0x22 && s[m] != 0x5C && s[m] >= 0x20) {
    if (s[m] >= 0x80) ascii = false;
    ++m;
  }
  return {m, ascii};
}

bool check(const std::vector<uint8_t>& s, long& checks) {
  ExactCopy copy(s);
  tavrik::StringScan got = tavrik::scan_string(copy.data, s.size());
  tavrik::StringScan want = reference(s);
  ++checks;
  if (got.index != want.index || got.ascii != want.ascii) {
    std::printf("mismatch: len=%zu got {%zu,%d} want {%zu,%d}:", s.size(), got.index, got.ascii, want.index,
                want.ascii);
    print_hex(s.data(), s.size());
    std::printf("\n");
    return false;
  }
  return true;
}

}  // namespace

int main() {
  // 0x20, 0x21 and 0x23 sit next to the quote and the control bytes, also
  // when the scanner flips bit 1 of every byte (0x22, 0x23, 0x21).
  const uint8_t backgrounds[] = {'a', 0x20, 0x21, 0x23, 0x2F, 0x5B, 0x5D, 0x7F};
  std::vector<uint8_t> specials = {0x22, 0x5C};
  for (int b = 0; b < 0x20; ++b) specials.push_back(uint8_t(b));
  const uint8_t highs[] = {0x80, 0xA0, 0xC3, 0xFF};
  long checks = 0;
  for (uint8_t bg : backgrounds) {
    for (size_t len = 0; len <= 210; ++len) {  // past the 16- and 64-byte strides
      std::vector<uint8_t> clean(len, bg);
      if (!check(clean, checks)) return 1;
      for (size_t at = 0; at < len; ++at) {
        for (uint8_t p : specials) {
          std::vector<uint8_t> s = clean;
          s[at] = p;
          if (!check(s, checks)) return 1;
          if (at + 5 < len) {  // a second special byte later changes nothing
            s[at + 5] = 0x22;
            if (!check(s, checks)) return 1;
          }
        }
        for (uint8_t h : highs) {
          std::vector<uint8_t> s = clean;
          s[at] = h;
          if (!check(s, checks)) return 1;
          // A special byte at every later and earlier offset: the high byte
          // counts only when it comes first (over one background).
          for (size_t q = 0; q < len && bg == 'a' && (len <= 70 || len == 150); ++q) {
            if (q == at) continue;
            std::vector<uint8_t> t = s;
            t[q] = 0x5C;
            if (!check(t, checks)) return 1;
          }
        }
      }
    }
  }
  std::printf("ok %ld\n", checks);
  return 0;
}
