// The validation sink's failure: the Utf8Failure with a copy of the content.
#include "de/strings.hpp"

namespace tavrik {

bool fail_utf8(const uint8_t* content, size_t length, const Utf8Failure& failure, DecodeError& err) {
  err.kind = DecodeErrorKind::SinkError;
  err.utf8 = failure;
  err.content = PyRef::steal(
      must(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(content), static_cast<Py_ssize_t>(length))));
  return false;
}

}  // namespace tavrik
