// The vocabulary every subsystem shares: the owning reference type, error
// values, the reaction to interpreter calls that must not fail, and interned
// names. It sits below every subsystem and includes none of them.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/cpython.hpp"

namespace tavrik {

// Owns one strong reference (or none). Move-only.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be nullptr).
  static PyRef steal(PyObject* obj) { return PyRef(obj); }
  // Takes a new reference to a borrowed object.
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
    Py_XDECREF(old);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }                        // lends the object
  PyObject* release() { return std::exchange(obj_, nullptr); }  // hands it over
  void reset() { Py_CLEAR(obj_); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// A failure on its way to the entry point that raises it: either an exception
// instance, or a deferred (exception type, argument) pair instantiated only
// when raised. A default-constructed Error is "no error".
class [[nodiscard]] Error {
 public:
  Error() = default;
  // Takes the pending exception; SystemError if none is pending.
  static Error fetch();
  static Error from_instance(PyRef exc) { return Error(PyRef(), std::move(exc)); }
  // Deferred pair; `type` is borrowed (a static exception class).
  static Error deferred(PyObject* type, PyRef arg) { return Error(PyRef::borrow(type), std::move(arg)); }
  static Error deferred(PyObject* type, const char* message);

  bool is_error() const { return static_cast<bool>(value_) || static_cast<bool>(type_); }
  // The exception's type (borrowed).
  PyObject* type() const { return type_ ? type_.get() : reinterpret_cast<PyObject*>(Py_TYPE(value_.get())); }
  // Makes sure the error is an exception instance and returns it (new
  // reference); the Error is consumed. On failure to instantiate, returns the
  // exception that instantiation raised.
  PyRef into_instance() &&;
  // Sets the interpreter's error indicator; the Error is consumed.
  void raise() &&;

 private:
  Error(PyRef type, PyRef value) : type_(std::move(type)), value_(std::move(value)) {}
  PyRef type_;   // set for a deferred pair
  PyRef value_;  // the instance, or the deferred argument
};

// Either a value or an Error.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : value_(std::move(value)), ok_(true) {}
  Expected(Error error) : error_(std::move(error)) {}
  bool ok() const { return ok_; }
  T& value() { return value_; }
  Error& error() { return error_; }

 private:
  T value_{};
  Error error_;
  bool ok_ = false;
};

// An interpreter call that cannot fail did: print the pending exception,
// report "Python API call failed" and abort.
[[noreturn]] void internal_failure();
// A broken internal invariant: report `what` and abort.
[[noreturn]] void invariant_broken(const char* what);

// Checks an interpreter result that can only be null when memory is exhausted.
inline PyObject* must(PyObject* obj) {
  if (!obj) internal_failure();
  return obj;
}

// ---- Recursion ------------------------------------------------------------

// A bound on the machine stack that one call of the module takes, from its
// entry point down to a call into Python code: its frames and the scratch
// space they keep on the stack. Sanitized builds pad every frame.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kCallStackBytes = size_t{64} * 1024;
#else
inline constexpr size_t kCallStackBytes = size_t{8} * 1024;
#endif

// What a call into Python code charges the interpreter's recursion guard.
// 3.12 and 3.13 count C levels against a fixed limit meant for the default
// 8 MiB stack (3.13: 10,000, about 800 bytes a level), which the module's
// own frames take many times over: the charge is as many levels as they
// would fill of half that stack, the other half left to the interpreter's
// frames. (A sanitized build of the module reads the lower limit meant for
// a sanitized interpreter, hence its larger bound.) From 3.14 on the guard
// compares the stack pointer with the thread's real stack bound, keeping a
// margin far larger than the module's frames: one level.
#if defined(Py_C_RECURSION_LIMIT)
inline constexpr size_t kCountedCLevels = Py_C_RECURSION_LIMIT;  // 3.13
#elif defined(C_RECURSION_LIMIT)
inline constexpr size_t kCountedCLevels = C_RECURSION_LIMIT;  // 3.12
#else
inline constexpr size_t kCountedCLevels = 0;
#endif
inline constexpr size_t kStackForCountedLevels = size_t{4} * 1024 * 1024;
inline constexpr int kCallLevels =
    kCountedCLevels == 0
        ? 1
        : static_cast<int>((kCallStackBytes * kCountedCLevels + kStackForCountedLevels - 1) / kStackForCountedLevels);

// Holds the interpreter's recursion guard around a call into Python code
// (an object hook, __index__, int's conversions of long digit strings), so
// that code which calls the module again without end ends in RecursionError
// before the machine stack runs out. `where` completes the message
// "maximum recursion depth exceeded".
class [[nodiscard]] CallGuard {
 public:
  explicit CallGuard(const char* where) {
    if (cpython::take_c_levels(kCallLevels)) {
      taken_ = true;
      entered_ = kCallLevels;
      return;
    }
    for (; entered_ < kCallLevels; ++entered_) {
      if (Py_EnterRecursiveCall(where) != 0) break;
    }
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  ~CallGuard() {
    if (taken_) {
      cpython::give_c_levels(kCallLevels);
      return;
    }
    for (; entered_ > 0; --entered_) Py_LeaveRecursiveCall();
  }
  // False with the RecursionError pending when the guard refused the call.
  bool entered() const { return entered_ == kCallLevels; }

 private:
  int entered_ = 0;
  bool taken_ = false;
};

// call() (a new reference, or nullptr with the error set) under a CallGuard;
// nullptr with the RecursionError set when the guard refuses it.
template <class Call>
PyObject* call_guarded(const char* where, Call call) {
  CallGuard guard(where);
  return guard.entered() ? call() : nullptr;
}

// A str object interned once per process and kept forever (borrowed).
struct InternedName {
  const char* text;
  PyObject* object = nullptr;
  PyObject* get() {
    if (!object) object = must(PyUnicode_InternFromString(text));
    return object;
  }
};

}  // namespace tavrik
