// UTF-8 of one code point, for the decoder's \u escapes and its encoding of a
// str input. Pure.
#pragma once

#include <cstdint>

namespace tavrik {

// Whether cp is a surrogate, U+D800-U+DFFF, which UTF-8 cannot hold.
inline bool is_surrogate(uint32_t cp) { return cp - 0xD800 < 0x800; }

// Writes the one to four bytes of UTF-8 of cp (below U+110000, not a
// surrogate) at out and returns their end.
inline uint8_t* write_utf8(uint32_t cp, uint8_t* out) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return out + 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return out + 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return out + 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return out + 4;
}

}  // namespace tavrik
