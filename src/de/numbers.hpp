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
  if (!scan_number(r, n, err.kind)) [[unlikely]]
    return false;
  if (n.is_float) {
    double converted;
    if (!convert_float(n, converted)) [[unlikely]]
      return fail_invalid_number(err);
    if constexpr (kBuild) {
      PyFloatObject* f = PyObject_New(PyFloatObject, &PyFloat_Type);
      if (!f) internal_failure();
      f->ob_fval = converted;
      out = reinterpret_cast<PyObject*>(f);
    }
    return true;
  }
  if constexpr (kBuild) {
    // Up to 19 digits the significand is exact (below 10^19 < 2^64); a
    // negative one fits a long long up to 2^63, whose negation wraps to
    // exactly LLONG_MIN.
    if (n.digits > 19 || (n.negative && n.significand > (uint64_t(1) << 63))) [[unlikely]] {
      out = parse_long_int(n.start, n.length, n.negative, err);
      return out != nullptr;
    }
    // PyLong_FromLongLong has the interpreter's fast path for values of one
    // internal digit (below 2^30), which the unsigned constructor lacks; only
    // values from 2^63 up need the unsigned one.
    long long value = static_cast<long long>(n.negative ? 0 - n.significand : n.significand);
    out =
        n.negative || value >= 0 ? must(PyLong_FromLongLong(value)) : must(PyLong_FromUnsignedLongLong(n.significand));
  }
  return true;
}

}  // namespace tavrik
