// parse_number: scans one JSON number (number_scan.hpp) and, in building
// mode, makes its int or float. Validation mode converts only floats, so that
// "1e400" fails there too.
#pragma once

#include <type_traits>

#include "de/decoder.hpp"
#include "de/float_convert.hpp"
#include "de/number_scan.hpp"

namespace tavrik {

TAVRIK_RARE bool fail_invalid_number(DecodeError& err);

// The Reader stands on '-' or a digit; on success it is just past the number
// and `out` holds a new reference (building mode).
template <class Value>
TAVRIK_INLINE bool parse_number(Reader& r, DecodeError& err, Value& out) {
  constexpr bool kBuild = !std::is_same_v<Value, Nothing>;
  NumberScan n;
  if (!scan_number<kBuild>(r, n, err.kind)) [[unlikely]]
    return false;
  if (n.is_float) {
    double converted;
    if (!convert_float(n.start, n.length, converted)) [[unlikely]]
      return fail_invalid_number(err);
    if constexpr (kBuild) out = must(PyFloat_FromDouble(converted));
    return true;
  }
  if constexpr (kBuild) {
    if (n.length > 16) [[unlikely]] {
      out = parse_long_int(n.start, n.length, n.negative, err);
      return out != nullptr;
    }
    // 16 bytes with a '-' leave at most 15 digits, so the negation is exact.
    out = n.negative ? must(PyLong_FromLongLong(-static_cast<long long>(n.value)))
                     : must(PyLong_FromUnsignedLongLong(n.value));
  }
  return true;
}

}  // namespace tavrik
