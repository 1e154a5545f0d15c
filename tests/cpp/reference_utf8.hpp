// The reference UTF-8 encoder of the kernel checks: one code point at a time,
// straight from the bit layout of RFC 3629, independent of the kernels.
#pragma once

#include <cstdint>
#include <vector>

// Whether cp is a surrogate, U+D800-U+DFFF, which UTF-8 cannot hold.
constexpr bool is_surrogate_code_point(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

inline void put_utf8(std::vector<uint8_t>& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(uint8_t(cp));
  } else if (cp < 0x800) {
    out.push_back(uint8_t(0xC0 | cp >> 6));
    out.push_back(uint8_t(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(uint8_t(0xE0 | cp >> 12));
    out.push_back(uint8_t(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(uint8_t(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(uint8_t(0xF0 | cp >> 18));
    out.push_back(uint8_t(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(uint8_t(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(uint8_t(0x80 | (cp & 0x3F)));
  }
}
