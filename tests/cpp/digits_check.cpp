// Checks the digit-pair table, decimal_length and format_u64 against printf:
// every value below 10^5, every power of ten and of two and their
// neighbours, the 64-bit limits, and seeded random values of every bit
// length, each positive and negative. The text is written into a heap block
// of kMaxIntText bytes, the room the writer may use, so that a sanitizer
// catches a write past it.
// Exits non-zero and prints the first mismatch on failure.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ser/digits.hpp"

namespace {

long checks = 0;

bool check(uint64_t v, bool negative) {
  char want[32];
  std::snprintf(want, sizeof want, "%s%" PRIu64, negative ? "-" : "", v);
  size_t length = std::strlen(want);
  char* block = new char[tavrik::kMaxIntText];
  char* end = tavrik::format_u64(block, v, negative);
  ++checks;
  bool ok = tavrik::decimal_length(v) == static_cast<int>(length - negative) && end == block + length &&
            std::memcmp(block, want, length) == 0;
  if (!ok) {
    std::printf("mismatch: value %s%" PRIu64 " length %d got '%.*s'\n", negative ? "-" : "", v,
                tavrik::decimal_length(v), static_cast<int>(end > block && end <= block + length ? end - block : 0),
                block);
  }
  delete[] block;
  return ok;
}

bool check_both(uint64_t v) { return check(v, false) && check(v, true); }

}  // namespace

int main() {
  for (unsigned n = 0; n < 100; ++n) {
    char want[3];
    std::snprintf(want, sizeof want, "%02u", n);
    if (std::memcmp(tavrik::digit_pair(n), want, 2) != 0) {
      std::printf("digit pair %u wrong\n", n);
      return 1;
    }
  }
  std::vector<uint64_t> edges = {UINT64_MAX, UINT64_MAX - 1, uint64_t(INT64_MAX), uint64_t(INT64_MAX) + 1};
  uint64_t p10 = 1;
  for (int k = 0; k <= 19; ++k, p10 *= 10) {
    for (uint64_t d : {p10 - 1, p10, p10 + 1, 2 * p10 - 1, 9 * p10, 9 * p10 + 9}) edges.push_back(d);
  }
  for (int k = 0; k < 64; ++k) {
    uint64_t p2 = uint64_t{1} << k;
    for (uint64_t d : {p2 - 1, p2, p2 + 1}) edges.push_back(d);
  }
  for (uint64_t v : edges) {
    if (!check_both(v)) return 1;
  }
  for (uint64_t v = 0; v < 100000; ++v) {
    if (!check_both(v)) return 1;
  }
  // xorshift64, seeded; each value cut to a random bit length so that every
  // digit count is met often.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 1000000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    unsigned bits = 1 + static_cast<unsigned>(state % 64);
    uint64_t v = state >> (64 - bits);
    if (!check_both(v)) {
      std::printf("  seed 0x9E3779B97F4A7C15, draw %d\n", i);
      return 1;
    }
  }
  std::printf("ok %ld\n", checks);
  return 0;
}
