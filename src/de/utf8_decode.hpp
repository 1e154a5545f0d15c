// Decoding of a JSON string's UTF-8 content straight into a str's storage
// (one, two or four bytes a code point), so that a non-ASCII str is made at
// its final size and width in two passes. Pure: no C API.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrik {

// What a str of the content needs, read from its bytes alone: the count of
// code points (the bytes that are not continuation bytes 80-BF) and the
// largest byte. For well-formed UTF-8 the largest byte gives the width of the
// str: below 80 ASCII, C2-C3 one byte (U+0080-U+00FF), C4-EF two bytes, F0-F4
// four bytes.
struct Utf8Shape {
  size_t count;
  uint8_t max_byte;
};
Utf8Shape utf8_shape(const uint8_t* data, size_t length);

// Decodes data[0..length) into `out`, which has room for `count` units
// (utf8_shape's count). False when the data is not well-formed UTF-8 (as check_utf8
// judges it) or holds a code point too large for a Unit; `out` then holds a
// partial result. Each unit written consumes one byte that is not a
// continuation byte, and the vector steps store whole blocks only where
// `count` leaves room for them, so `out` is never overrun, whatever the data.
template <class Unit>
bool utf8_decode(const uint8_t* data, size_t length, Unit* out, size_t count);

extern template bool utf8_decode<uint8_t>(const uint8_t*, size_t, uint8_t*, size_t);
extern template bool utf8_decode<uint16_t>(const uint8_t*, size_t, uint16_t*, size_t);
extern template bool utf8_decode<uint32_t>(const uint8_t*, size_t, uint32_t*, size_t);

}  // namespace tavrik
