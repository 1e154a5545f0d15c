// Every read or write of the interpreter's private layouts, in one place.
// Each is a named function that, on the CPython versions whose layout was
// verified (TAVRIK_KNOWN_CPYTHON, see cpython_layout.h), reads or writes the
// objects directly, with compile-time checks against the interpreter's
// headers (here, and in cpython_layout.c for the layouts that only the
// internal headers show), and otherwise does the same job, or declines it,
// through the public C API. Building with TAVRIK_CPYTHON_INTERNALS off takes
// the public side everywhere.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/cpython_layout.h"

namespace tavrik {
[[noreturn]] void internal_failure();  // core.hpp
}

namespace tavrik::cpython {

// ---- dict entry tables --------------------------------------------------------

// A dict's entries as its table holds them: the key of entry i at
// key[i * stride] and its value just after it (nullptr for a deleted entry),
// for i below count. `key` is nullptr when the table is not read (a split
// table, or a version whose layout is not known): then PyDict_Next walks it.
struct DictEntries {
  PyObject* const* key = nullptr;
  size_t stride = 0;
  Py_ssize_t count = 0;
};

#ifdef TAVRIK_KNOWN_CPYTHON
namespace detail {
inline const TavrikDictKeysHead* keys_of(PyObject* dict) {
  return reinterpret_cast<const TavrikDictKeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}
// The entries of `keys`, of `stride` pointers each (their last two the key
// and the value), which follow the hash index.
[[gnu::always_inline]] inline DictEntries entries_of(const TavrikDictKeysHead* keys, size_t stride) {
  const char* table = reinterpret_cast<const char*>(keys + 1) + (size_t{1} << keys->log2_index_bytes);
  return {reinterpret_cast<PyObject* const*>(table) + stride - 2, stride, keys->nentries};
}
}  // namespace detail
#endif

// The entry table of an exact dict or subclass. A split table (an
// instance's attributes) keeps its values apart, in an order of its own,
// and is not read.
[[gnu::always_inline]] inline DictEntries dict_entries(PyObject* dict) {
#ifdef TAVRIK_KNOWN_CPYTHON
  if (reinterpret_cast<PyDictObject*>(dict)->ma_values == nullptr) [[likely]] {
    const TavrikDictKeysHead* keys = detail::keys_of(dict);
    return detail::entries_of(keys, keys->kind == TAVRIK_DICT_KEYS_GENERAL ? 3 : 2);
  }
#else
  (void)dict;
#endif
  return {};
}

// Whether dict_entries reads `dict`'s table and its keys are all exact str:
// the interpreter keeps a table of str keys only while every key is one,
// and turns it into a general table before any other goes in.
inline bool dict_has_str_key_table(PyObject* dict) {
#ifdef TAVRIK_KNOWN_CPYTHON
  return reinterpret_cast<PyDictObject*>(dict)->ma_values == nullptr &&
         detail::keys_of(dict)->kind != TAVRIK_DICT_KEYS_GENERAL;
#else
  (void)dict;
  return false;
#endif
}

// dict_entries of a dict for which dict_has_str_key_table holds: entries
// of two pointers, known to the caller's code.
[[gnu::always_inline]] inline DictEntries str_key_dict_entries(PyObject* dict) {
#ifdef TAVRIK_KNOWN_CPYTHON
  return detail::entries_of(detail::keys_of(dict), 2);
#else
  (void)dict;
  return {};
#endif
}

// ---- int digits -----------------------------------------------------------------

// An int's value as magnitude and sign.
struct IntParts {
  uint64_t magnitude;
  bool negative;
};

#if defined(TAVRIK_KNOWN_CPYTHON) && PyLong_SHIFT == 30
#define TAVRIK_INT_DIGITS 1
// The tag holds the digit count above _PyLong_NON_SIZE_BITS and the sign in
// its low bits: 0 positive, 1 zero, 2 negative.
static_assert(_PyLong_NON_SIZE_BITS == 3 && _PyLong_SIGN_MASK == 3);
static_assert(sizeof(digit) == 4 && offsetof(_PyLongValue, ob_digit) == sizeof(uintptr_t));
inline constexpr uintptr_t kNegativeSign = 2;
#endif

// The value of a compact int (PyUnstable_Long_IsCompact): its one digit.
[[gnu::always_inline]] inline IntParts compact_int_parts(PyObject* value) {
#ifdef TAVRIK_INT_DIGITS
  const _PyLongValue& number = reinterpret_cast<PyLongObject*>(value)->long_value;
  return {number.ob_digit[0], (number.lv_tag & _PyLong_SIGN_MASK) == kNegativeSign};
#else
  Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value));
  return {v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), v < 0};
#endif
}

// Whether `value` (an int or subclass) has exactly two internal digits
// (below 2^60 in magnitude: ids, timestamps), whose value is then read into
// `parts` without a call into the interpreter. Always false where the
// layout is not known: such ints take PyLong_AsLongLongAndOverflow.
inline bool two_digit_int_parts(PyObject* value, IntParts& parts) {
#ifdef TAVRIK_INT_DIGITS
  const _PyLongValue& number = reinterpret_cast<PyLongObject*>(value)->long_value;
  if (number.lv_tag >> _PyLong_NON_SIZE_BITS != 2) return false;
  parts.magnitude = number.ob_digit[0] | static_cast<uint64_t>(number.ob_digit[1]) << PyLong_SHIFT;
  parts.negative = (number.lv_tag & _PyLong_SIGN_MASK) == kNegativeSign;
  return true;
#else
  (void)value, (void)parts;
  return false;
#endif
}

// ---- str storage ----------------------------------------------------------------

// The short-text kernels read whole words and vectors that end where a text
// ends, so they may read before its first character: up to 8 bytes of
// one-byte text, 32 of two-byte text. In a compact str those bytes are the
// object's own header.
inline constexpr size_t kReadBefore1Byte = 8;
inline constexpr size_t kReadBefore2Byte = 32;

#ifdef TAVRIK_KNOWN_CPYTHON
static_assert(sizeof(PyASCIIObject) >= kReadBefore1Byte);
static_assert(sizeof(PyCompactUnicodeObject) >= kReadBefore2Byte);
static_assert(sizeof(decltype(PyASCIIObject::state)) <= sizeof(uint64_t));
#endif

// Whether `str` (a str or subclass) is a compact ASCII str, whose
// characters (compact_ascii_data) kReadBefore1Byte bytes of header precede.
// Always false where the layout is not known.
[[gnu::always_inline]] inline bool is_compact_ascii(PyObject* str) {
#ifdef TAVRIK_KNOWN_CPYTHON
  // PyUnicode_IS_COMPACT_ASCII as one masked compare of the word that holds
  // the two bits, not two branches (whether a value is ASCII is often as
  // good as random) nor two bit extractions. The mask is a state with just
  // those bits set, which the compiler folds to a constant.
  using State = decltype(PyASCIIObject::state);
  auto word = [](const State& state) {
    uint64_t w = 0;
    std::memcpy(&w, &state, sizeof state);
    return w;
  };
  State both{};
  both.compact = 1;
  both.ascii = 1;
  uint64_t mask = word(both);
  return (word(reinterpret_cast<PyASCIIObject*>(str)->state) & mask) == mask;
#else
  (void)str;
  return false;
#endif
}

// The characters of a str for which is_compact_ascii holds: where
// PyUnicode_DATA finds them, without testing its bits again.
[[gnu::always_inline]] inline const uint8_t* compact_ascii_data(PyObject* str) {
  return reinterpret_cast<const uint8_t*>(reinterpret_cast<PyASCIIObject*>(str) + 1);
}

// Whether the characters of `str` (of one- or two-byte storage) have at
// least `bytes` (kReadBefore1Byte or kReadBefore2Byte) readable bytes
// before them: those of a compact str, where the layout is known.
inline bool readable_before_chars(PyObject* str, size_t bytes) {
#ifdef TAVRIK_KNOWN_CPYTHON
  return bytes <= kReadBefore2Byte && PyUnicode_IS_COMPACT(str);
#else
  (void)str, (void)bytes;
  return false;
#endif
}

// ---- fresh result objects -------------------------------------------------------

// Resizes a bytes that only the caller holds to `size` bytes, keeping its
// first ones. On failure `bytes` has been released and is nullptr, and the
// interpreter's error is set.
inline bool resize_bytes(PyObject*& bytes, Py_ssize_t size) {
#ifdef TAVRIK_KNOWN_CPYTHON
  return _PyBytes_Resize(&bytes, size) == 0;
#else
  Py_ssize_t old = PyBytes_Size(bytes);
  Py_ssize_t keep = old < size ? old : size;
  PyObject* resized = PyBytes_FromStringAndSize(nullptr, size);
  if (resized) std::memcpy(PyBytes_AS_STRING(resized), PyBytes_AS_STRING(bytes), static_cast<size_t>(keep));
  Py_DECREF(bytes);
  bytes = resized;
  return resized != nullptr;
#endif
}

// ---- the C recursion counter ---------------------------------------------------

// Takes `levels` C levels at once from the counter that Py_EnterRecursiveCall
// counts down on 3.12 and 3.13, when that many are left with room to spare,
// so that no RecursionError can be due; false, with nothing taken, when they
// are not, or where the counter is not known (the caller then enters the
// guard level by level, which raises the error).
inline bool take_c_levels(int levels) {
#if defined(TAVRIK_KNOWN_CPYTHON) && PY_VERSION_HEX < 0x030E0000
  PyThreadState* ts = PyThreadState_Get();
  if (ts->c_recursion_remaining <= levels) return false;
  ts->c_recursion_remaining -= levels;
  return true;
#else
  (void)levels;
  return false;
#endif
}

// Gives back what take_c_levels took.
inline void give_c_levels(int levels) {
#if defined(TAVRIK_KNOWN_CPYTHON) && PY_VERSION_HEX < 0x030E0000
  PyThreadState_Get()->c_recursion_remaining += levels;
#else
  (void)levels;
#endif
}

// ---- list construction --------------------------------------------------------

// A new list that takes the `count` (> 0) owned references at `from`, at
// its final size at once; memory exhaustion ends the process
// (internal_failure). Where the layout is known the
// list is made as PyList_New makes one, less its two costs that buy nothing
// here: the look for a free list object through the thread state and the
// zeroing of the item array.
[[gnu::always_inline]] inline PyObject* list_taking(PyObject* const* from, size_t count) {
#ifdef TAVRIK_KNOWN_CPYTHON
  static_assert(offsetof(PyListObject, ob_item) == sizeof(PyVarObject));
  auto* items = static_cast<PyObject**>(PyMem_Malloc(count * sizeof(PyObject*)));
  if (!items) internal_failure();
  // The short lists of point and vector documents move without a call:
  // first and last, then second and second to last, which overlap below
  // four items.
  if (count <= 4) {
    items[0] = from[0];
    items[count - 1] = from[count - 1];
    if (count > 2) {
      items[1] = from[1];
      items[count - 2] = from[count - 2];
    }
  } else {
    std::memcpy(items, from, count * sizeof(PyObject*));
  }
  PyListObject* list = PyObject_GC_New(PyListObject, &PyList_Type);
  if (!list) internal_failure();
  list->ob_item = items;
  list->allocated = static_cast<Py_ssize_t>(count);
  Py_SET_SIZE(list, static_cast<Py_ssize_t>(count));
  PyObject_GC_Track(list);  // once its items are in place, which the collector reads
  return reinterpret_cast<PyObject*>(list);
#else
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (!list) internal_failure();
  for (size_t i = 0; i < count; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), from[i]);
  return list;
#endif
}

}  // namespace tavrik::cpython
