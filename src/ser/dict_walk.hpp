// Walking a dict's entries in insertion order: PyDict_Next's exact steps, read
// inline from the entry table where cpython::dict_entries reads it, and
// PyDict_Next itself anywhere else.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "core/cpython.hpp"

namespace tavrik {

// A walk over a dict's entries, as PyDict_Next takes them: from position
// `pos` on, the next entry that holds a value (deleted entries hold none),
// its key and value borrowed, and `pos` moved past it. The table is read
// when the walk is made: make a new one after any Python code has run, which
// may have changed the dict.
class DictWalk {
 public:
  [[gnu::always_inline]] explicit DictWalk(PyObject* dict) : dict_(dict), table_(cpython::dict_entries(dict)) {}

  // A walk over a dict for which reads_str_keys holds: its table is read,
  // and its entries are {key, value}, which the walk's steps then know.
  struct StrKeys {};
  [[gnu::always_inline]] DictWalk(PyObject* dict, StrKeys)
      : dict_(dict), table_(cpython::str_key_dict_entries(dict)) {}

  // Whether a walk over `dict` reads its entry table, and its keys are all
  // exact str.
  static bool reads_str_keys(PyObject* dict) { return cpython::dict_has_str_key_table(dict); }

  // Asks for the key and value objects of the entry at `pos`, when there is
  // one, to be brought into the cache while the current entry is written:
  // in a freshly built document they are rarely there, and the writer's
  // type tests on them would otherwise wait for memory one entry at a time.
  [[gnu::always_inline]] void prefetch(Py_ssize_t pos) const {
    if (pos < table_.count) {
      PyObject* const* slot = table_.key + static_cast<size_t>(pos) * table_.stride;
      __builtin_prefetch(slot[0]);
      __builtin_prefetch(slot[1]);  // nullptr for a deleted entry: prefetching it is harmless
    }
  }

  [[gnu::always_inline]] bool next(Py_ssize_t& pos, PyObject*& key, PyObject*& value) {
    if (!table_.key) [[unlikely]]
      return PyDict_Next(dict_, &pos, &key, &value);
    for (Py_ssize_t i = pos; i < table_.count; ++i) {
      PyObject* const* slot = table_.key + static_cast<size_t>(i) * table_.stride;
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
  PyObject* dict_;
  cpython::DictEntries table_;  // key nullptr: PyDict_Next
};

}  // namespace tavrik
