// The allocator behind ByteBuffer for kernel checks built without the
// interpreter: malloc instead of PyMem, and ByteBuffer::grow with the same
// growth rule as src/buffer/buffer.cpp.
#include <cstdio>
#include <cstdlib>

#include "buffer/buffer.hpp"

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
  void* p = std::realloc(old, bytes);
  if (!p) allocation_failed(bytes);
  return p;
}

void free_block(void* block) { std::free(block); }

void ByteBuffer::grow(size_t n) {
  if (n > SIZE_MAX - length) capacity_overflow();
  size_t want = length + n;
  if (capacity > SIZE_MAX / 2) capacity_overflow();
  if (want < capacity * 2) want = capacity * 2;
  if (want < 8) want = 8;
  data = static_cast<uint8_t*>(checked_realloc(data, want));
  capacity = want;
}

}  // namespace tavrik
