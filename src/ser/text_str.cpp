// The str result of dumps: the encoder's text of code points below U+0100
// and the parts in other units between them, written once, at the width of
// the strings written so far. A long text moves on into the result in
// pieces while it is written; a piece is then still in the cache when it is
// widened, and the encoder's output stays small instead of holding the
// whole text a second time.
#include <cstring>

#include "core/cpython.hpp"
#include "ser/ser.hpp"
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
Out* write_text(const ByteBuffer& bytes, const WideText& wide, Out* out) {
  size_t at = 0;
  for (size_t i = 0; i < wide.parts.size(); ++i) {
    const WidePart& part = wide.parts.data()[i];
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

// Writes `count` characters of `from_kind` storage at `from` as `to_kind`
// units (at least as wide) at `to`.
void widen_chars(const void* from, uint8_t from_kind, size_t count, void* to, uint8_t to_kind) {
  auto widen_to = [&](auto* out) {
    if (from_kind == PyUnicode_1BYTE_KIND) {
      widen_units(static_cast<const uint8_t*>(from), count, out);
    } else if (from_kind == PyUnicode_2BYTE_KIND) {
      if constexpr (sizeof(*out) >= 2) widen_units(static_cast<const uint16_t*>(from), count, out);
    } else {
      if constexpr (sizeof(*out) == 4) widen_units(static_cast<const uint32_t*>(from), count, out);
    }
  };
  TAVRIK_ASSERT(from_kind <= to_kind);
  if (to_kind == PyUnicode_1BYTE_KIND) {
    widen_to(static_cast<uint8_t*>(to));
  } else if (to_kind == PyUnicode_2BYTE_KIND) {
    widen_to(static_cast<uint16_t*>(to));
  } else {
    widen_to(static_cast<uint32_t*>(to));
  }
}

// The largest character of a str's storage of `kind`: PyUnicode_New stores
// a str of that maximum at that kind.
Py_UCS4 max_char_of(uint8_t kind) {
  return kind == PyUnicode_1BYTE_KIND ? 0xFF : kind == PyUnicode_2BYTE_KIND ? 0xFFFF : 0x10FFFF;
}

// Gives the head room for `capacity` characters of `kind` (at least its
// own), keeping the characters written: a wider kind takes a new str that
// they are widened into, the same kind a resize. Room beyond `minimum` is
// only wished for: when it cannot be had, the head gets `minimum`.
void make_room(WideText& wide, uint8_t kind, size_t capacity, size_t minimum) {
  TAVRIK_ASSERT(minimum <= capacity);
  if (capacity > static_cast<size_t>(PY_SSIZE_T_MAX) / 4) capacity = minimum;
  if (capacity > static_cast<size_t>(PY_SSIZE_T_MAX) / 4) capacity_overflow();
  for (;;) {
    Py_ssize_t n = static_cast<Py_ssize_t>(capacity);
    if (wide.head && wide.head_kind == kind) {
      PyObject* str = wide.head.get();
      // The head is a fresh str that only this code holds: resized in place,
      // or left as it was when that fails.
      if (PyUnicode_Resize(&str, n) == 0) {
        wide.head.release();
        wide.head = PyRef::steal(str);
        break;
      }
    } else if (PyRef str = PyRef::steal(PyUnicode_New(n, max_char_of(kind)))) {
      if (wide.head) {
        widen_chars(PyUnicode_DATA(wide.head.get()), wide.head_kind, wide.head_length, PyUnicode_DATA(str.get()), kind);
      }
      wide.head = std::move(str);
      wide.head_kind = kind;
      break;
    }
    if (capacity == minimum) allocation_failed(capacity * kind);
    PyErr_Clear();
    capacity = minimum;
  }
  wide.head_capacity = capacity;
}

// How much room a head made from an estimate of the whole text may have:
// kMaxRoomBytes, or more up to kMaxRoomFactor times the text so far. A wrong
// estimate then costs a bounded amount of unused room (mostly never
// touched, so never backed by memory), which finish_head gives back.
constexpr size_t kMaxRoomBytes = 16 << 20;
constexpr size_t kMaxRoomFactor = 8;

// Moves the output's text into the head (see move_text_to_str). When the
// head needs room, `exact` gives it just enough (the last piece). Else it
// gets the whole text that `share` (of it written so far, 0 when unknown)
// makes for, with an eighth to spare, within the bounds above, and at least
// twice the text so far, so that the pieces of a long text take few resizes
// (each of which may copy the head). A head that only widens keeps its room.
void move_text(ByteBuffer& output, uint8_t width, WideText& wide, bool exact, double share) {
  TAVRIK_ASSERT(width == PyUnicode_1BYTE_KIND || width == PyUnicode_2BYTE_KIND || width == PyUnicode_4BYTE_KIND);
  TAVRIK_ASSERT(!wide.head || wide.head_kind <= width);
  size_t count = output.length - wide.surplus;  // characters in the output
  size_t need = wide.head_length + count;
  if (!wide.head || wide.head_kind != width || wide.head_capacity < need) {
    size_t room = wide.head_capacity;
    if (room < need) {
      size_t most = kMaxRoomFactor * need > kMaxRoomBytes / width ? kMaxRoomFactor * need : kMaxRoomBytes / width;
      double wished = share > 0 ? static_cast<double>(need) / share * 1.125 : 0;
      room = wished < static_cast<double>(most) ? static_cast<size_t>(wished) : most;
      if (room < 2 * need) room = 2 * need;
    }
    make_room(wide, width, exact ? need : room, need);
  }
  void* data = PyUnicode_DATA(wide.head.get());
  [[maybe_unused]] void* end;
  if (width == PyUnicode_1BYTE_KIND) {
    end = write_text(output, wide, static_cast<uint8_t*>(data) + wide.head_length);
  } else if (width == PyUnicode_2BYTE_KIND) {
    end = write_text(output, wide, static_cast<uint16_t*>(data) + wide.head_length);
  } else {
    end = write_text(output, wide, static_cast<uint32_t*>(data) + wide.head_length);
  }
  TAVRIK_ASSERT(end == static_cast<uint8_t*>(data) + need * width);
  wide.head_length = need;
  output.set_end(output.data);
  wide.parts.truncate(0);
  wide.surplus = 0;
}

// A str of the first `length` characters of `str` in a block of their own
// (new reference), or nullptr, with no exception set, when there is no
// memory for one.
PyObject* copy_head(PyObject* str, size_t length, uint8_t kind) {
  PyObject* copy = PyUnicode_New(static_cast<Py_ssize_t>(length), max_char_of(kind));
  if (!copy) {
    PyErr_Clear();
    return nullptr;
  }
  std::memcpy(PyUnicode_DATA(copy), PyUnicode_DATA(str), length * kind);
  return copy;
}

// The head, as the finished str of its characters (new reference). A long
// head keeps its block, as ByteBuffer's results do (kKeepBlockFrom), unless
// an estimate of the text overshot it by more than twice: that room is
// given back. A long block is given back whole, its characters copied into
// one of their own, and not shrunk in place: shrunk, it would be freed below
// the size it was made at, and every later call of the same text would map,
// and fault in, its block again (see kKeepBlockFrom), which costs far more
// than the copy.
PyRef finish_head(WideText& wide) {
  PyObject* str = wide.head.release();
  size_t length = wide.head_length;
  size_t capacity = wide.head_capacity;
  uint8_t kind = wide.head_kind;
  wide.head_length = wide.head_capacity = 0;
  if (capacity == length) return PyRef::steal(str);
  bool long_block = capacity * kind >= kKeepBlockFrom;
  if (long_block && capacity <= 2 * length && cpython::shorten_str_in_place(str, static_cast<Py_ssize_t>(length))) {
    return PyRef::steal(str);
  }
  if (long_block) {
    if (PyObject* copy = copy_head(str, length, kind)) {
      Py_DECREF(str);
      return PyRef::steal(copy);
    }
  }
  if (PyUnicode_Resize(&str, static_cast<Py_ssize_t>(length)) < 0) allocation_failed(length * kind);
  return PyRef::steal(str);
}

// Text that a Fragment brought non-ASCII bytes into, as the whole UTF-8 with
// the head and the wide parts in place, decoded by the interpreter.
[[gnu::noinline]] Expected<PyRef> opaque_str(const EncodedText& text, const WideText& wide) {
  ByteBuffer utf8;
  // Code units of strings, which hold no surrogate, at most 4 bytes each.
  auto append_units = [&](const auto* units, size_t n) {
    utf8.reserve(4 * n);
    utf8.set_end(utf8.end() + utf8_encode(units, n, utf8.end()));
  };
  if (wide.head) {
    const void* head = PyUnicode_DATA(wide.head.get());
    if (wide.head_kind == PyUnicode_1BYTE_KIND) {
      append_units(static_cast<const uint8_t*>(head), wide.head_length);
    } else if (wide.head_kind == PyUnicode_2BYTE_KIND) {
      append_units(static_cast<const uint16_t*>(head), wide.head_length);
    } else {
      append_units(static_cast<const uint32_t*>(head), wide.head_length);
    }
  }
  size_t at = 0;
  for (size_t i = 0; i < wide.parts.size(); ++i) {
    const WidePart& part = wide.parts.data()[i];
    append_units(text.bytes.data + at, part.end - at);
    at = part.stop();
    if (part.kind == 0) {
      utf8.append(text.bytes.data + part.start, part.count);
    } else if (part.kind == 2) {
      append_units(part_units<uint16_t>(text.bytes, part), part.count);
    } else {
      append_units(part_units<uint32_t>(text.bytes, part), part.count);
    }
  }
  append_units(text.bytes.data + at, text.bytes.length - at);
  PyObject* str =
      PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(utf8.data), static_cast<Py_ssize_t>(utf8.length));
  if (!str) return Error::fetch();
  return PyRef::steal(str);
}

}  // namespace

void move_text_to_str(ByteBuffer& output, uint8_t width, WideText& wide, double share) {
  move_text(output, width, wide, false, share);
}

Expected<PyRef> text_to_str(EncodedText& text, WideText& wide) {
  if (text.width == EncodedText::kOpaque) return opaque_str(text, wide);
  if (text.width == PyUnicode_1BYTE_KIND && text.bytes.result() == ByteBuffer::Result::Latin1Str) {
    TAVRIK_ASSERT(!wide.head && wide.parts.empty());
    return PyRef::steal(text.bytes.take_str());
  }
  // A str is stored at the narrowest width that holds its characters, which
  // the strings written (themselves stored so) determine.
  move_text(text.bytes, text.width, wide, true, 0);
  TAVRIK_ASSERT(wide.head_length == text.code_points);
  return finish_head(wide);
}

}  // namespace tavrik
