// The decoder: JSON text to Python objects (building mode) or a well-formedness
// check that builds nothing (validation mode).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/core.hpp"

namespace tavrik {

// Decodes `input` (borrowed str or bytes). `hook` is a borrowed function object
// or nullptr; depth_limit 0 means no limit. Returns a new reference.
Expected<PyRef> decode_json(PyObject* input, PyObject* hook, size_t depth_limit);

// Checks that data[0..length) holds exactly one JSON value. Returns no error
// on success, else the exception to raise (with its location note).
Error validate_json(const uint8_t* data, size_t length, size_t depth_limit);

}  // namespace tavrik
