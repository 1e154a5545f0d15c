// Unescaping of a JSON string body from its first backslash: the escape
// table, the \u procedure with surrogate pairs. Pure: failures are reported
// as a DecodeErrorKind, with the Reader where the failure was found.
#pragma once

#include "buffer/buffer.hpp"
#include "de/reader.hpp"

namespace tavrik {

// The Reader stands on a string's first backslash; `scratch` holds the
// content before it, and `ascii` says whether that content is ASCII.
// Resolves escapes into `scratch` up to the closing quote and leaves the
// Reader just past it; `ascii` is cleared when a byte of 0x80 or above is
// added. On failure returns false with `kind` set (UnexpectedEof,
// InvalidUtf8, InvalidEscape or UnescapedControl).
// With `at_plain`, the Reader stands instead where an escape has just been
// resolved, on the plain run after it or past that run, and `scratch` holds
// the content up to there (as unescape_units leaves them with Resume).
bool unescape_rest(Reader& r, ByteBuffer& scratch, DecodeErrorKind& kind, bool& ascii, bool at_plain = false);

// What unescape_units made of a string.
enum class Unescaped : uint8_t {
  Bytes,   // ASCII content in `scratch`, one byte a character
  Units,   // content in `scratch` as native 16-bit code units, at least one of them 0x80 or above
  Resume,  // content in `scratch` up to and with a plain run that is not ASCII, the Reader past it
  Other,   // neither: the string is left to unescape_rest
};

// The common case of escaped text in building mode, without UTF-8 in
// between: the Reader stands on a string's first backslash and `scratch`
// holds the content before it, which must be ASCII. While the content is
// ASCII it is written as bytes; at the first \u escape above U+007F the
// bytes are widened and the rest is written as 16-bit units. Bytes and
// Units leave the Reader just past the closing quote, with `bits` the OR of
// the units that \u escapes gave (the others are ASCII), which tells the
// width of the str: below 0x100 one byte a unit. A plain run that is not
// ASCII is copied and ends the byte phase with Resume, for unescape_rest to
// go on with (at_plain). In the unit phase such a run gives Other, as do a
// surrogate escape and every malformed input: the Reader is left unmoved
// and `scratch` holds no meaningful content.
Unescaped unescape_units(Reader& r, ByteBuffer& scratch, uint16_t& bits);

}  // namespace tavrik
