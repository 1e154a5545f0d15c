// Correctly rounded conversion of a scanned JSON float to binary64. Pure.
#pragma once

#include "de/number_scan.hpp"

namespace tavrik {

// Converts the float described by `n` (round to nearest, ties to even;
// results below the subnormal range go to a zero of the text's sign).
// Returns false when the result is not finite.
bool convert_float(const NumberScan& n, double& value);

}  // namespace tavrik
