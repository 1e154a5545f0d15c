// Shortest round-trip text of a finite double in the encoder's fixed layout.
#pragma once

namespace tavrik {

// Longest text: sign, 17 digits, '.', 'e', exponent sign, three digits.
inline constexpr int kMaxFloatText = 24;

// Writes the text of the finite double `value` at out and returns the end of
// the text; bytes of out[0..24) after that end may be overwritten. Allocates
// nothing and calls no Python code.
char* format_finite_double(double value, char* out);

}  // namespace tavrik
