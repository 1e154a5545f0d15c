// The encoder: Python object graph to compact JSON text.
#pragma once

#include "buffer/buffer.hpp"
#include "core/core.hpp"

namespace tavrik {

// Writes `value` (borrowed) as JSON into a new buffer whose ownership passes
// to the caller. `hook` is a borrowed function object or nullptr.
Expected<ByteBuffer> encode_json(PyObject* value, PyObject* hook, bool check_circular);

}  // namespace tavrik
