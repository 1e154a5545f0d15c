// The interpreter allocator for kernel checks that run without an
// interpreter: plain malloc stands in for PyMem_*. Every block is sized
// exactly as asked, so that a sanitizer catches a write past a buffer's
// capacity. Buffers kept in result objects (bytes or str) are not used by the
// checks; the object functions that buffer.cpp names end the check if ever
// reached.
#include <Python.h>

#include <cstdlib>

extern "C" {
void* PyMem_Malloc(size_t n) { return std::malloc(n ? n : 1); }
void* PyMem_Realloc(void* p, size_t n) { return std::realloc(p, n ? n : 1); }
void PyMem_Free(void* p) { std::free(p); }
PyObject* PyBytes_FromStringAndSize(const char*, Py_ssize_t) { std::abort(); }
int _PyBytes_Resize(PyObject**, Py_ssize_t) { std::abort(); }
Py_ssize_t PyBytes_Size(PyObject*) { std::abort(); }
PyObject* PyUnicode_New(Py_ssize_t, Py_UCS4) { std::abort(); }
int PyUnicode_Resize(PyObject**, Py_ssize_t) { std::abort(); }
void _Py_Dealloc(PyObject*) { std::abort(); }
#if defined(Py_REF_DEBUG) && !defined(Py_LIMITED_API)
// A debug interpreter's headers (Py_DEBUG implies Py_REF_DEBUG) make
// Py_INCREF and Py_DECREF also count the total of references, which is kept
// by nobody here, and report a count gone negative.
void _Py_INCREF_IncRefTotal() {}
void _Py_DECREF_DecRefTotal() {}
void _Py_NegativeRefcount(const char*, int, PyObject*) { std::abort(); }
#endif
}
