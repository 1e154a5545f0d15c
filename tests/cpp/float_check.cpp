// Runs format_double over the doubles given on standard input, one
// 64-bit pattern in hexadecimal per line, and prints one text per line; the
// pytest side compares them with repr(). A refused double (NaN, infinity)
// prints "non-finite". Each text is written into an exactly sized block of
// kMaxFloatText bytes, so that a sanitizer catches a write past it. Exits
// non-zero on a text longer than the block.
#include <bit>
#include <cinttypes>
#include <cstdio>

#include "ser/float_format.hpp"

int main() {
  uint64_t bits;
  while (std::scanf("%" SCNx64, &bits) == 1) {
    char* block = new char[tavrik::kMaxFloatText];
    char* end = tavrik::format_double(std::bit_cast<double>(bits), block);
    if (end == nullptr) {
      std::printf("non-finite\n");
      delete[] block;
      continue;
    }
    if (end <= block || end - block > tavrik::kMaxFloatText) {
      std::printf("bad length for %016" PRIx64 "\n", bits);
      return 1;
    }
    std::printf("%.*s\n", static_cast<int>(end - block), block);
    delete[] block;
  }
  return 0;
}
