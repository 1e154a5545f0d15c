// Widening the encoder's UTF-8 output into the storage of a str: the text of
// dumps is built as UTF-8 and turned into 1-, 2- or 4-byte code units, whose
// width the encoder knows from the strings it wrote. Free of the C API.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrik {

// Writes the code points of the well-formed UTF-8 text[0..length) at out, one
// Unit each, and returns the end of what it wrote. Every code point must fit
// in a Unit (uint8_t, uint16_t or uint32_t), and out must have room for all
// of them.
template <class Unit>
Unit* widen_utf8(const uint8_t* text, size_t length, Unit* out);

}  // namespace tavrik
