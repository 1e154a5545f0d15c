// String escaping: the text of one JSON string from UTF-8 bytes. Free of the
// C API.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffer/buffer.hpp"

namespace tavrik {

// Appends text[0..length) as one quoted JSON string, escaping only '"', '\\'
// (as \" and \\) and bytes below 0x20 (as \u00XX, lower-case hexadecimal).
// Every other byte is copied as it is.
void escape_str(ByteBuffer& out, const uint8_t* text, size_t length);

}  // namespace tavrik
