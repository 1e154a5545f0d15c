/* Compile-time checks of the layouts in cpython_layout.h against the
 * interpreter's internal headers: a version whose layout differs fails to
 * build here instead of being misread. No code comes from this file. */
/* The internal headers need Py_BUILD_CORE from the first include of
 * Python.h on; their inline functions are not the concern of this file. */
#define Py_BUILD_CORE 1
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
#include "core/cpython_layout.h"
#ifdef TAVRIK_KNOWN_CPYTHON
#include "internal/pycore_dict.h"
#endif
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#ifdef TAVRIK_KNOWN_CPYTHON

#include <stddef.h>

#define SAME_FIELD(ours, theirs) \
  _Static_assert(offsetof(TavrikDictKeysHead, ours) == offsetof(PyDictKeysObject, theirs), #ours)
SAME_FIELD(refcnt, dk_refcnt);
SAME_FIELD(log2_size, dk_log2_size);
SAME_FIELD(log2_index_bytes, dk_log2_index_bytes);
SAME_FIELD(kind, dk_kind);
SAME_FIELD(version, dk_version);
SAME_FIELD(usable, dk_usable);
SAME_FIELD(nentries, dk_nentries);
_Static_assert(sizeof(TavrikDictKeysHead) == offsetof(PyDictKeysObject, dk_indices), "the index follows the head");
_Static_assert(sizeof(((PyDictKeysObject*)0)->dk_kind) == 1, "kind");
_Static_assert(sizeof(((PyDictKeysObject*)0)->dk_nentries) == sizeof(Py_ssize_t), "nentries");

/* Entries: the key and the value are an entry's last two pointers. */
_Static_assert(sizeof(PyDictKeyEntry) == 3 * sizeof(PyObject*), "general entry");
_Static_assert(offsetof(PyDictKeyEntry, me_key) == sizeof(PyObject*), "general key");
_Static_assert(offsetof(PyDictKeyEntry, me_value) == 2 * sizeof(PyObject*), "general value");
_Static_assert(sizeof(PyDictUnicodeEntry) == 2 * sizeof(PyObject*), "str entry");
_Static_assert(offsetof(PyDictUnicodeEntry, me_key) == 0, "str key");
_Static_assert(offsetof(PyDictUnicodeEntry, me_value) == sizeof(PyObject*), "str value");

_Static_assert(DICT_KEYS_GENERAL == TAVRIK_DICT_KEYS_GENERAL, "general kind");
_Static_assert(DICT_KEYS_UNICODE == TAVRIK_DICT_KEYS_UNICODE, "str kind");
_Static_assert(DICT_KEYS_SPLIT == TAVRIK_DICT_KEYS_SPLIT, "split kind");
#endif

/* ISO C wants a translation unit to declare something. */
typedef int tavrik_cpython_layout_checked;
