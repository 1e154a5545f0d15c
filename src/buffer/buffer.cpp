// The allocator behind ByteBuffer and WorkStack, and the two ways running out
// of memory ends the process.
#include "buffer/buffer.hpp"

#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.hpp"
#include "core/cpython.hpp"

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

namespace {

// The largest storage below kKeepBlockFrom, less room for a result object's
// header: glibc's allocator serves it from its heap, not from a mapping.
constexpr size_t kHeapBlock = kKeepBlockFrom - 256;

// A new result object with room for `size` bytes, or nullptr.
PyObject* new_result(ByteBuffer::Result kind, size_t size) {
  Py_ssize_t n = static_cast<Py_ssize_t>(size);
  if (kind == ByteBuffer::Result::Bytes) return PyBytes_FromStringAndSize(nullptr, n);
  return PyUnicode_New(n, kind == ByteBuffer::Result::AsciiStr ? 0x7F : 0xFF);
}

// Resizes a result object that only this code holds; on failure it has been
// released and `object` is nullptr.
void resize_result(ByteBuffer::Result kind, PyObject*& object, size_t size) {
  Py_ssize_t n = static_cast<Py_ssize_t>(size);
  if (kind == ByteBuffer::Result::Bytes) {
    if (!cpython::resize_bytes(object, n)) object = nullptr;
  } else if (PyUnicode_Resize(&object, n) < 0) {
    Py_CLEAR(object);  // PyUnicode_Resize leaves it
  }
}

// Ends a result object's text after `size` bytes, keeping its block where
// that can be done in place; else resizes it as resize_result does.
void set_result_size(ByteBuffer::Result kind, PyObject*& object, size_t size) {
  Py_ssize_t n = static_cast<Py_ssize_t>(size);
  bool kept = kind == ByteBuffer::Result::Bytes ? cpython::shorten_bytes_in_place(object, n)
                                                 : cpython::shorten_str_in_place(object, n);
  if (!kept) resize_result(kind, object, size);
}

uint8_t* result_data(ByteBuffer::Result kind, PyObject* object) {
  return static_cast<uint8_t*>(kind == ByteBuffer::Result::Bytes ? static_cast<void*>(PyBytes_AS_STRING(object))
                                                                 : PyUnicode_DATA(object));
}

}  // namespace

void ByteBuffer::grow(size_t n) {
  if (n > SIZE_MAX - length) capacity_overflow();
  size_t want = length + n;
  if (capacity > SIZE_MAX / 2) capacity_overflow();
  // Doubling past kHeapBlock would move a text that still fits there into a
  // block kept at twice its size; from the allocator's heap it is instead
  // shrunk to the text, and results kept side by side then share their pages
  // (a page fault less per result of 64 to 128 KiB). Beyond it the blocks
  // take the sizes that doubling gives from kKeepBlockFrom: with sizes just
  // under those, repeated calls of 250 KB faulted in half their text anew.
  size_t doubled = 2 * (capacity == kHeapBlock ? kKeepBlockFrom : capacity);
  if (want < doubled) want = doubled;
  if (want < 8) want = 8;
  if (want > kHeapBlock && length + n <= kHeapBlock) want = kHeapBlock;
  if (want > PTRDIFF_MAX) capacity_overflow();
  if (result_ == Result::None) {
    data = static_cast<uint8_t*>(checked_realloc(data, want));
  } else {
    if (!object_) {
      // The first object; what was written in the scratch start moves in.
      object_ = new_result(result_, want);
      if (object_ && length) std::memcpy(result_data(result_, object_), data, length);
    } else {
      resize_result(result_, object_, want);
    }
    if (!object_) allocation_failed(want);
    data = result_data(result_, object_);
  }
  capacity = want;
}

void ByteBuffer::free_storage() {
  if (result_ == Result::None) {
    free_block(data);
  } else {
    Py_CLEAR(object_);  // the scratch start belongs to the caller
  }
}

PyObject* ByteBuffer::take_result() {
  PyObject* out = object_;
  if (!out) {
    // Nothing outgrew the scratch start.
    out = new_result(result_, length);
    if (out && length) std::memcpy(result_data(result_, out), data, length);
  } else if (capacity < kKeepBlockFrom) {
    resize_result(result_, out, length);
  } else {
    set_result_size(result_, out, length);
  }
  if (!out) allocation_failed(length);
  object_ = nullptr;
  data = nullptr;
  capacity = length = 0;
  return out;
}

PyObject* ByteBuffer::take_bytes() {
  TAVRIK_ASSERT(result_ == Result::Bytes);
  return take_result();
}

PyObject* ByteBuffer::take_str() {
  TAVRIK_ASSERT(result_ == Result::AsciiStr || result_ == Result::Latin1Str);
  return take_result();
}

bool ByteBuffer::hold_latin1() {
  if (result_ != Result::AsciiStr) return result_ == Result::Latin1Str;
  result_ = Result::Latin1Str;
  if (object_) {
    // Another layout: the text so far is copied into a new str.
    PyRef ascii = PyRef::steal(object_);
    object_ = new_result(result_, capacity);
    if (!object_) allocation_failed(capacity);
    data = result_data(result_, object_);
    std::memcpy(data, result_data(Result::AsciiStr, ascii.get()), length);
  }
  return true;
}

}  // namespace tavrik
