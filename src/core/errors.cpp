// Error values and the reaction to interpreter calls that must not fail.
#include <cstdio>
#include <cstdlib>

#include "core/core.hpp"

namespace tavrik {

Error Error::fetch() {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return deferred(PyExc_SystemError, "attempted to fetch exception but none was set");
  return from_instance(PyRef::steal(exc));
}

Error Error::deferred(PyObject* type, const char* message) {
  return deferred(type, PyRef::steal(must(PyUnicode_FromString(message))));
}

void Error::raise() && {
  if (!type_) {
    PyErr_SetRaisedException(value_.release());
  } else if (!PyExceptionClass_Check(type_.get())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  } else {
    PyErr_SetObject(type_.get(), value_.get());
  }
  type_.reset();
  value_.reset();
}

PyRef Error::into_instance() && {
  if (!type_) return std::move(value_);
  std::move(*this).raise();
  // The interpreter instantiates the type on raising; if that fails, its
  // failure is what is pending now.
  return PyRef::steal(PyErr_GetRaisedException());
}

void internal_failure() {
  if (PyErr_Occurred()) PyErr_Print();
  std::fputs("Python API call failed\n", stderr);
  std::abort();
}

void invariant_broken(const char* what) {
  std::fprintf(stderr, "tavrik: internal invariant broken: %s\n", what);
  std::abort();
}

}  // namespace tavrik
