/* The private CPython layouts that src/core/cpython.hpp reads, written out in
 * plain C so that cpython_layout.c can check them against the interpreter's
 * own internal headers, which only compile as C. Included by both. */
#ifndef TAVRIK_CPYTHON_LAYOUT_H
#define TAVRIK_CPYTHON_LAYOUT_H

#include <Python.h>
#include <stdint.h>

/* Every private layout is read only on the versions it was verified on, in
 * builds that ask for it, and never on a free-threaded build (whose objects
 * carry other headers) or a 32-bit one. Anywhere else the public C API is
 * used. */
#if defined(TAVRIK_CPYTHON_INTERNALS) && !defined(Py_GIL_DISABLED) && !defined(Py_LIMITED_API) && \
    SIZEOF_VOID_P == 8 && PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x03100000
#define TAVRIK_KNOWN_CPYTHON 1
#endif

#ifdef TAVRIK_KNOWN_CPYTHON
/* The head of a dict's keys object (PyDictKeysObject, 3.12 to 3.15): the
 * hash index follows it (1 << log2_index_bytes bytes), then the entries:
 * {hash, key, value} for a table of any keys, {key, value} for one of str
 * keys only. */
typedef struct {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind; /* TAVRIK_DICT_KEYS_GENERAL, _UNICODE or _SPLIT */
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries; /* entries used so far, deleted ones included */
} TavrikDictKeysHead;

#define TAVRIK_DICT_KEYS_GENERAL 0
#define TAVRIK_DICT_KEYS_UNICODE 1
#define TAVRIK_DICT_KEYS_SPLIT 2
#endif

#endif
