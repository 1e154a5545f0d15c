// The encoder's output and its result objects. Strings that are not ASCII
// are written for the result they go to: UTF-8 for bytes; for a str, their
// code points at the widths of their own storage, so that the str is made at
// its final width in one pass over the text, with no UTF-8 in between.
#include "ser/sink.hpp"

#include <cstring>
#include <utility>

#include "core/cpython.hpp"
#include "ser/escape.hpp"
#include "ser/wide.hpp"
#include "simd/simd.hpp"

namespace tavrik {
namespace {

template <class Unit>
const Unit* part_units(const ByteBuffer& bytes, const WidePart& part) {
  return reinterpret_cast<const Unit*>(bytes.data + part.start);
}

// Writes the text at out: the one-byte runs of `bytes` between the parts
// widened, and each part in its place. Every part fits in Out.
template <class Out>
Out* write_text(const ByteBuffer& bytes, const WorkStack<WidePart, 8>& parts, Out* out) {
  size_t at = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const WidePart& part = parts.data()[i];
    out = widen_units(bytes.data + at, part.end - at, out);
    at = part.stop();
    if constexpr (sizeof(Out) >= 2) {
      if (part.kind == 2) {
        out = widen_units(part_units<uint16_t>(bytes, part), part.count, out);
      } else if constexpr (sizeof(Out) == 4) {
        out = widen_units(part_units<uint32_t>(bytes, part), part.count, out);
      }
    }
  }
  return widen_units(bytes.data + at, bytes.length - at, out);
}

// A fresh str of `length` characters whose widest is `max_char`.
PyObject* new_str(size_t length, Py_UCS4 max_char) {
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(length), max_char);
  if (!str) allocation_failed(length);
  return str;
}

}  // namespace

uint8_t* TextSink::regrow_result(void* owner, const uint8_t* data, size_t length, size_t capacity) {
  TextSink& sink = *static_cast<TextSink*>(owner);
  Py_ssize_t n = static_cast<Py_ssize_t>(capacity);
  bool bytes = sink.result == ResultKind::Bytes;
  auto storage_of = [&](PyObject* object) {
    return static_cast<uint8_t*>(bytes ? static_cast<void*>(PyBytes_AS_STRING(object)) : PyUnicode_DATA(object));
  };
  if (!sink.storage_) {
    // The first object; the text written in the scratch moves in.
    sink.storage_ = bytes ? PyBytes_FromStringAndSize(nullptr, n) : PyUnicode_New(n, sink.storage_max_);
    if (!sink.storage_) return nullptr;
    std::memcpy(storage_of(sink.storage_), data, length);
  } else if (bytes ? !cpython::resize_bytes(sink.storage_, n) : PyUnicode_Resize(&sink.storage_, n) < 0) {
    Py_CLEAR(sink.storage_);  // PyUnicode_Resize leaves it
    return nullptr;
  }
  uint8_t* storage = storage_of(sink.storage_);
  return storage;
}

// Records the width of text that is not ASCII. At the first text of
// one-byte storage, a str result's storage becomes a str of one-byte storage
// that is not ASCII, so that text of code points below U+0100 can still be
// the result as it is. Wider text (a part in other units) leaves the storage
// a block of bytes that no one else sees: its result is made anew
// (widened_str).
void TextSink::widen(uint8_t kind) {
  if (result == ResultKind::Str && width == 0 && kind == PyUnicode_1BYTE_KIND) {
    storage_max_ = 0xFF;
    if (storage_) {
      PyObject* latin1 = new_str(out.capacity, 0xFF);
      std::memcpy(PyUnicode_DATA(latin1), out.data, out.length);
      Py_SETREF(storage_, latin1);
      out.move_to(static_cast<uint8_t*>(PyUnicode_DATA(latin1)));
    }
  }
  width = kind;
}

bool TextSink::write_str(PyObject* str) {
  const void* data = PyUnicode_DATA(str);
  size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(str));
  if (PyUnicode_IS_ASCII(str)) {
    escape_str(out, static_cast<const uint8_t*>(data), length);
    return true;
  }
  int kind = PyUnicode_KIND(str);
  widen_to(static_cast<uint8_t>(kind));
  if (result == ResultKind::Str) {
    if (kind != PyUnicode_1BYTE_KIND) return write_wide(str, kind, data, length);
    // One-byte storage as it is: only bytes below 0x80 are escaped.
    const uint8_t* chars = static_cast<const uint8_t*>(data);
    if (length <= kShortText && cpython::readable_before_chars(str, cpython::kReadBefore1Byte)) {
      out.reserve(kShortRoom);
      if (uint8_t* end = quote_short_at(out.end(), chars, length, false)) {
        out.set_end(end);
        return true;
      }
    }
    escape_str(out, chars, length);
    return true;
  }
  size_t mark = out.length;
  bool ok = kind == PyUnicode_1BYTE_KIND   ? escape_units(out, static_cast<const uint8_t*>(data), length)
       : kind == PyUnicode_2BYTE_KIND ? escape_units(out, static_cast<const uint16_t*>(data), length)
                                      : escape_units(out, static_cast<const uint32_t*>(data), length);
  if (ok) return true;
  out.set_end(out.data + mark);
  // The interpreter's own UnicodeEncodeError, from its encoder. Held: the
  // exception's creation may run the garbage collector, and so finalizers,
  // while the caller may hold only a borrowed reference.
  PyRef held = PyRef::borrow(str);
  if (PyUnicode_AsUTF8AndSize(held.get(), nullptr)) invariant_broken("a str without UTF-8 form was encoded");
  return false;
}

// For a str result: a str of two- or four-byte storage as a part in its own
// units, after padding to a multiple of 4 bytes, so that they are aligned.
bool TextSink::write_wide(PyObject* str, int kind, const void* data, size_t length) {
  size_t end = out.length;
  // Zeros up to the next multiple of 4, written as one word and kept in part.
  out.reserve(4);
  std::memset(out.end(), 0, 4);
  out.set_end(out.end() + (-end & 3));
  size_t start = out.length;
  bool ok;
  if (kind == PyUnicode_2BYTE_KIND) {
    const uint16_t* units = static_cast<const uint16_t*>(data);
    ok = (length <= 16 && cpython::readable_before_chars(str, cpython::kReadBefore2Byte) &&
          quote_short_wide(out, units, length)) ||
         escape_wide(out, units, length);
  } else {
    ok = escape_wide(out, static_cast<const uint32_t*>(data), length);
  }
  if (!ok) {
    out.set_end(out.data + end);
    PyRef held = PyRef::borrow(str);  // as in write_str
    if (PyUnicode_AsUTF8AndSize(held.get(), nullptr)) invariant_broken("a str without UTF-8 form was encoded");
    return false;
  }
  size_t count = (out.length - start) / static_cast<size_t>(kind);
  parts.push(WidePart{end, start, count, static_cast<uint8_t>(kind)});
  surplus += out.length - end - count;
  return true;
}

void TextSink::write_fragment(const uint8_t* data, size_t size) {
  if (!is_ascii(data, size)) {
    widen_to(kOpaque);
    // For a str result, a part: the output holds code points elsewhere.
    if (result == ResultKind::Str) parts.push(WidePart{out.length, out.length, size, 0});
  }
  out.append(data, size);
}

// The str of a text with characters beyond ASCII, at the width of the widest
// string in it: a str is stored at the narrowest width that holds its
// characters, which the strings written (themselves stored so) determine.
PyRef TextSink::widened_str(size_t length) {
  out.set_end(out.data + length);
  size_t count = length - surplus;
  if (width == PyUnicode_2BYTE_KIND) {
    PyObject* str = new_str(count, 0xFFFF);
    [[maybe_unused]] uint16_t* end = write_text(out, parts, static_cast<uint16_t*>(PyUnicode_DATA(str)));
    TAVRIK_ASSERT(end == static_cast<uint16_t*>(PyUnicode_DATA(str)) + count);
    return PyRef::steal(str);
  }
  PyObject* str = new_str(count, 0x10FFFF);
  [[maybe_unused]] uint32_t* end = write_text(out, parts, static_cast<uint32_t*>(PyUnicode_DATA(str)));
  TAVRIK_ASSERT(end == static_cast<uint32_t*>(PyUnicode_DATA(str)) + count);
  return PyRef::steal(str);
}

// Text that a Fragment brought non-ASCII bytes into, as the whole UTF-8 with
// the wide parts in place, decoded by the interpreter.
[[gnu::noinline]] Expected<PyRef> TextSink::opaque_str(size_t length) {
  out.set_end(out.data + length);
  ByteBuffer utf8;
  // Code units of strings, which hold no surrogate, at most 4 bytes each.
  auto append_units = [&](const auto* units, size_t n) {
    utf8.reserve(4 * n);
    utf8.set_end(utf8.end() + utf8_encode(units, n, utf8.end()));
  };
  size_t at = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const WidePart& part = parts.data()[i];
    append_units(out.data + at, part.end - at);
    at = part.stop();
    if (part.kind == 0) {
      utf8.append(out.data + part.start, part.count);
    } else if (part.kind == 2) {
      append_units(part_units<uint16_t>(out, part), part.count);
    } else {
      append_units(part_units<uint32_t>(out, part), part.count);
    }
  }
  append_units(out.data + at, out.length - at);
  PyObject* str =
      PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(utf8.data), static_cast<Py_ssize_t>(utf8.length));
  if (!str) return Error::fetch();
  return PyRef::steal(str);
}

Expected<PyRef> TextSink::finish(size_t length) {
  TAVRIK_ASSERT(length <= out.length);
  if (result == ResultKind::Str && width == kOpaque) return opaque_str(length);
  if (result == ResultKind::Str && width > PyUnicode_1BYTE_KIND) return widened_str(length);
  // The storage that the text grew in, cut to its length, or a new object
  // of the text in the scratch.
  Py_ssize_t n = static_cast<Py_ssize_t>(length);
  PyObject* object = std::exchange(storage_, nullptr);
  if (result == ResultKind::Bytes) {
    if (!object) {
      object = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data), n);
    } else if (!cpython::resize_bytes(object, n)) {
      object = nullptr;
    }
  } else if (!object) {
    object = PyUnicode_New(n, width ? 0xFF : 0x7F);
    if (object) std::memcpy(PyUnicode_DATA(object), out.data, length);
  } else if (PyUnicode_Resize(&object, n) < 0) {
    Py_CLEAR(object);
  }
  if (!object) allocation_failed(length);
  out.release();
  return PyRef::steal(object);
}

}  // namespace tavrik
