// Walking a dict's entries in insertion order: PyDict_Next's exact steps, read
// inline from the entry table on the interpreter versions whose table layout
// this file knows, and PyDict_Next itself on any other.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tavrik {

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define TAVRIK_DICT_TABLE 1

namespace dict_table {

// The head of a dict's keys object on 3.12 and 3.13. The hash index follows
// it (1 << log2_index_bytes bytes), then the entries: {key, value} when the
// keys are all str, {hash, key, value} otherwise.
struct KeysHead {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;  // 0: any keys; 1: str keys; 2: str keys, values apart (split)
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;  // entries used so far, deleted ones included
};
static_assert(sizeof(KeysHead) == 4 * sizeof(Py_ssize_t));

inline constexpr uint8_t kAnyKeys = 0;

}  // namespace dict_table
#endif

// A walk over a dict's entries, as PyDict_Next takes them: from position
// `pos` on, the next entry that holds a value (deleted entries hold none),
// its key and value borrowed, and `pos` moved past it. The table is read
// when the walk is made: make a new one after any Python code has run, which
// may have changed the dict.
class DictWalk {
 public:
  [[gnu::always_inline]] explicit DictWalk(PyObject* dict) : dict_(dict) {
#ifdef TAVRIK_DICT_TABLE
    // A split table (an instance's attributes) keeps its values in a separate
    // array in an order of its own: left to PyDict_Next.
    if (reinterpret_cast<PyDictObject*>(dict)->ma_values == nullptr) [[likely]] {
      const dict_table::KeysHead* keys = keys_of(dict);
      read_table(keys, keys->kind == dict_table::kAnyKeys ? 3 : 2);  // pointers per entry
    }
#endif
  }

  // A walk over a dict for which reads_str_keys holds: its table is read,
  // and its entries are {key, value}, which the walk's steps then know.
  struct StrKeys {};
  [[gnu::always_inline]] DictWalk(PyObject* dict, StrKeys) : dict_(dict) {
#ifdef TAVRIK_DICT_TABLE
    read_table(keys_of(dict), 2);
#endif
  }

  // Whether a walk over `dict` reads its entry table, and its keys are all
  // exact str: the interpreter keeps a table of str keys only while every
  // key is one, and turns it into a general table before any other goes in.
  static bool reads_str_keys(PyObject* dict) {
#ifdef TAVRIK_DICT_TABLE
    PyDictObject* mp = reinterpret_cast<PyDictObject*>(dict);
    return mp->ma_values == nullptr && keys_of(dict)->kind != dict_table::kAnyKeys;
#else
    (void)dict;
    return false;
#endif
  }

  // Asks for the key and value objects of the entry at `pos`, when there is
  // one, to be brought into the cache while the current entry is written:
  // in a freshly built document they are rarely there, and the writer's
  // type tests on them would otherwise wait for memory one entry at a time.
  [[gnu::always_inline]] void prefetch(Py_ssize_t pos) const {
    if (pos < count_) {
      PyObject* const* slot = entries_ + static_cast<size_t>(pos) * stride_;
      __builtin_prefetch(slot[0]);
      __builtin_prefetch(slot[1]);  // nullptr for a deleted entry: prefetching it is harmless
    }
  }

  [[gnu::always_inline]] bool next(Py_ssize_t& pos, PyObject*& key, PyObject*& value) {
    if (!entries_) [[unlikely]]
      return PyDict_Next(dict_, &pos, &key, &value);
    for (Py_ssize_t i = pos; i < count_; ++i) {
      PyObject* const* slot = entries_ + static_cast<size_t>(i) * stride_;
      if (slot[1]) {
        key = slot[0];
        value = slot[1];
        pos = i + 1;
        return true;
      }
    }
    return false;
  }

 private:
#ifdef TAVRIK_DICT_TABLE
  static const dict_table::KeysHead* keys_of(PyObject* dict) {
    return reinterpret_cast<const dict_table::KeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
  }

  // Reads the entry table that follows the hash index, of `stride` pointers
  // per entry; each entry's key then value are its last two pointers.
  [[gnu::always_inline]] void read_table(const dict_table::KeysHead* keys, size_t stride) {
    const char* table = reinterpret_cast<const char*>(keys + 1) + (size_t{1} << keys->log2_index_bytes);
    stride_ = stride;
    entries_ = reinterpret_cast<PyObject* const*>(table) + stride - 2;
    count_ = keys->nentries;
  }
#endif

  PyObject* dict_;
  PyObject* const* entries_ = nullptr;  // nullptr: PyDict_Next
  size_t stride_ = 0;
  Py_ssize_t count_ = 0;
};

}  // namespace tavrik
