// Debug assertions for hand-computed reservations, raw output pointers, stack
// tops and table indexes. On in the sanitizer, fuzz and kernel-check builds
// (TAVRIK_DEBUG_CHECKS defined), compiled out in releases. Free of the C API,
// so that the pure kernels can use it.
#pragma once

#if defined(TAVRIK_DEBUG_CHECKS)
#include <cstdio>
#include <cstdlib>
#define TAVRIK_ASSERT(cond)                                                                        \
  do {                                                                                             \
    if (!(cond)) [[unlikely]] {                                                                    \
      std::fprintf(stderr, "tavrik: debug check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)
#else
#define TAVRIK_ASSERT(cond) ((void)0)
#endif
