// Shared by the decoder's kernel checks: cases arrive on stdin one per line
// as hexadecimal bytes and are copied into exactly sized heap blocks, so that
// a sanitizer catches any read past the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Reads the next line of hex digits into `out`; false at the end of input.
inline bool read_hex_line(std::vector<uint8_t>& out) {
  out.clear();
  int c;
  int high = -1;
  bool any = false;
  while ((c = std::getchar()) != EOF) {
    any = true;
    if (c == '\n') return true;
    int v = c >= 'a' ? c - 'a' + 10 : c - '0';
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return any;
}

// An exactly sized heap copy (one byte for an empty case, which is never read).
struct ExactCopy {
  uint8_t* data;
  explicit ExactCopy(const std::vector<uint8_t>& bytes)
      : data(static_cast<uint8_t*>(std::malloc(bytes.size() + !bytes.size()))) {
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  }
  ~ExactCopy() { std::free(data); }
  ExactCopy(const ExactCopy&) = delete;
  ExactCopy& operator=(const ExactCopy&) = delete;
};

inline void print_hex(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) std::printf("%02x", data[i]);
}
