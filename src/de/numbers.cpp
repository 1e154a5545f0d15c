// Number conversion off the hot path: integers beyond 19 digits or below
// -2^63 (checked 64-bit accumulation, then the interpreter's int(text)).
#include "de/numbers.hpp"

namespace tavrik {

bool fail_invalid_number(DecodeError& err) { return err.set(DecodeErrorKind::InvalidNumber); }

PyObject* parse_long_int(const uint8_t* text, size_t length, bool negative, DecodeError& err) {
  const uint8_t* end = text + length;
  bool overflow = false;
  if (negative) {
    int64_t value = 0;
    for (const uint8_t* p = text + 1; p < end && !overflow; ++p)
      overflow = __builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, *p - '0', &value);
    if (!overflow) return must(PyLong_FromLongLong(value));
  } else {
    uint64_t value = 0;
    for (const uint8_t* p = text; p < end && !overflow; ++p)
      overflow =
          __builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, unsigned(*p - '0'), &value);
    if (!overflow) return must(PyLong_FromUnsignedLongLong(value));
  }
  // Beyond 64 bits: the interpreter's own int(text), digit limit included.
  PyRef digits = PyRef::steal(
      must(PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(text), static_cast<Py_ssize_t>(length))));
  // Beyond a few thousand digits the conversion runs Python code.
  PyObject* result = call_guarded(" while converting an int", [&] {
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), digits.get());
  });
  if (!result) fail_with_pending(err);
  return result;
}

}  // namespace tavrik
