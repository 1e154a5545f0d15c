// Checks clean_prefix_len against its definition: the index of the first
// '"', '\\' or byte below 0x20, or the length when there is none. Every such
// byte is planted at every offset of every length up to 70 and of longer
// lengths around the 16-byte blocks, alone and followed by a second one at
// several distances (within the same block, in the next), over clean
// backgrounds; and texts of nothing but one of them. Each input is an
// exactly sized heap copy, so that a sanitizer catches an over-read. Exits
// non-zero and prints the first mismatch on failure.
#include <cstdio>
#include <cstring>
#include <vector>

#include "planted_bytes.hpp"
#include "simd/simd.hpp"

namespace {

size_t reference(const std::vector<uint8_t>& s) {
  size_t m = 0;
  while (m < s.size() && s[m] != '"' && s[m] != '\\' && s[m] >= 0x20) ++m;
  return m;
}

long checks = 0;

bool check(const std::vector<uint8_t>& s, const char* what) {
  uint8_t* block = new uint8_t[s.size() ? s.size() : 1];
  if (!s.empty()) std::memcpy(block, s.data(), s.size());
  size_t got = tavrik::clean_prefix_len(block, s.size());
  delete[] block;
  ++checks;
  size_t want = reference(s);
  if (got != want) {
    std::printf("mismatch (%s): len=%zu got %zu want %zu\n", what, s.size(), got, want);
    return false;
  }
  return true;
}

}  // namespace

int main() {
  // Clean backgrounds: plain ASCII, the bytes next to the special ones (also
  // once bit 1 is flipped, as the vector test does: 0x20, 0x21, 0x23), bytes
  // of 0x80 and above, and the bytes of two- to four-byte UTF-8 sequences.
  const std::vector<std::vector<uint8_t>> backgrounds = {
      {'a'},  {0x20}, {0x21}, {0x23},       {0x2F}, {0x5B}, {0x5D}, {0x7F}, {0x80}, {0xFF}, {0x21, 0x23}, {0x5B, 0x5D},
      {0xC3, 0xA9}, {0xE2, 0x80, 0xA8}, {0xF0, 0x9F, 0x98, 0x80}};
  // Every length up to 70 (the 4-, 8- and 16-byte paths and their overlaps),
  // and longer ones that end in, at and after a 16-byte block; second
  // specials right after the first, within the same word or block, and in a
  // later one.
  if (!check_planted_specials(backgrounds, {79, 80, 81, 100, 127, 128, 129, 143, 200},
                              {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33}, check))
    return 1;
  std::printf("ok %ld\n", checks);
  return 0;
}
