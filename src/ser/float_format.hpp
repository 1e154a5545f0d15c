// Shortest round-trip text of a finite double in the encoder's fixed layout.
#pragma once

namespace tavrik {

// Longest text: sign, 17 digits, '.', 'e', exponent sign, three digits.
inline constexpr int kMaxFloatText = 24;

// Writes the text of the double `value` at out and returns the end of the
// text; bytes of out[0..24) after that end may be overwritten. Returns nullptr
// for NaN and the infinities, which have no JSON text (out[0..24) may have
// been written). Allocates nothing and calls no Python code.
char* format_double(double value, char* out);

}  // namespace tavrik
