// The Fragment class: bytes that already hold encoded JSON. The encoder asks
// only two things of it: whether a value is a fragment, and its contents.
#pragma once

#include <Python.h>

namespace tavrik {

// The Fragment type object (borrowed), created on the first call; the module
// makes it at initialisation. Returns nullptr with an exception set if it
// cannot be created.
PyTypeObject* fragment_type();

// Whether `obj` (borrowed) is a Fragment. The type cannot be subclassed, so
// this is an exact type test; false before the type exists.
bool is_fragment(PyObject* obj);

// The bytes a fragment holds (borrowed), or nullptr for an instance made
// without the constructor (through object.__new__ once Fragment.__new__ has
// been replaced).
PyObject* fragment_contents(PyObject* fragment);

}  // namespace tavrik
