// String escaping: the text of one JSON string from UTF-8 bytes or from the
// code points of a str's storage. Free of the C API.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffer/buffer.hpp"

namespace tavrik {

// Appends text[0..length) as one quoted JSON string, escaping only '"', '\\'
// (as \" and \\) and bytes below 0x20 (as \u00XX, lower-case hexadecimal).
// Every other byte is copied as it is.
void escape_str(ByteBuffer& out, const uint8_t* text, size_t length);

// Appends the code points chars[0..length) (a str's 1-, 2- or 4-byte storage)
// as one quoted JSON string in UTF-8, escaped as escape_str escapes, and adds
// to `surplus` how many more bytes than code points that UTF-8 took. Returns
// false at a surrogate code point, which has no UTF-8 form; the buffer then
// holds an unfinished string after its earlier length.
bool escape_units(ByteBuffer& out, const uint8_t* chars, size_t length, size_t& surplus);
bool escape_units(ByteBuffer& out, const uint16_t* chars, size_t length, size_t& surplus);
bool escape_units(ByteBuffer& out, const uint32_t* chars, size_t length, size_t& surplus);

}  // namespace tavrik
