// The string sinks' work off the inline path: a non-ASCII str made from its
// UTF-8 content, and the validation sink's failure.
#include "de/strings.hpp"

#include "de/utf8_decode.hpp"

namespace tavrik {

bool fail_utf8(const uint8_t* content, size_t length, const Utf8Failure& failure, DecodeError& err) {
  err.kind = DecodeErrorKind::SinkError;
  err.utf8 = failure;
  err.content = PyRef::steal(
      must(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(content), static_cast<Py_ssize_t>(length))));
  return false;
}

PyObject* new_str_from_utf8(const uint8_t* content, size_t length) {
  TAVRIK_ASSERT(length > 2);
  Utf8Shape shape = utf8_shape(content, length);
  // Malformed content (no valid lead byte at all) gets the interpreter's own
  // UnicodeDecodeError.
  if (shape.max_byte >= 0xC2 && shape.max_byte <= 0xF4) {
    Py_UCS4 max_char = shape.max_byte < 0xC4 ? 0xFF : shape.max_byte < 0xF0 ? 0xFFFF : 0x10FFFF;
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(shape.count), max_char);
    if (!str) return nullptr;
    int kind = PyUnicode_KIND(str);
    size_t count = shape.count;
    bool ok = kind == PyUnicode_1BYTE_KIND   ? utf8_decode(content, length, PyUnicode_1BYTE_DATA(str), count)
              : kind == PyUnicode_2BYTE_KIND ? utf8_decode(content, length, PyUnicode_2BYTE_DATA(str), count)
                                             : utf8_decode(content, length, PyUnicode_4BYTE_DATA(str), count);
    if (ok) return str;
    Py_DECREF(str);
  }
  return PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(content), static_cast<Py_ssize_t>(length));
}

}  // namespace tavrik
