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
  if (capacity > SIZE_MAX / 2) capacity_overflow();
  size_t want = length + n;
  if (want < 2 * capacity) want = 2 * capacity;
  if (want < 8) want = 8;
  if (want > PTRDIFF_MAX) capacity_overflow();
  if (regrow_) {
    uint8_t* grown = regrow_(owner_, data, length, want);
    if (!grown) allocation_failed(want);
    data = grown;
  } else if (in_scratch_) {
    // The text so far moves from the caller's scratch to the allocator.
    uint8_t* moved = static_cast<uint8_t*>(checked_realloc(nullptr, want));
    if (length) std::memcpy(moved, data, length);
    data = moved;
  } else {
    data = static_cast<uint8_t*>(checked_realloc(data, want));
  }
  in_scratch_ = false;
  capacity = want;
}

}  // namespace tavrik
