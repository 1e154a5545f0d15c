// The encoder: Python object graph to compact JSON text.
#pragma once

#include "core/core.hpp"
#include "ser/sink.hpp"

namespace tavrik {

// The JSON text of `value` (borrowed) as a bytes or a str. `hook` is a
// borrowed function object or nullptr.
Expected<PyRef> encode_json(PyObject* value, PyObject* hook, bool check_circular, ResultKind result);

}  // namespace tavrik
