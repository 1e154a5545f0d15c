#include "de/de.hpp"

namespace tavrik {

Expected<PyRef> decode_json(PyObject*, PyObject*, size_t) {
  return Error::deferred(PyExc_NotImplementedError, "decoding is not implemented yet");
}

Error validate_json(const uint8_t*, size_t, size_t) {
  return Error::deferred(PyExc_NotImplementedError, "validation is not implemented yet");
}

}  // namespace tavrik
