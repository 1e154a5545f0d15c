// UTF-8 of one code point, for the encoder's and the decoder's one-at-a-time
// paths. Pure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrik {

// Whether cp is a surrogate, U+D800-U+DFFF, which UTF-8 cannot hold.
constexpr bool is_surrogate(uint32_t cp) { return cp - 0xD800 < 0x800; }

// Whether cp is a low (trailing) surrogate, U+DC00-U+DFFF.
constexpr bool is_low_surrogate(uint32_t cp) { return cp - 0xDC00 < 0x400; }

// The largest UTF-8 length of one code unit of a str's storage: 2 for
// one-byte units (up to U+00FF), 3 for two-byte units (up to U+FFFF), 4 for
// four-byte units.
template <class Unit>
inline constexpr size_t kMaxUtf8 = sizeof(Unit) == 1   ? 2
                                   : sizeof(Unit) == 2 ? 3
                                                       : 4;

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

// write_utf8 for any cp below U+110000: nullptr, with nothing written, for a
// surrogate, which UTF-8 cannot hold. The surrogate test comes only past
// U+07FF, where the compiler folds it into write_utf8's own length tests.
inline uint8_t* write_utf8_unless_surrogate(uint32_t cp, uint8_t* out) {
  return cp >= 0x800 && is_surrogate(cp) ? nullptr : write_utf8(cp, out);
}

}  // namespace tavrik
