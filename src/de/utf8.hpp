// Strict UTF-8 (RFC 3629): the check of a string's content (the validation
// sink and the \u procedure's four code-unit bytes), and the encoding of a
// str's storage for reading a str input. Pure.
#pragma once

#include "de/reader.hpp"

namespace tavrik {

// Whether data[0..length) is well-formed UTF-8: shortest forms only, no
// code points U+D800-U+DFFF, nothing above U+10FFFF, no truncated sequence.
// On failure fills `failure`.
bool check_utf8(const uint8_t* data, size_t length, Utf8Failure& failure);

// Encodes the code units in[0..count) of a str's storage (one, two or four
// bytes per code point) as UTF-8 into `out`, which has room for `count`
// times the largest encoded length of a Unit (2, 3 or 4 bytes). Returns the
// bytes written, or kSurrogate at a code point U+D800-U+DFFF, which UTF-8
// cannot hold.
constexpr size_t kSurrogate = SIZE_MAX;
template <class Unit>
size_t utf8_encode(const Unit* in, size_t count, uint8_t* out);

extern template size_t utf8_encode<uint8_t>(const uint8_t*, size_t, uint8_t*);
extern template size_t utf8_encode<uint16_t>(const uint16_t*, size_t, uint8_t*);
extern template size_t utf8_encode<uint32_t>(const uint32_t*, size_t, uint8_t*);

}  // namespace tavrik
