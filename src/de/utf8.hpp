// Strict UTF-8 (RFC 3629): the check of a string's content (the validation
// sink and the \u procedure's four code-unit bytes). Pure.
#pragma once

#include "de/reader.hpp"

namespace tavrik {

// Whether data[0..length) is well-formed UTF-8: shortest forms only, no
// code points U+D800-U+DFFF, nothing above U+10FFFF, no truncated sequence.
// On failure fills `failure`.
bool check_utf8(const uint8_t* data, size_t length, Utf8Failure& failure);

}  // namespace tavrik
