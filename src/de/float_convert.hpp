// Correctly rounded conversion of a JSON float text to binary64. Pure.
#pragma once

#include "de/reader.hpp"

namespace tavrik {

// Converts a scanned JSON float text (round to nearest, ties to even; results
// below the subnormal range go to a zero of the text's sign). Returns false
// when the result is not finite.
bool convert_float(const uint8_t* text, size_t length, double& value);

}  // namespace tavrik
