// The Fragment class: bytes that already hold encoded JSON.
#pragma once

#include <Python.h>

namespace tavrik {

struct FragmentObject {
  PyObject_HEAD
  PyObject* contents;  // strong reference to the bytes given to the constructor
};

// The Fragment type object, created once per process on first need (borrowed).
// Returns nullptr with an exception set if it cannot be created.
PyTypeObject* fragment_type();

}  // namespace tavrik
