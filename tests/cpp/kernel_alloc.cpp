// The interpreter allocator for kernel checks that run without an
// interpreter: buffer.cpp reaches PyMem_* only, so plain malloc stands in.
// Every block is sized exactly as asked, so that a sanitizer catches a write
// past a buffer's capacity.
#include <Python.h>

#include <cstdlib>

extern "C" {
void* PyMem_Malloc(size_t n) { return std::malloc(n ? n : 1); }
void* PyMem_Realloc(void* p, size_t n) { return std::realloc(p, n ? n : 1); }
void PyMem_Free(void* p) { std::free(p); }
}
