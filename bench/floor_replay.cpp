// The decoding floor: builds an object graph through the same interpreter
// calls that tavrik's decoder makes for it (a new str for every string and
// every key, ints from 64-bit values or int(text), floats from doubles, lists
// made at their final size, dicts filled in document order), replaying a
// flat build program instead of parsing JSON. bench/floor.py writes the
// program from a decoded document and times replay() against tavrik.loadb.
//
// Program: a sequence of records, integers little-endian.
//   'n' 't' 'f'            None, True, False
//   'i' int64 / 'u' uint64  an int of at most 64 bits
//   'b' u32 len, text       an int beyond 64 bits, through int(text)
//   'd' double              a float
//   'a' u32 len, ASCII      a str of at least two ASCII characters
//   'w' u32 count, u8 width, u32 max, storage
//                          a non-ASCII str of over two UTF-8 bytes, made at
//                          its width and filled from its storage
//   's' u32 len, UTF-8      any other str
//   'l' u32 n               a list of the last n values
//   'o' u32 n               a dict of the last n (key, value) pairs
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

template <class T>
T take(const char*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

// replay(program: bytes) -> the object graph (new reference).
PyObject* replay(PyObject*, PyObject* arg) {
  if (!PyBytes_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "expected bytes");
    return nullptr;
  }
  const char* p = PyBytes_AS_STRING(arg);
  const char* end = p + PyBytes_GET_SIZE(arg);
  std::vector<PyObject*> stack;
  stack.reserve(1024);
  while (p < end) {
    char op = *p++;
    PyObject* v = nullptr;
    switch (op) {
      case 'n':
        v = Py_NewRef(Py_None);
        break;
      case 't':
        v = Py_NewRef(Py_True);
        break;
      case 'f':
        v = Py_NewRef(Py_False);
        break;
      case 'i':
        v = PyLong_FromLongLong(take<int64_t>(p));
        break;
      case 'u':
        v = PyLong_FromUnsignedLongLong(take<uint64_t>(p));
        break;
      case 'd': {  // as the decoder makes it: a new object, not from the free list
        double d = take<double>(p);
        PyFloatObject* f = PyObject_New(PyFloatObject, &PyFloat_Type);
        if (f) f->ob_fval = d;
        v = reinterpret_cast<PyObject*>(f);
        break;
      }
      case 'b': {
        uint32_t n = take<uint32_t>(p);
        PyObject* text = PyUnicode_FromStringAndSize(p, n);
        p += n;
        v = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), text);
        Py_DECREF(text);
        break;
      }
      case 'a': {  // as the decoder makes it: copied into a new compact ASCII str
        uint32_t n = take<uint32_t>(p);
        v = PyUnicode_New(n, 127);
        if (v) std::memcpy(PyUnicode_1BYTE_DATA(v), p, n);
        p += n;
        break;
      }
      case 'w': {  // as the decoder makes it: a new str of its width, then filled
        uint32_t n = take<uint32_t>(p);
        uint8_t width = take<uint8_t>(p);
        uint32_t max = take<uint32_t>(p);
        v = PyUnicode_New(n, max);
        if (v) std::memcpy(PyUnicode_DATA(v), p, size_t(n) * width);
        p += size_t(n) * width;
        break;
      }
      case 's': {
        uint32_t n = take<uint32_t>(p);
        v = PyUnicode_FromStringAndSize(p, n);
        p += n;
        break;
      }
      case 'l': {  // as the decoder makes it: a new list object, its item array filled unzeroed
        uint32_t n = take<uint32_t>(p);
        size_t base = stack.size() - n;
        if (n == 0) {
          v = PyList_New(0);
          break;
        }
        auto* items = static_cast<PyObject**>(PyMem_Malloc(n * sizeof(PyObject*)));
        if (!items) {
          PyErr_NoMemory();
          break;
        }
        std::memcpy(items, stack.data() + base, n * sizeof(PyObject*));
        PyListObject* list = PyObject_GC_New(PyListObject, &PyList_Type);
        if (!list) {
          PyMem_Free(items);
          break;
        }
        list->ob_item = items;
        list->allocated = n;
        Py_SET_SIZE(list, n);
        PyObject_GC_Track(list);
        v = reinterpret_cast<PyObject*>(list);
        stack.resize(base);
        break;
      }
      case 'o': {
        uint32_t n = take<uint32_t>(p);
        v = PyDict_New();
        size_t base = stack.size() - 2 * size_t(n);
        for (uint32_t i = 0; i < n; ++i) {
          PyDict_SetItem(v, stack[base + 2 * i], stack[base + 2 * i + 1]);
          Py_DECREF(stack[base + 2 * i]);
          Py_DECREF(stack[base + 2 * i + 1]);
        }
        stack.resize(base);
        break;
      }
      default:
        PyErr_SetString(PyExc_ValueError, "bad build program");
        break;
    }
    if (!v) {
      for (PyObject* o : stack) Py_DECREF(o);
      return nullptr;
    }
    stack.push_back(v);
  }
  if (stack.size() != 1) {
    for (PyObject* o : stack) Py_DECREF(o);
    PyErr_SetString(PyExc_ValueError, "bad build program");
    return nullptr;
  }
  return stack[0];
}

PyMethodDef methods[] = {{"replay", replay, METH_O, "Builds the object graph of a build program."}, {}};
PyModuleDef module = {PyModuleDef_HEAD_INIT, "floor_replay", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit_floor_replay() { return PyModule_Create(&module); }
