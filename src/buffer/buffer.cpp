// The allocator behind ByteBuffer and WorkStack, and the two ways running out
// of memory ends the process.
#include "buffer/buffer.hpp"

#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrik {

void capacity_overflow() {
  std::fputs("capacity overflow\n", stderr);
  std::abort();
}

void allocation_failed(size_t bytes) {
  std::fprintf(stderr, "memory allocation of %zu bytes failed\n", bytes);
  std::abort();
}

void* checked_realloc(void* old, size_t bytes) {
  void* p = old ? PyMem_Realloc(old, bytes) : PyMem_Malloc(bytes);
  if (!p) allocation_failed(bytes);
  return p;
}

void free_block(void* block) { PyMem_Free(block); }

void ByteBuffer::grow(size_t n) {
  if (n > SIZE_MAX - length) capacity_overflow();
  size_t want = length + n;
  if (capacity > SIZE_MAX / 2) capacity_overflow();
  if (want < capacity * 2) want = capacity * 2;
  if (want < 8) want = 8;
  if (want > PTRDIFF_MAX) capacity_overflow();
  if (in_bytes_) {
    // A new object, or the object resized in place of the old one; a failed
    // resize has released it.
    if (!bytes_) {
      // The first object; what was written in the scratch start moves in.
      bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want));
      if (bytes_ && length) std::memcpy(PyBytes_AS_STRING(bytes_), data, length);
    } else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(want)) < 0) {
      bytes_ = nullptr;
    }
    if (!bytes_) allocation_failed(want);
    data = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes_));
  } else {
    data = static_cast<uint8_t*>(checked_realloc(data, want));
  }
  capacity = want;
}

void ByteBuffer::free_storage() {
  if (in_bytes_) {
    Py_CLEAR(bytes_);
  } else {
    free_block(data);
  }
}

PyObject* ByteBuffer::take_bytes() {
  TAVRIK_ASSERT(in_bytes_);
  PyObject* out = bytes_;
  if (!out) {
    // Nothing outgrew the scratch start (or nothing was written).
    out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(length));
  } else if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(length)) < 0) {
    out = nullptr;  // shrinking failed and released the object
  }
  if (!out) allocation_failed(length);
  bytes_ = nullptr;
  data = nullptr;
  capacity = length = 0;
  return out;
}

}  // namespace tavrik
