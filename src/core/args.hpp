// Binding and conversion of call arguments for the module's functions and the
// Fragment constructor, with the exact message of every bad argument.
#pragma once

#include "core/core.hpp"

namespace tavrik {

// ---- Argument binding -------------------------------------------------------

struct KeywordParam {
  const char* name;
};

struct SignatureSpec {
  const char* function_name;
  const char* class_name;  // nullptr for module functions
  const char* positional;  // the one positional parameter
  KeywordParam keywords[2];
};
inline constexpr size_t kSlots = 3;  // positional, then the two keyword-only

struct BoundArgs {
  PyObject* slot[kSlots] = {};  // borrowed; nullptr when not given
};

// Fast-call form: args[0..nargs) positional, then one value per name in kwnames.
Error bind_arguments(const SignatureSpec& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     BoundArgs& out);
// tp_new form: a tuple of positional arguments and a keyword dict or nullptr.
Error bind_arguments(const SignatureSpec& sig, PyObject* args, PyObject* kwargs, BoundArgs& out);

// nullptr for an absent slot or None, else the function object (borrowed).
Expected<PyObject*> extract_hook(PyObject* obj);
Expected<bool> extract_bool(PyObject* obj);
// 0 (no limit) for an absent slot or None; never 0 otherwise.
Expected<size_t> extract_depth_limit(PyObject* obj);
Error cast_error(PyObject* obj, PyTypeObject* expected);
Error wrap_argument_error(const char* name, Error error);

}  // namespace tavrik
