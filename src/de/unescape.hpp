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
bool unescape_rest(Reader& r, ByteBuffer& scratch, DecodeErrorKind& kind, bool& ascii);

}  // namespace tavrik
