// The encoder driver: an explicit stack of frames walks the object graph and
// writes compact JSON into a ByteBuffer.
#include "ser/ser.hpp"

#include <cstring>
#include <utility>

#include "core/cpython.hpp"
#include "fragment/fragment.hpp"
#include "ser/dict_walk.hpp"
#include "ser/digits.hpp"
#include "ser/escape.hpp"
#include "ser/float_format.hpp"
#include "ser/seen_stack.hpp"
#include "ser/wide.hpp"
#include "simd/simd.hpp"

namespace tavrik {
namespace {

// ---- State, frames and outcomes ---------------------------------------------

enum class FrameTag : uint8_t { List, Tuple, Dict };

// One open non-empty container. Sequences use `index` (next element) and
// `bound` (length at opening); dicts use `index` as the DictWalk position,
// `bound` as the size at opening and `expected` as the entries still expected.
struct EncodeFrame {
  PyObject* container;  // strong reference owned by the frame
  Py_ssize_t index;
  Py_ssize_t bound;
  Py_ssize_t expected;
  FrameTag tag;
};

struct EncoderState {
  ByteBuffer output;
  SeenStack* seen;  // the cycle check, when it has started
  PyObject* hook;   // borrowed function object or nullptr
  WorkStack<EncodeFrame, 4> stack;
  Error error;  // the failure, when an outcome is Failed
  // The cycle check that starts once kCheckFromDepth containers are open
  // (see encode_json), or nullptr.
  SeenStack* deferred_seen = nullptr;
  // For dumps: the parts of the output in other units (WideText).
  WideText* wide = nullptr;
  // The widest str storage among the non-ASCII strings (EncodedText).
  uint8_t width = 0;
  // For dumps, the output length from which its text moves on into the
  // result str (move_long_text); SIZE_MAX while it may not: always for
  // dumpb, while the text is all ASCII, and once it is kOpaque.
  size_t move_text_from = SIZE_MAX;
};

enum class Step : uint8_t {
  Written,      // the value's text is complete
  Descend,      // a container was opened (its frame is on the stack, its opening
                // text written) or the top frame moved on; write `child` next
  Unsupported,  // no JSON form; nothing written
  Failed,       // state.error holds the failure
};

// Kept to two words so that it travels in registers. `child` is a new
// reference for Descend and the value's type (new reference) for Unsupported.
struct WriteOutcome {
  Step step;
  PyObject* child;
};

constexpr WriteOutcome kWritten{Step::Written, nullptr};
constexpr WriteOutcome kFailed{Step::Failed, nullptr};

WriteOutcome fail(EncoderState& st, Error error) {
  st.error = std::move(error);
  return kFailed;
}

// ---- Type names for messages ------------------------------------------------

// Returns `text` with every lone surrogate replaced by U+FFFD (new reference).
PyObject* replace_surrogates(PyObject* text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  Py_UCS4* chars = static_cast<Py_UCS4*>(checked_realloc(nullptr, (n ? n : 1) * sizeof(Py_UCS4)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
    chars[i] = (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c;
  }
  // FromKindAndData picks the narrowest representation, as str requires.
  PyObject* out = must(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, n));
  PyMem_Free(chars);
  return out;
}

// str(type) for an error message (new reference).
PyRef format_type_name(PyObject* type) {
  // A metaclass's __str__ may be Python code.
  PyObject* text = call_guarded(" while formatting a type", [&] { return PyObject_Str(type); });
  if (!text) {
    PyErr_WriteUnraisable(type);
    PyRef meta_name = PyRef::steal(PyType_GetName(Py_TYPE(type)));
    if (!meta_name) {
      PyErr_Clear();
      return PyRef::steal(must(PyUnicode_FromString("<unprintable object>")));
    }
    return PyRef::steal(must(PyUnicode_FromFormat("<unprintable %U object>", meta_name.get())));
  }
  PyRef owned = PyRef::steal(text);
  if (PyUnicode_AsUTF8AndSize(text, nullptr)) return owned;
  PyErr_Clear();
  return PyRef::steal(replace_surrogates(text));
}

Error type_error_value(const char* format, PyObject* type) {
  PyRef name = format_type_name(type);
  return Error::deferred(PyExc_ValueError, PyRef::steal(must(PyUnicode_FromFormat(format, name.get()))));
}

// ---- Strings ----------------------------------------------------------------

// A str whose storage has no UTF-8 form (a lone surrogate): the
// interpreter's own UnicodeEncodeError, from its encoder. Drops the
// unfinished string from the output.
[[gnu::noinline, gnu::cold]] bool fail_encoding(EncoderState& st, PyObject* str, size_t mark) {
  st.output.set_end(st.output.data + mark);
  // Held: the exception's creation may run the garbage collector, and so
  // finalizers, while the caller may hold only a borrowed reference.
  PyRef held = PyRef::borrow(str);
  if (PyUnicode_AsUTF8AndSize(held.get(), nullptr)) invariant_broken("a str without UTF-8 form was encoded");
  st.error = Error::fetch();
  return false;
}

// For dumps: from this many bytes on, the output's text moves on into the
// result str (move_text_to_str) at the next point where no part is being
// written. The output then stays a small block (32 KiB for most documents),
// and the result str is the only large block of the call. With a second
// large one (the output had grown to 128 KiB), a result of a few hundred KB
// took the heap past glibc's trim threshold on every call, which gave the
// memory back and faulted it in again on the next (a loop of dumps of 200 KB
// of CJK text took 4.5 times as long).
constexpr size_t kMoveTextFrom = 16 * 1024;

// The share of the document that is written, judged by how far the open
// containers have come: each has written the elements before the one it is
// on, which has come as far as the containers above it. Exact for a
// document of alike elements; 0 before the first element is done.
[[gnu::noinline, gnu::cold]] double written_share(const EncoderState& st) {
  double share = 0, scale = 1;
  for (size_t i = 0; i < st.stack.size(); ++i) {
    const EncodeFrame& frame = st.stack.data()[i];
    // 1 + the elements before the current one: a dict counts its entries
    // fetched, a sequence's index is past its current element.
    Py_ssize_t current = frame.tag == FrameTag::Dict ? frame.bound - frame.expected : frame.index;
    if (frame.bound <= 0 || current <= 0 || current > frame.bound) break;
    // The first of two elements is taken as all of the container: a big
    // value beside a little metadata is the usual shape of such a wrapper,
    // and an estimate too low costs a resize where one too high costs a copy
    // (finish_head).
    if (frame.bound == 2 && current == 1) continue;
    scale /= static_cast<double>(frame.bound);
    share += static_cast<double>(current - 1) * scale;
  }
  return share;
}

// For dumps: moves a long output's text into the result str, with the share
// of the document written so far while the result is still to be made, from
// which it can be made big enough at once instead of growing (and being
// copied) several times. One compare where nothing moves, as it runs for
// every value that the driver descends into.
inline void move_long_text(EncoderState& st) {
  if (st.output.length >= st.move_text_from) [[unlikely]] {
    TAVRIK_ASSERT(st.wide && st.width != 0 && st.width != EncodedText::kOpaque);
    move_text_to_str(st.output, st.width, *st.wide, st.wide->head ? 0 : written_share(st));
  }
}

// For dumps: writes a str of two- or four-byte storage as a part in its own
// units, after padding to a multiple of 4 bytes, so that they are aligned.
bool write_wide_str(EncoderState& st, PyObject* str, int kind, const void* data, size_t length) {
  size_t end = st.output.length;
  // Zeros up to the next multiple of 4, written as one word and kept in part.
  st.output.reserve(4);
  std::memset(st.output.end(), 0, 4);
  st.output.set_end(st.output.end() + (-end & 3));
  size_t start = st.output.length;
  bool ok;
  if (kind == PyUnicode_2BYTE_KIND) {
    const uint16_t* units = static_cast<const uint16_t*>(data);
    ok = (length <= 16 && cpython::readable_before_chars(str, cpython::kReadBefore2Byte) &&
          quote_short_wide(st.output, units, length)) ||
         escape_wide(st.output, units, length);
  } else {
    ok = escape_wide(st.output, static_cast<const uint32_t*>(data), length);
  }
  if (!ok) return fail_encoding(st, str, end);
  size_t count = (st.output.length - start) / static_cast<size_t>(kind);
  st.wide->parts.push(WidePart{end, start, count, static_cast<uint8_t>(kind)});
  st.wide->surplus += st.output.length - end - count;
  return true;
}

// Writes a str (or subclass) from its own storage: ASCII text as it is,
// other text converted to UTF-8 on the way, without asking the interpreter
// for a UTF-8 copy (which it would keep in the str). For dumps, one-byte
// storage is written as it is too, and wider storage goes to a wide part.
[[gnu::noinline]] bool write_str_from_storage(EncoderState& st, PyObject* str) {
  const void* data = PyUnicode_DATA(str);
  size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(str));
  if (PyUnicode_IS_ASCII(str)) {
    escape_str(st.output, static_cast<const uint8_t*>(data), length);
    return true;
  }
  int kind = PyUnicode_KIND(str);
  if (kind > st.width) st.width = static_cast<uint8_t>(kind);
  if (st.wide) {
    // While all text is of one-byte storage, the output's own str takes it
    // and becomes the result: nothing moves. Wider text may move, unless a
    // Fragment made it kOpaque (only the interpreter's decoder reads that).
    if (st.width == PyUnicode_1BYTE_KIND && st.output.hold_latin1()) {
      TAVRIK_ASSERT(st.move_text_from == SIZE_MAX);
    } else if (st.width != EncodedText::kOpaque) {
      st.move_text_from = kMoveTextFrom;
    }
    move_long_text(st);
    if (kind != PyUnicode_1BYTE_KIND) return write_wide_str(st, str, kind, data, length);
    // One-byte storage as it is: only bytes below 0x80 are escaped.
    if (length <= kShortText && cpython::readable_before_chars(str, cpython::kReadBefore1Byte)) {
      st.output.reserve(kShortRoom);
      if (uint8_t* end = quote_short_at(st.output.end(), static_cast<const uint8_t*>(data), length, false)) {
        st.output.set_end(end);
        return true;
      }
    }
    escape_str(st.output, static_cast<const uint8_t*>(data), length);
    return true;
  }
  size_t mark = st.output.length;
  bool ok = kind == PyUnicode_1BYTE_KIND   ? escape_units(st.output, static_cast<const uint8_t*>(data), length)
            : kind == PyUnicode_2BYTE_KIND ? escape_units(st.output, static_cast<const uint16_t*>(data), length)
                                           : escape_units(st.output, static_cast<const uint32_t*>(data), length);
  return ok || fail_encoding(st, str, mark);
}

// Writes a str (or subclass) that is short clean text in a compact ASCII str
// (most keys and many values) at dst, as quote_short_at does; nullptr, with
// nothing written, for any other.
inline uint8_t* quote_short_str_at(uint8_t* dst, PyObject* str, bool colon) {
  size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(str));
  if (!cpython::is_compact_ascii(str) || length > kShortText) return nullptr;
  return quote_short_at(dst, cpython::compact_ascii_data(str), length, colon);
}

// Appends a str as quote_short_str_at writes it; false, with nothing
// written, for any other.
inline bool quote_short_str(EncoderState& st, PyObject* str) {
  st.output.reserve(kShortRoom);
  uint8_t* end = quote_short_str_at(st.output.end(), str, false);
  if (!end) return false;
  st.output.set_end(end);
  return true;
}

// Writes a str (or subclass).
inline bool write_str(EncoderState& st, PyObject* str) {
  return quote_short_str(st, str) || write_str_from_storage(st, str);
}

// ---- Numbers ----------------------------------------------------------------

inline void write_u64(ByteBuffer& out, uint64_t magnitude, bool negative) {
  out.reserve(kMaxIntText);
  out.set_end(reinterpret_cast<uint8_t*>(format_u64(reinterpret_cast<char*>(out.end()), magnitude, negative)));
}

inline void write_i64(ByteBuffer& out, int64_t v) {
  out.reserve(kMaxIntText);
  out.set_end(reinterpret_cast<uint8_t*>(format_i64(reinterpret_cast<char*>(out.end()), v)));
}

// Writes a compact int (PyUnstable_Long_IsCompact) at out, as format_i64
// does.
inline char* format_compact_int(char* out, PyObject* value) {
  cpython::IntParts parts = cpython::compact_int_parts(value);
  return format_u64(out, parts.magnitude, parts.negative);
}

// Writes an int outside the 64-bit ranges as its value's decimal digits,
// through int's own conversion, so that a subclass's __str__ or __repr__
// cannot put other text into the output. Fails with the interpreter's
// ValueError beyond sys.set_int_max_str_digits.
[[gnu::noinline]] bool write_big_int(EncoderState& st, PyObject* value) {
  // Beyond a few thousand digits the conversion runs Python code.
  PyRef text = PyRef::steal(call_guarded(" while converting an int", [&] { return PyLong_Type.tp_repr(value); }));
  if (!text) {
    st.error = Error::fetch();
    return false;
  }
  // The digits, with a '-' for a negative value: always a compact ASCII str.
  TAVRIK_ASSERT(PyUnicode_IS_COMPACT_ASCII(text.get()));
  st.output.append(PyUnicode_DATA(text.get()), static_cast<size_t>(PyUnicode_GET_LENGTH(text.get())));
  return true;
}

// Writes an int (or subclass) whose value is not compact: from -2^63 to
// 2^64 - 1 without Python code or objects; larger ones through int's own
// decimal conversion.
[[gnu::noinline]] bool write_wide_int(EncoderState& st, PyObject* value) {
  if (cpython::IntParts parts; cpython::two_digit_int_parts(value, parts)) {
    write_u64(st.output, parts.magnitude, parts.negative);
    return true;
  }
  int overflow = 0;
  long long s = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) {
    write_i64(st.output, s);
    return true;
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(value);
    if (u != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
      write_u64(st.output, u, false);
      return true;
    }
    PyErr_Clear();  // beyond 64 bits: the interpreter's OverflowError
  }
  return write_big_int(st, value);
}

// Writes an int (or subclass) from its value; a compact one (one internal
// digit, the common case) inline.
inline bool write_int(EncoderState& st, PyObject* value) {
  PyLongObject* number = reinterpret_cast<PyLongObject*>(value);
  if (!PyUnstable_Long_IsCompact(number)) return write_wide_int(st, value);
  st.output.reserve(kMaxIntText);
  st.output.set_end(reinterpret_cast<uint8_t*>(format_compact_int(reinterpret_cast<char*>(st.output.end()), value)));
  return true;
}

[[gnu::cold]] bool fail_non_finite(EncoderState& st) {
  st.error = Error::deferred(PyExc_ValueError, "non-finite floating point number");
  return false;
}

bool write_float(EncoderState& st, PyObject* value) {
  // Formatted in place: the formatter writes at most kMaxFloatText bytes.
  st.output.reserve(kMaxFloatText);
  char* end = format_double(PyFloat_AS_DOUBLE(value), reinterpret_cast<char*>(st.output.end()));
  if (end == nullptr) [[unlikely]]
    return fail_non_finite(st);
  st.output.set_end(reinterpret_cast<uint8_t*>(end));
  return true;
}

// Whether `type` is that of an exact list or tuple.
inline bool is_sequence_type(PyTypeObject* type) { return type == &PyList_Type || type == &PyTuple_Type; }

// Whether `item` is a number that write_number_run takes: an exact float,
// or an exact int of one internal digit.
bool is_run_number(PyObject* item) {
  return Py_IS_TYPE(item, &PyFloat_Type) ||
         (Py_IS_TYPE(item, &PyLong_Type) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item)));
}

// format_compact_int for the numbers of a short sequence, as a call:
// inlined there, it takes the registers of the loops over a line's points
// (three instructions more per float).
[[gnu::noinline]] char* format_point_int(char* at, PyObject* item) { return format_compact_int(at, item); }

// Writes a number (is_run_number) at `at`, an int with FormatInt, and
// returns the end of its text, or nullptr for a non-finite float. At most
// kMaxFloatText bytes from `at` are written.
template <char* (*FormatInt)(char*, PyObject*) = format_compact_int>
[[gnu::always_inline]] inline char* format_run_number(char* at, PyObject* item) {
  static_assert(kMaxIntText <= kMaxFloatText);
  return Py_IS_TYPE(item, &PyFloat_Type) ? format_double(PyFloat_AS_DOUBLE(item), at) : FormatInt(at, item);
}

// Writes the run of numbers (is_run_number) that starts at items[i]
// (i < bound), each after a ',' unless it is item 0; returns the index of
// the first item after the run, or -1 for a non-finite float. The numbers of
// a block share one reservation, and the write position stays in a register
// from one to the next instead of going through the buffer's length.
Py_ssize_t write_number_run(EncoderState& st, PyObject* const* items, Py_ssize_t i, Py_ssize_t bound) {
  constexpr Py_ssize_t kBlock = 16;
  for (;;) {
    Py_ssize_t stop = bound - i < kBlock ? bound : i + kBlock;
    st.output.reserve(static_cast<size_t>(stop - i) * (kMaxFloatText + 1));
    char* p = reinterpret_cast<char*>(st.output.end());
    for (; i < stop; ++i) {
      PyObject* item = items[i];
      *p = ',';                         // kept by advancing past it, for all items but the first
      if (!is_run_number(item)) break;  // the run ends at items[i]
      p = format_run_number(p + (i > 0), item);
      if (p == nullptr) [[unlikely]]
        return fail_non_finite(st), -1;
    }
    st.output.set_end(reinterpret_cast<uint8_t*>(p));
    if (i < stop || i == bound) return i;
  }
}

// ---- Dict keys --------------------------------------------------------------

// Writes a dict key as a JSON string followed by ':'.
bool write_key(EncoderState& st, PyObject* key) {
  PyTypeObject* type = Py_TYPE(key);
  if (PyType_FastSubclass(type, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    if (!write_str(st, key)) return false;
  } else if (key == Py_True) {
    st.output.append("\"true\"", 6);
  } else if (key == Py_False) {
    st.output.append("\"false\"", 7);
  } else if (PyType_FastSubclass(type, Py_TPFLAGS_LONG_SUBCLASS)) {
    st.output.push('"');
    if (!write_int(st, key)) return false;
    st.output.push('"');
  } else if (key == Py_None) {
    st.output.append("\"null\"", 6);
  } else {
    st.error = type_error_value("cannot serialize key type: %U", reinterpret_cast<PyObject*>(type));
    return false;
  }
  st.output.push(':');
  return true;
}

// ---- Containers -------------------------------------------------------------

// How deep a document gets before a deferred cycle check starts.
constexpr size_t kCheckFromDepth = 64;

// Starts the deferred cycle check with the containers open now, bottom
// first; fails when one is open twice (a cycle).
[[gnu::noinline, gnu::cold]] bool start_cycle_check(EncoderState& st) {
  st.seen = std::exchange(st.deferred_seen, nullptr);
  for (size_t i = 0; i < st.stack.size(); ++i) {
    if (!st.seen->enter(reinterpret_cast<uintptr_t>(st.stack[i].container))) {
      st.error = Error::deferred(PyExc_ValueError, "cycle detected");
      return false;
    }
  }
  return true;
}

[[gnu::always_inline]] inline bool enter_container(EncoderState& st, PyObject* container) {
  if (!st.seen) {
    if (!st.deferred_seen || st.stack.size() < kCheckFromDepth) [[likely]]
      return true;
    if (!start_cycle_check(st)) return false;
  }
  if (!st.seen->enter(reinterpret_cast<uintptr_t>(container))) [[unlikely]] {
    st.error = Error::deferred(PyExc_ValueError, "cycle detected");
    return false;
  }
  return true;
}

void leave_container(EncoderState& st) {
  if (st.seen) st.seen->pop();
}

Py_ssize_t sequence_bound(const EncodeFrame& frame) {
  if (frame.tag == FrameTag::Tuple) return frame.bound;
  Py_ssize_t now = PyList_GET_SIZE(frame.container);
  return now < frame.bound ? now : frame.bound;
}

enum class Inline : uint8_t { No, Written, Failed };

// Writes an empty exact list, tuple or dict. It holds nothing that could make
// a cycle: the cycle check would enter and leave it at once.
inline void write_empty(EncoderState& st, PyTypeObject* type) {
  st.output.append(type == &PyDict_Type ? "{}" : "[]", 2);
}

// Writes `value` (borrowed) when writing it runs no Python code and creates
// no object that could set off the garbage collector (so nothing can change
// the container that lends it): an exact str, float or 64-bit int, None, a
// boolean, or an empty exact list, tuple or dict. Anything else is left to
// the driver (No).
[[gnu::always_inline]] inline Inline write_plain_scalar(EncoderState& st, PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  bool ok;
  if (type == &PyUnicode_Type) {
    ok = write_str(st, value);
  } else if (type == &PyFloat_Type) {
    ok = write_float(st, value);
  } else if (type == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
    ok = write_int(st, value);
  } else if (value == Py_None) {
    st.output.append("null", 4);
    ok = true;
  } else if (value == Py_True) {
    st.output.append("true", 4);
    ok = true;
  } else if (value == Py_False) {
    st.output.append("false", 5);
    ok = true;
  } else if (cpython::IntParts parts; type == &PyLong_Type && cpython::two_digit_int_parts(value, parts)) {
    write_u64(st.output, parts.magnitude, parts.negative);
    ok = true;
  } else if (type == &PyDict_Type ? PyDict_GET_SIZE(value) == 0 : is_sequence_type(type) && Py_SIZE(value) == 0) {
    write_empty(st, type);
    ok = true;
  } else {
    return Inline::No;
  }
  return ok ? Inline::Written : Inline::Failed;
}

// Writes a dict's '{' and pushes its frame, none of its entries taken yet.
void push_dict_frame(EncoderState& st, PyObject* dict) {
  st.output.push('{');
  Py_ssize_t size = PyDict_GET_SIZE(dict);
  st.stack.push(EncodeFrame{Py_NewRef(dict), 0, size, size, FrameTag::Dict});
}

// The items of a list or tuple, by its frame tag.
PyObject* const* sequence_items(FrameTag tag, PyObject* sequence) {
  return tag == FrameTag::Tuple ? reinterpret_cast<PyTupleObject*>(sequence)->ob_item
                                : reinterpret_cast<PyListObject*>(sequence)->ob_item;
}

// The frame tag of an exact list or tuple.
FrameTag sequence_tag(PyObject* sequence) {
  return Py_IS_TYPE(sequence, &PyList_Type) ? FrameTag::List : FrameTag::Tuple;
}

// The write position of a loop over a dict's entries or a line's points, kept
// out of the output from one to the next, and the end of the room made for it.
struct EntryCursor {
  uint8_t* at;
  uint8_t* room_end;

  void load(ByteBuffer& out) {
    at = out.end();
    room_end = out.data + out.capacity;
  }
  void store(ByteBuffer& out) const { out.set_end(at); }
};

// Up to this many numbers make a sequence that write_number_sequence takes.
constexpr Py_ssize_t kShortSequence = 16;

// Room for the text of a sequence of `size` numbers (at most kShortSequence)
// and a ',' before it.
size_t number_sequence_room(Py_ssize_t size) { return 2 + static_cast<size_t>(size) * (kMaxFloatText + 1); }

// Writes the text of a sequence of `bound` numbers (0 < bound <=
// kShortSequence) at p, in room made for it: each number followed by a ','
// that the last one's ']' replaces. Written, with p moved to the end; No at
// the first item that is not a number (is_run_number), or Failed at a
// non-finite float, with nothing taken as written.
[[gnu::always_inline]] inline Inline format_number_sequence(EncoderState& st, PyObject* const* items, Py_ssize_t bound,
                                                            char*& p) {
  char* at = p;
  *at++ = '[';
  for (Py_ssize_t i = 0; i < bound; ++i) {
    PyObject* item = items[i];
    if (!is_run_number(item)) return Inline::No;
    at = format_run_number<format_point_int>(at, item);
    if (at == nullptr) [[unlikely]] {
      fail_non_finite(st);
      return Inline::Failed;
    }
    *at++ = ',';
  }
  at[-1] = ']';
  p = at;
  return Inline::Written;
}

// Writes a non-empty exact list or tuple of at most kShortSequence items that
// are all numbers, such as a coordinate pair: with nothing in it that could
// close a cycle, it needs neither a frame nor the cycle check. It is written
// in a single reservation, and the output's length is set only at the end:
// any other sequence, met at its first item that is not a number, leaves
// nothing written (No).
[[gnu::noinline]] Inline write_number_sequence(EncoderState& st, PyObject* sequence) {
  Py_ssize_t bound = Py_SIZE(sequence);
  PyObject* const* items = sequence_items(sequence_tag(sequence), sequence);
  st.output.reserve(number_sequence_room(bound));
  char* p = reinterpret_cast<char*>(st.output.end());
  Inline written = format_number_sequence(st, items, bound, p);
  if (written == Inline::Written) st.output.set_end(reinterpret_cast<uint8_t*>(p));
  return written;
}

// Writes the elements of an open list or tuple from items[i] (i < bound) on
// for as long as they are sequences that write_number_sequence takes, such as
// the points of a line, each after a ',' unless it is item 0; returns the
// index of the first element not written, or -1 for a non-finite float. The
// write position stays in a cursor from one element to the next.
[[gnu::noinline]] Py_ssize_t write_number_sequences(EncoderState& st, PyObject* const* items, Py_ssize_t i,
                                                    Py_ssize_t bound) {
  EntryCursor c;
  c.load(st.output);
  for (; i < bound; ++i) {
    PyObject* sequence = items[i];
    PyTypeObject* type = Py_TYPE(sequence);
    Py_ssize_t size = Py_SIZE(sequence);
    // Spelled out: through is_sequence_type, GCC lays this loop out with six
    // more instructions per point.
    if ((type != &PyList_Type && type != &PyTuple_Type) || size == 0 || size > kShortSequence) break;
    PyObject* const* numbers = sequence_items(sequence_tag(sequence), sequence);
    size_t room = number_sequence_room(size);
    if (static_cast<size_t>(c.room_end - c.at) < room) [[unlikely]] {
      c.store(st.output);
      st.output.reserve(room);
      c.load(st.output);
    }
    char* p = reinterpret_cast<char*>(c.at);
    *p = ',';  // kept by advancing past it, for all elements but the first
    p += i > 0;
    Inline written = format_number_sequence(st, numbers, size, p);
    if (written == Inline::Failed) return -1;
    if (written == Inline::No) break;
    c.at = reinterpret_cast<uint8_t*>(p);
  }
  c.store(st.output);
  return i;
}

// Opens a list or tuple and writes its leading plain scalars and, without a
// hook (see walk), the short sequences of numbers among them: Written when
// they are all it holds (closed again, no frame needed), else its frame is
// pushed and `pending` is the first other element (borrowed: the frame holds
// the sequence), which is next to write (No).
Inline open_sequence(EncoderState& st, FrameTag tag, PyObject* container, PyObject*& pending) {
  st.output.push('[');
  Py_ssize_t bound = Py_SIZE(container);
  PyObject* const* items = sequence_items(tag, container);
  // Writing plain scalars runs no Python code: the size and items hold.
  for (Py_ssize_t i = 0; i < bound; ++i) {
    if (is_run_number(items[i])) {
      i = write_number_run(st, items, i, bound);
      if (i < 0) return Inline::Failed;
      if (i == bound) break;
    } else if (!st.hook && is_sequence_type(Py_TYPE(items[i]))) {
      i = write_number_sequences(st, items, i, bound);
      if (i < 0) return Inline::Failed;
      if (i == bound) break;
    }
    if (i > 0) st.output.push(',');
    Inline written = write_plain_scalar(st, items[i]);
    if (written == Inline::Failed) return Inline::Failed;
    if (written == Inline::No) {
      st.stack.push(EncodeFrame{Py_NewRef(container), i + 1, bound, 0, tag});
      pending = items[i];
      return Inline::No;
    }
  }
  st.output.push(']');
  leave_container(st);
  return Inline::Written;
}

// Opens an exact list or tuple met inside an open container, as
// open_sequence does, with its entry in the cycle check.
[[gnu::noinline]] Inline open_checked_sequence(EncoderState& st, PyObject* sequence, PyObject*& pending) {
  if (!enter_container(st, sequence)) return Inline::Failed;
  return open_sequence(st, sequence_tag(sequence), sequence, pending);
}

// Whether write_number_sequence may take a non-empty exact list or tuple:
// it is short and starts with a number.
inline bool may_be_number_sequence(PyObject* sequence) {
  TAVRIK_ASSERT(Py_SIZE(sequence) > 0);
  return Py_SIZE(sequence) <= kShortSequence && is_run_number(sequence_items(sequence_tag(sequence), sequence)[0]);
}

// Opens a non-empty exact list or tuple met inside an open container, as
// open_sequence does: a short one of numbers by write_number_sequence.
Inline open_nested_sequence(EncoderState& st, PyObject* sequence, PyObject*& pending) {
  if (may_be_number_sequence(sequence)) {
    if (Inline written = write_number_sequence(st, sequence); written != Inline::No) return written;
  }
  return open_checked_sequence(st, sequence, pending);
}

// Room made once per entry for a ',', a short key and a plain scalar value.
constexpr size_t kEntryRoom = 1 + 2 * kShortRoom;
static_assert(kShortRoom >= kMaxFloatText && kShortRoom >= kMaxIntText);

// Writes an entry's key, an exact str, and its ':' at the cursor, after a
// ',' unless it is the dict's first; false when the key fails.
[[gnu::always_inline]] inline bool write_str_key(EncoderState& st, EntryCursor& c, PyObject* key, bool first) {
  if (static_cast<size_t>(c.room_end - c.at) < kEntryRoom) [[unlikely]] {
    c.store(st.output);
    st.output.reserve(kEntryRoom);
    c.load(st.output);
  }
  *c.at = ',';  // kept by advancing past it, for all entries but the first
  if (uint8_t* end = quote_short_str_at(c.at + !first, key, true)) {
    c.at = end;
    return true;
  }
  c.store(st.output);
  if (!first) st.output.push(',');
  if (!write_str(st, key)) return false;
  st.output.push(':');
  st.output.reserve(kShortRoom);
  c.load(st.output);
  return true;
}

// Writes an entry's value at the cursor when it is one of the scalars that
// the entry loops write in place (an exact str, a compact int, None, a
// boolean); No, with nothing written, for any other.
[[gnu::always_inline]] inline Inline write_entry_scalar(EncoderState& st, EntryCursor& c, PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) {
    if (uint8_t* end = quote_short_str_at(c.at, value, false)) {
      c.at = end;
      return Inline::Written;
    }
    c.store(st.output);
    if (!write_str_from_storage(st, value)) return Inline::Failed;
    c.load(st.output);
  } else if (type == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
    c.at = reinterpret_cast<uint8_t*>(format_compact_int(reinterpret_cast<char*>(c.at), value));
  } else if (value == Py_None) {
    std::memcpy(c.at, "null", 4);
    c.at += 4;
  } else if (value == Py_True) {
    std::memcpy(c.at, "true", 4);
    c.at += 4;
  } else if (value == Py_False) {
    std::memcpy(c.at, "false", 5);
    c.at += 5;
  } else {
    return Inline::No;
  }
  return Inline::Written;
}

// Opens a non-empty exact dict of str keys (DictWalk::reads_str_keys) met
// inside an open container, as walk opens a dict, and writes its entries for
// as long as they need no step of the driver: Written when that is all it
// holds (closed again). Until a value may hold a container (anything but a
// plain scalar or a short sequence of numbers), the dict has neither a frame
// nor its entry in the cycle check, as nothing in it so far could close a
// cycle. At such a value both are made: a list or tuple is then opened in
// place, and anything else is `pending` (borrowed: the frame holds the dict),
// the next value to write, its key written (No), as is an element that a
// sequence opened here stopped at (its own frame pushed above the dict's).
[[gnu::noinline]] Inline open_nested_dict(EncoderState& st, PyObject* dict, PyObject*& pending) {
  TAVRIK_ASSERT(DictWalk::reads_str_keys(dict));
  move_long_text(st);
  Py_ssize_t size = PyDict_GET_SIZE(dict);
  EncodeFrame local{dict, 0, size, size, FrameTag::Dict};
  EncodeFrame* frame = &local;  // the stack's top once the dict has a frame
  st.output.push('{');
  EntryCursor c;
  c.load(st.output);
  PyObject *key, *value;
  DictWalk entries(dict, DictWalk::StrKeys{});
  bool first = true;
  // Nothing written here runs Python code: the dict's size and entries hold.
  while (entries.next(frame->index, key, value)) {
    entries.prefetch(frame->index + 1);
    --frame->expected;
    if (!write_str_key(st, c, key, first)) return Inline::Failed;
    first = false;
    Inline written = write_entry_scalar(st, c, value);
    if (written == Inline::No) {
      c.store(st.output);
      // Containers first, as they would fail every scalar test. Empty ones
      // and short number sequences need no frame either.
      PyTypeObject* type = Py_TYPE(value);
      bool sequence = is_sequence_type(type);
      if (sequence) {
        if (Py_SIZE(value) == 0) {
          write_empty(st, type);
          written = Inline::Written;
        } else if (may_be_number_sequence(value)) {
          written = write_number_sequence(st, value);
        }
      } else if (type == &PyDict_Type) {
        if (PyDict_GET_SIZE(value) == 0) {
          write_empty(st, type);
          written = Inline::Written;
        }
      } else {
        written = write_plain_scalar(st, value);
      }
      if (written == Inline::No) {
        if (frame == &local) {
          if (!enter_container(st, dict)) return Inline::Failed;
          local.container = Py_NewRef(dict);
          st.stack.push(local);
          frame = &st.stack.top();
        }
        if (!sequence) {
          pending = value;
          return Inline::No;
        }
        // A sequence that closes here pushes no frame, so `frame` holds.
        written = open_checked_sequence(st, value, pending);
        if (written == Inline::No) return Inline::No;
      }
      c.load(st.output);
    }
    if (written == Inline::Failed) return Inline::Failed;
  }
  c.store(st.output);
  st.output.push('}');
  if (frame != &local) {
    leave_container(st);
    Py_DECREF(st.stack.pop().container);
  }
  return Inline::Written;
}

// Writes an element, or a dict's value, met by walk in an open container
// when that needs no step of the driver: a plain scalar, an empty container,
// or (without a hook, see walk) an exact list, tuple or dict of str keys,
// opened in place. Otherwise `child` is what comes next (No): the value
// itself, for walk to open (a dict of other keys) or to hand to the driver,
// or what a container opened here stopped at (its frame pushed). Containers
// are tested first, as they would fail every scalar test.
[[gnu::always_inline]] inline Inline write_element(EncoderState& st, PyObject* value, PyObject*& child) {
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyDict_Type) {
    if (PyDict_GET_SIZE(value) == 0) {
      write_empty(st, type);
      return Inline::Written;
    }
    if (!st.hook && DictWalk::reads_str_keys(value)) return open_nested_dict(st, value, child);
  } else if (is_sequence_type(type)) {
    if (Py_SIZE(value) == 0) {
      write_empty(st, type);
      return Inline::Written;
    }
    if (!st.hook) return open_nested_sequence(st, value, child);
  } else if (Inline written = write_plain_scalar(st, value); written != Inline::No) {
    return written;
  }
  child = value;
  return Inline::No;
}

// A dict changed by Python code while it was being written: the frame is
// popped and its dict released.
[[gnu::noinline, gnu::cold]] WriteOutcome fail_dict_changed(EncoderState& st, const char* message) {
  Py_DECREF(st.stack.pop().container);
  return fail(st, Error::deferred(PyExc_RuntimeError, message));
}

// The key of the entry just fetched (borrowed key and value) when it is the
// dict's first, or not an exact str: Descend with the value, or the frame is
// popped when the key fails.
[[gnu::noinline]] WriteOutcome write_key_and_descend(EncoderState& st, PyObject* key, PyObject* value, bool first) {
  // Strong references: writing the key may run Python code (a big int's str).
  PyRef key_ref = PyRef::borrow(key);
  PyRef value_ref = PyRef::borrow(value);
  if (!first) st.output.push(',');
  if (!write_key(st, key_ref.get())) {
    Py_DECREF(st.stack.pop().container);
    return kFailed;
  }
  return {Step::Descend, value_ref.release()};
}

// Moves the open containers on, from the one on top of the stack down to the
// one at depth `base` (stack size), for as long as what they hold needs no
// step of the driver: plain scalars are written, and without a hook, exact
// dicts, lists and tuples are opened in place (each with its own frame, or
// none for one of plain scalars) and walked in turn. Nothing written
// here runs Python code, so a container's size and entries hold while it is
// walked; a container resumed after a child (`fresh` false for the top one)
// is checked first, as Python code may have run while the driver wrote it.
// Returns Descend with the next value that the driver writes, Written once
// the container at depth `base` is closed (its frame popped and released),
// or Failed (a dict that changed, or a key that failed, has its frame
// popped). Written only once that container is closed, so that opening a
// container never reports it complete while it is still open.
WriteOutcome walk(EncoderState& st, size_t base, bool fresh) {
  for (;;) {
    EncodeFrame* frame = &st.stack.top();
    PyObject* child = nullptr;  // borrowed: the next value not written here
    if (frame->tag == FrameTag::Dict) {
      if (!fresh) {
        if (PyDict_GET_SIZE(frame->container) != frame->bound) [[unlikely]]
          return fail_dict_changed(st, "dictionary changed size during iteration");
        if (frame->expected == -1) [[unlikely]]
          return fail_dict_changed(st, "dictionary keys changed during iteration");
      }
      // The write position stays in the cursor from one entry to the next;
      // what the inline writers do not take goes through the output.
      EntryCursor c;
      c.load(st.output);
      PyObject *key, *value;
      DictWalk entries(frame->container);
      while (entries.next(frame->index, key, value)) {
        entries.prefetch(frame->index + 1);  // the entry after the next one
        --frame->expected;
        if (!Py_IS_TYPE(key, &PyUnicode_Type)) {
          c.store(st.output);
          return write_key_and_descend(st, key, value, fresh);
        }
        // The dict's own references keep the key and value alive.
        if (!write_str_key(st, c, key, fresh)) {
          Py_DECREF(st.stack.pop().container);
          return kFailed;
        }
        fresh = false;
        Inline written = write_entry_scalar(st, c, value);
        if (written == Inline::No) {
          c.store(st.output);
          // A container opened here may push frames, which can move the
          // stack: `frame` is found again after one that closes, and only the
          // break follows one that stops.
          written = write_element(st, value, child);
          if (written == Inline::No) break;
          c.load(st.output);
          frame = &st.stack.top();
        }
        if (written == Inline::Failed) return kFailed;
        // More entries than the dict held at opening: one was added while a
        // hook ran, in place of one it removed (the size would show otherwise).
        if (frame->expected == -1) [[unlikely]] {
          c.store(st.output);
          return fail_dict_changed(st, "dictionary keys changed during iteration");
        }
      }
      if (!child) {
        c.store(st.output);
        st.output.push('}');
      }
    } else {
      PyObject* const* items = sequence_items(frame->tag, frame->container);
      for (Py_ssize_t bound = sequence_bound(*frame); frame->index < bound;) {
        PyObject* item = items[frame->index++];
        st.output.push(',');
        Inline written = write_element(st, item, child);
        if (written == Inline::Failed) return kFailed;
        if (written == Inline::No) break;
        frame = &st.stack.top();  // as in the dict loop
      }
      if (!child) st.output.push(']');
    }
    if (!child) {
      leave_container(st);
      Py_DECREF(st.stack.pop().container);
      if (st.stack.size() < base) return kWritten;
      fresh = false;
      continue;
    }
    // `child` belongs to the container on top of the stack. An exact dict
    // (the usual case, tested for first), list or tuple is opened in place
    // (a dict of keys that are not all str with its frame at once); a
    // container opened here may stop at a value of its own, which comes
    // next. Not with a hook: apply_hook lets the value's cycle-check entry
    // stand for the one container that writing its replacement opens, so
    // with a hook each step opens one container at most.
    for (;;) {
      PyTypeObject* type = Py_TYPE(child);
      Inline written;
      if (type == &PyDict_Type && !st.hook) {
        if (!DictWalk::reads_str_keys(child)) {
          move_long_text(st);
          if (!enter_container(st, child)) return kFailed;
          push_dict_frame(st, child);
          fresh = true;
          break;
        }
        written = open_nested_dict(st, child, child);
      } else if (st.hook || !is_sequence_type(type)) {
        return {Step::Descend, Py_NewRef(child)};
      } else {
        written = open_nested_sequence(st, child, child);
      }
      if (written == Inline::Failed) return kFailed;
      if (written == Inline::Written) {
        fresh = false;  // the container that held it goes on
        break;
      }
    }
  }
}

// Opens a dict and writes on as walk does, down to its own close.
WriteOutcome open_dict(EncoderState& st, PyObject* dict) {
  push_dict_frame(st, dict);
  return walk(st, st.stack.size(), true);
}

// Opens a list or tuple and writes on as walk does, down to its own close.
WriteOutcome open_list(EncoderState& st, FrameTag tag, PyObject* sequence) {
  PyObject* pending = nullptr;
  Inline written = open_sequence(st, tag, sequence, pending);
  if (written == Inline::Failed) return kFailed;
  if (written == Inline::Written) return kWritten;
  return {Step::Descend, Py_NewRef(pending)};
}

// ---- Values -----------------------------------------------------------------

// A fragment's contents, copied as they are. An instance made without the
// constructor has none.
[[gnu::noinline]] WriteOutcome write_fragment(EncoderState& st, PyObject* fragment) {
  PyObject* contents = fragment_contents(fragment);
  if (!contents) return fail(st, Error::deferred(PyExc_ValueError, "Fragment has no contents"));
  const char* data = PyBytes_AS_STRING(contents);
  size_t size = static_cast<size_t>(PyBytes_GET_SIZE(contents));
  if (!is_ascii(reinterpret_cast<const uint8_t*>(data), size)) {
    st.width = EncodedText::kOpaque;
    st.move_text_from = SIZE_MAX;
    // A part for dumps, whose output holds code points elsewhere.
    if (st.wide) st.wide->parts.push(WidePart{st.output.length, st.output.length, size, 0});
  }
  st.output.append(data, size);
  return kWritten;
}

WriteOutcome write_value(EncoderState& st, PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  if (PyType_FastSubclass(type, Py_TPFLAGS_UNICODE_SUBCLASS)) return write_str(st, value) ? kWritten : kFailed;
  if (type == &PyFloat_Type) return write_float(st, value) ? kWritten : kFailed;
  if (value == Py_None) {
    st.output.append("null", 4);
    return kWritten;
  }
  if (value == Py_True) {
    st.output.append("true", 4);
    return kWritten;
  }
  if (value == Py_False) {
    st.output.append("false", 5);
    return kWritten;
  }
  if (PyType_FastSubclass(type, Py_TPFLAGS_LONG_SUBCLASS)) return write_int(st, value) ? kWritten : kFailed;
  if (PyType_FastSubclass(type, Py_TPFLAGS_LIST_SUBCLASS)) {
    if (!enter_container(st, value)) return kFailed;
    return open_list(st, FrameTag::List, value);
  }
  if (PyType_FastSubclass(type, Py_TPFLAGS_TUPLE_SUBCLASS)) {
    if (!enter_container(st, value)) return kFailed;
    return open_list(st, FrameTag::Tuple, value);
  }
  if (PyType_FastSubclass(type, Py_TPFLAGS_DICT_SUBCLASS)) {
    if (!enter_container(st, value)) return kFailed;
    return open_dict(st, value);
  }
  // No type is both a float subclass and a list, tuple or dict subclass, so
  // testing float subclasses after the container flags changes no outcome.
  if (PyType_IsSubtype(type, &PyFloat_Type)) return write_float(st, value) ? kWritten : kFailed;
  if (is_fragment(value)) return write_fragment(st, value);
  return {Step::Unsupported, Py_NewRef(reinterpret_cast<PyObject*>(type))};
}

// The hook branch for a value that has no JSON form. Steals `type`.
[[gnu::noinline]] WriteOutcome apply_hook(EncoderState& st, PyObject* value, PyObject* type) {
  Py_DECREF(type);
  if (st.seen && !st.seen->enter(reinterpret_cast<uintptr_t>(value))) {
    return fail(st, Error::deferred(PyExc_ValueError, "cycle detected"));
  }
  PyRef held = PyRef::borrow(value);
  PyRef replacement = PyRef::steal(
      call_guarded(" while calling an object hook", [&] { return PyObject_CallOneArg(st.hook, held.get()); }));
  if (!replacement) return fail(st, Error::fetch());
  WriteOutcome out = write_value(st, replacement.get());
  replacement.reset();
  // Removes the value's own entry, or, when the replacement opened a
  // container, that container's entry: the value's entry then stays until
  // the container closes, and the stack keeps the value alive until then,
  // so that no later object can take its identity.
  leave_container(st);
  if (out.step == Step::Descend && st.seen) st.seen->hold_top(value);
  if (out.step == Step::Unsupported) {
    PyRef type2 = PyRef::steal(out.child);
    return fail(st, type_error_value("cannot serialize type as JSON: %U", type2.get()));
  }
  return out;
}

// Steals `type`.
[[gnu::noinline]] WriteOutcome unsupported(EncoderState& st, PyObject* value, PyObject* type) {
  if (st.hook) return apply_hook(st, value, type);
  PyRef owned = PyRef::steal(type);
  return fail(st, type_error_value("cannot serialize type as JSON: %U", owned.get()));
}

// Writes `value` (borrowed): never Unsupported.
inline WriteOutcome encode_step(EncoderState& st, PyObject* value) {
  WriteOutcome out = write_value(st, value);
  if (out.step != Step::Unsupported) [[likely]]
    return out;
  return unsupported(st, value, out.child);
}

// Moves the container on top of the stack on after the driver wrote its
// child: Descend with the next value the driver writes, Written once every
// container is closed, or Failed.
WriteOutcome next_child(EncoderState& st) { return walk(st, 1, false); }

}  // namespace

Expected<EncodedText> encode_json(PyObject* value, PyObject* hook, bool check_circular, ByteBuffer output,
                                  WideText* wide) {
  // Without a hook, writing runs no Python code: nothing changes while the
  // value is written, and a second pass through a container repeats the
  // first one's steps exactly. A cycle then shows only in an endless
  // descent, and the error it ends in is the same whether the check starts
  // with the first container or kCheckFromDepth containers deep, where it
  // costs nothing for the documents above that depth. A hook is Python code
  // whose calls show, so with one the check starts at once.
  SeenStack seen;
  EncoderState st{std::move(output), check_circular && hook ? &seen : nullptr, hook, {}, Error()};
  if (check_circular && !hook) st.deferred_seen = &seen;
  st.wide = wide;
  // The one driver loop: write a value; while the innermost open container
  // has nothing left to descend into, move it on; descend into what it gives.
  // Every child is a new reference, released here once written (a container
  // child is held by its own frame once opened).
  PyRef child = PyRef::borrow(value);
  for (;;) {
    WriteOutcome out = encode_step(st, child.get());
    child.reset();
    while (out.step == Step::Written) {
      if (st.stack.empty()) {
        size_t code_points = wide ? wide->head_length + st.output.length - wide->surplus : st.output.length;
        return EncodedText{std::move(st.output), st.width, code_points};
      }
      out = next_child(st);
    }
    if (out.step == Step::Failed) break;
    child = PyRef::steal(out.child);  // Descend
    move_long_text(st);
  }
  while (!st.stack.empty()) Py_DECREF(st.stack.pop().container);
  return std::move(st.error);
}

}  // namespace tavrik
