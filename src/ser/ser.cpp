// The encoder: one driver loop walks the object graph with an explicit stack
// of frames and writes compact JSON through a TextSink.
//
// Every value writes its text followed by a ','; a container's closer
// overwrites the ',' of its last element, and the ',' after the whole value
// is not part of the result. One dispatch (write_value) writes a value at
// any position; the frame loop takes the next value from the container on
// top of the stack. The write position lives in a Cursor while plain values
// are written, and one reservation makes room for each value.
#include "ser/ser.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include "core/cpython.hpp"
#include "core/utf8.hpp"
#include "fragment/fragment.hpp"
#include "ser/dict_walk.hpp"
#include "ser/digits.hpp"
#include "ser/escape.hpp"
#include "ser/float_format.hpp"
#include "ser/seen_stack.hpp"
#include "ser/sink.hpp"

namespace tavrik {
namespace {

// ---- State, frames and outcomes ---------------------------------------------

// Root is the bottom frame, which holds the value to encode as the one
// element of a sequence that is no container.
enum class FrameTag : uint8_t { Root, List, Tuple, Dict };

// One open non-empty container. Sequences use `index` (next element) and
// `bound` (length at opening); dicts use `index` as the DictWalk position,
// `bound` as the size at opening and `expected` as the entries still expected.
// While no Python code can have run, a frame borrows its container from the
// one it is in (or the caller): only Python code could release it. From the
// first call that may run Python code on (EncoderState::guarded), every
// frame holds strong references.
struct EncodeFrame {
  PyObject* container;  // borrowed, or once guarded a strong reference (Root: always borrowed)
  // The value whose hook returned this container (strong reference), or
  // nullptr: its identity stands on the cycle check's stack for the
  // container's own while the container is open.
  PyObject* hooked;
  Py_ssize_t index;
  Py_ssize_t bound;
  Py_ssize_t expected;
  FrameTag tag;
  // A frame of a power of two bytes is found on the stack by a shift.
  uint8_t padding[64 - 5 * sizeof(void*) - sizeof(FrameTag)];
};
static_assert(sizeof(EncodeFrame) == 64);

enum class Step : uint8_t {
  Written,  // the value and its ',' are written, and no Python code ran
  Opened,   // a container was opened: its frame is on top, its '[' or '{' written
  Resume,   // written, but Python code may have run, which may have changed
            // the containers open around the value
  Failed,   // state.error holds the failure
};

struct EncoderState {
  TextSink sink;
  SeenStack* seen;   // the cycle check, while it runs
  PyObject* hook;    // borrowed function object or nullptr
  // The cycle check while it waits to start (see encode_json), or nullptr.
  SeenStack* deferred;
  WorkStack<EncodeFrame, 8> stack;
  Error error;  // the failure, once a step has Failed
  // From this stack size on, pushing a frame takes enter_frame (the cycle
  // check, references); SIZE_MAX when neither is due.
  size_t enter_from = SIZE_MAX;
  // Whether popping a frame takes leave_frame.
  bool leave = false;
  // Whether Python code may have run: frames hold references.
  bool guarded = false;
};

Step fail(EncoderState& st, Error error) {
  st.error = std::move(error);
  return Step::Failed;
}

// The write position in the output. Kernels write through it after a
// reservation; whatever writes through the output
// itself is given the position (store) and hands it back (load).
struct Cursor {
  uint8_t* at;

  void load(ByteBuffer& out) { at = out.end(); }
  void store(ByteBuffer& out) const { out.set_end(at); }
};

// A Cursor for the length of an out-of-line writer: loaded from the output
// at its start, stored back at every return. (The inline writers' cursor
// stays in registers as long as no call takes its address.)
struct OutputCursor : Cursor {
  explicit OutputCursor(ByteBuffer& out) : out_(out) { load(out); }
  OutputCursor(const OutputCursor&) = delete;
  OutputCursor& operator=(const OutputCursor&) = delete;
  ~OutputCursor() { store(out_); }

 private:
  ByteBuffer& out_;
};

[[gnu::noinline, gnu::cold]] void grow_room(ByteBuffer& out, uint8_t* at, size_t n) {
  out.set_end(at);
  out.reserve(n);
}

// Up to this many numbers make a sequence that write_number_sequence takes.
constexpr Py_ssize_t kShortSequence = 16;

// Room for one value of a container and what follows it: a dict's key (a
// short string and ':'), a short string, a number or a short sequence of
// numbers, its ',', and a closer's extra byte.
constexpr size_t kNumberSequenceRoom = 2 + kShortSequence * (kMaxFloatText + 1);
constexpr size_t kValueRoom = kShortRoom + (kShortRoom > kNumberSequenceRoom ? kShortRoom : kNumberSequenceRoom) + 2;
static_assert(kShortRoom >= kMaxFloatText + 1 && kShortRoom >= kMaxIntText + 1);

[[gnu::always_inline]] inline void reserve(EncoderState& st, Cursor& c, size_t n) {
  // The end of the storage is read from the output each time, not kept
  // beside the position: with one register less, the loops keep the
  // position itself in one.
  ByteBuffer& out = st.sink.out;
  if (static_cast<size_t>(out.data + out.capacity - c.at) < n) [[unlikely]] {
    grow_room(st.sink.out, c.at, n);
    c.load(st.sink.out);
  }
}

// Calls `write`, an out-of-line writer that works on the output itself, with
// the cursor's position handed over and taken back.
template <class Write>
[[gnu::always_inline]] inline auto through_output(EncoderState& st, Cursor& c, Write write) {
  c.store(st.sink.out);
  auto outcome = write();
  c.load(st.sink.out);
  return outcome;
}

// Writes up to 8 bytes of literal text at the cursor, as one store of a
// word that the compiler folds to a constant.
template <size_t N>
[[gnu::always_inline]] inline void put_literal(Cursor& c, const char (&text)[N]) {
  static_assert(N - 1 <= 8);
  uint64_t word = 0;
  for (size_t i = 0; i < N - 1; ++i) word |= uint64_t{static_cast<uint8_t>(text[i])} << (8 * i);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  std::memcpy(c.at, &word, 8);
  c.at += N - 1;
}

// ---- Type names for messages ------------------------------------------------

// Returns `text` with every lone surrogate replaced by U+FFFD (new reference).
PyObject* replace_surrogates(PyObject* text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  Py_UCS4* chars = static_cast<Py_UCS4*>(checked_realloc(nullptr, (n ? n : 1) * sizeof(Py_UCS4)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
    chars[i] = is_surrogate(c) ? 0xFFFD : c;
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

[[gnu::noinline, gnu::cold]] Step fail_type(EncoderState& st, const char* format, PyObject* type) {
  PyRef name = format_type_name(type);
  return fail(st, Error::deferred(PyExc_ValueError, PyRef::steal(must(PyUnicode_FromFormat(format, name.get())))));
}

// ---- The cycle check ----------------------------------------------------------

// How many containers are open before a deferred cycle check starts.
constexpr size_t kCheckFromDepth = 64;

[[gnu::noinline, gnu::cold]] Step fail_cycle(EncoderState& st) {
  return fail(st, Error::deferred(PyExc_ValueError, "cycle detected"));
}

// Starts the deferred cycle check with the containers open now, bottom
// first; false when one is open twice (a cycle).
[[gnu::noinline, gnu::cold]] bool start_cycle_check(EncoderState& st) {
  st.seen = std::exchange(st.deferred, nullptr);
  st.enter_from = 0;
  st.leave = true;
  for (size_t i = 1; i < st.stack.size(); ++i) {
    const EncodeFrame& frame = st.stack[i];
    PyObject* id = frame.hooked ? frame.hooked : frame.container;
    if (!st.seen->enter(reinterpret_cast<uintptr_t>(id))) return false;
  }
  return true;
}

// Makes every open frame hold its references and starts the cycle check, if
// it waits: Python code may run from here on.
[[gnu::noinline, gnu::cold]] bool guard(EncoderState& st) {
  st.guarded = true;
  st.enter_from = 0;
  st.leave = true;
  for (size_t i = 1; i < st.stack.size(); ++i) Py_INCREF(st.stack[i].container);
  return !st.deferred || start_cycle_check(st);
}

// Called before anything that may run Python code, which may change or
// release the containers being written.
[[gnu::always_inline]] inline bool before_python_code(EncoderState& st) {
  if (!st.guarded && !guard(st)) return fail_cycle(st), false;
  return true;
}

// The cycle check and references of a frame about to be pushed: its
// container's identity pushed, or for a hook's result, the hooked value's
// identity, already there, left to stand for it.
[[gnu::noinline]] bool enter_frame(EncoderState& st, PyObject* container, PyObject* hooked) {
  if (st.deferred && !start_cycle_check(st)) return fail_cycle(st), false;
  if (st.seen) {
    uintptr_t id = reinterpret_cast<uintptr_t>(container);
    if (hooked ? st.seen->contains(id) : !st.seen->enter(id)) return fail_cycle(st), false;
  }
  if (st.guarded) {
    Py_INCREF(container);
    Py_XINCREF(hooked);
  }
  return true;
}

// Pushes the frame of a container being opened, with its cycle check.
[[gnu::always_inline]] inline bool push_frame(EncoderState& st, PyObject* container, PyObject* hooked,
                                              Py_ssize_t size, Py_ssize_t expected, FrameTag tag) {
  if (st.stack.size() > st.enter_from && !enter_frame(st, container, hooked)) [[unlikely]]
    return false;
  EncodeFrame& frame = st.stack.push_slot();
  frame.container = container;
  frame.hooked = hooked;
  frame.index = 0;
  frame.bound = size;
  frame.expected = expected;
  frame.tag = tag;
  return true;
}

// The cycle check of a container written whole, without a frame (an empty
// one, a short one of numbers): one open around it is a cycle. Only Python
// code can have put an open container there, and while the check waits to
// start none has run.
[[gnu::always_inline]] inline bool check_leaf_container(EncoderState& st, PyObject* container) {
  if (st.seen && st.seen->contains(reinterpret_cast<uintptr_t>(container))) [[unlikely]]
    return fail_cycle(st), false;
  return true;
}

// Leaves the cycle check and releases the references of a frame popped.
// The release may run Python code (a hook's result is freed).
[[gnu::noinline]] void leave_frame(EncoderState& st, PyObject* container, PyObject* hooked) {
  if (st.seen) st.seen->pop();
  if (st.guarded) {
    Py_XDECREF(hooked);
    Py_DECREF(container);
  }
}

// Pops the top frame, after its closer is written.
[[gnu::always_inline]] inline void pop_frame(EncoderState& st) {
  const EncodeFrame& frame = st.stack.top();
  if (st.leave) [[unlikely]] {
    PyObject* container = frame.container;
    PyObject* hooked = frame.hooked;
    st.stack.truncate(st.stack.size() - 1);
    leave_frame(st, container, hooked);
    return;
  }
  st.stack.truncate(st.stack.size() - 1);
}

// ---- Strings ----------------------------------------------------------------

[[gnu::noinline]] Step write_long_str(EncoderState& st, PyObject* str) {
  if (!st.sink.write_str(str)) return fail(st, Error::fetch());
  st.sink.out.push(',');
  return Step::Written;
}

// Writes a str (or subclass) and its ',': short clean text of a compact ASCII
// str (most keys and many values) at the cursor, any other through the sink.
[[gnu::always_inline]] inline Step write_str(EncoderState& st, Cursor& c, PyObject* str) {
  size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(str));
  if (cpython::is_compact_ascii(str) && length <= kShortText) {
    if (uint8_t* end = quote_short_at(c.at, cpython::compact_ascii_data(str), length, false)) {
      *end = ',';
      c.at = end + 1;
      return Step::Written;
    }
  }
  return through_output(st, c, [&] { return write_long_str(st, str); });
}

// ---- Numbers ----------------------------------------------------------------

// Writes a compact int (PyUnstable_Long_IsCompact) at out, as format_i64
// does.
[[gnu::always_inline]] inline char* format_compact_int(char* out, PyObject* value) {
  cpython::IntParts parts = cpython::compact_int_parts(value);
  return format_u64(out, parts.magnitude, parts.negative);
}

inline bool is_compact_int(PyObject* value) {
  return PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value));
}

[[gnu::noinline, gnu::cold]] Step fail_non_finite(EncoderState& st) {
  return fail(st, Error::deferred(PyExc_ValueError, "non-finite floating point number"));
}

// Writes an int outside the 64-bit ranges as its value's decimal digits,
// through int's own conversion, so that a subclass's __str__ or __repr__
// cannot put other text into the output. Fails with the interpreter's
// ValueError beyond sys.set_int_max_str_digits. Beyond a few thousand
// digits the conversion is Python code.
Step write_big_int(EncoderState& st, Cursor& c, PyObject* value) {
  if (!before_python_code(st)) return Step::Failed;
  PyRef held = PyRef::borrow(value);
  PyRef text = PyRef::steal(call_guarded(" while converting an int", [&] { return PyLong_Type.tp_repr(held.get()); }));
  if (!text) return fail(st, Error::fetch());
  // The digits, with a '-' for a negative value: always a compact ASCII str.
  TAVRIK_ASSERT(PyUnicode_IS_COMPACT_ASCII(text.get()));
  size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(text.get()));
  reserve(st, c, length + 2);  // and the ',' or '":' after it
  std::memcpy(c.at, PyUnicode_DATA(text.get()), length);
  c.at += length;
  return Step::Resume;
}

// Writes an int (or subclass) that is not compact, without its ',': from
// -2^63 to 2^64 - 1 without Python code or objects; larger ones through
// int's own decimal conversion. Room for kMaxIntText bytes is reserved.
Step write_wide_int(EncoderState& st, Cursor& c, PyObject* value) {
  if (cpython::IntParts parts; cpython::two_digit_int_parts(value, parts)) {
    c.at = reinterpret_cast<uint8_t*>(format_u64(reinterpret_cast<char*>(c.at), parts.magnitude, parts.negative));
    return Step::Written;
  }
  int overflow = 0;
  long long s = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) {
    c.at = reinterpret_cast<uint8_t*>(format_i64(reinterpret_cast<char*>(c.at), s));
    return Step::Written;
  }
  if (overflow > 0) {
    // Beyond 2^64 - 1 the conversion raises, and making the exception may
    // run the garbage collector.
    if (!before_python_code(st)) return Step::Failed;
    unsigned long long u = PyLong_AsUnsignedLongLong(value);
    if (u != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
      c.at = reinterpret_cast<uint8_t*>(format_u64(reinterpret_cast<char*>(c.at), u, false));
      return Step::Written;
    }
    PyErr_Clear();  // beyond 64 bits: the interpreter's OverflowError
  }
  return write_big_int(st, c, value);
}

// Whether `item` is a number that write_number_run takes: an exact float,
// or an exact int of one internal digit.
[[gnu::always_inline]] inline bool is_run_number(PyObject* item) {
  return Py_IS_TYPE(item, &PyFloat_Type) || (Py_IS_TYPE(item, &PyLong_Type) && is_compact_int(item));
}

// Writes a number (is_run_number) at `at` and returns the end of its text,
// or nullptr for a non-finite float. At most kMaxFloatText bytes are written.
[[gnu::always_inline]] inline char* format_run_number(char* at, PyObject* item) {
  static_assert(kMaxIntText <= kMaxFloatText);
  return Py_IS_TYPE(item, &PyFloat_Type) ? format_double(PyFloat_AS_DOUBLE(item), at) : format_compact_int(at, item);
}

// Writes the numbers (is_run_number) from items[i] (i < bound) on, each with
// its ',', for as long as they are numbers; returns the index of the first
// item not written, or -1 for a non-finite float. The numbers of a block
// share one reservation.
[[gnu::noinline]] Py_ssize_t write_number_run(EncoderState& st, PyObject* const* items, Py_ssize_t i,
                                              Py_ssize_t bound) {
  constexpr Py_ssize_t kBlock = 16;
  OutputCursor c(st.sink.out);
  for (;;) {
    Py_ssize_t stop = bound - i < kBlock ? bound : i + kBlock;
    reserve(st, c, static_cast<size_t>(stop - i) * (kMaxFloatText + 1));
    char* p = reinterpret_cast<char*>(c.at);
    for (; i < stop && is_run_number(items[i]); ++i) {
      p = format_run_number(p, items[i]);
      if (p == nullptr) [[unlikely]]
        return fail_non_finite(st), -1;
      *p++ = ',';
    }
    c.at = reinterpret_cast<uint8_t*>(p);
    if (i < stop || i == bound) return i;
  }
}

// ---- Containers -------------------------------------------------------------

// The items of a list or tuple.
inline PyObject* const* sequence_items(FrameTag tag, PyObject* sequence) {
  return tag == FrameTag::Tuple ? reinterpret_cast<PyTupleObject*>(sequence)->ob_item
                                : reinterpret_cast<PyListObject*>(sequence)->ob_item;
}

// Writes a non-empty exact list or tuple of at most kShortSequence items that
// are all numbers, such as a coordinate pair, whole: it holds nothing that
// could lead back to a container, so it needs no frame. Written; Opened
// (nothing written) when an item is not a number, for the caller to open it;
// Failed at a non-finite float. The room for it is part of kValueRoom.
[[gnu::always_inline]] inline Step write_number_sequence(EncoderState& st, Cursor& c, PyObject* const* items,
                                                         Py_ssize_t size) {
  TAVRIK_ASSERT(size > 0);
  char* at = reinterpret_cast<char*>(c.at);
  *at++ = '[';
  PyObject* const* end = items + size;
  do {
    PyObject* item = *items;
    if (!is_run_number(item)) return Step::Opened;
    at = format_run_number(at, item);
    if (at == nullptr) [[unlikely]]
      return fail_non_finite(st);
    *at++ = ',';
  } while (++items != end);
  at[-1] = ']';
  *at++ = ',';
  c.at = reinterpret_cast<uint8_t*>(at);
  return Step::Written;
}

// Opens a list or tuple (or subclass): an empty one, or a short one of
// numbers, is written whole; any other gets a frame. `hooked`: see
// EncodeFrame.
[[gnu::always_inline]] inline Step open_sequence(EncoderState& st, Cursor& c, PyObject* sequence, FrameTag tag,
                                                 PyObject* hooked) {
  Py_ssize_t size = Py_SIZE(sequence);
  if (size == 0) {
    if (!check_leaf_container(st, sequence)) return Step::Failed;
    put_literal(c, "[],");
    return Step::Written;
  }
  PyObject* const* items = sequence_items(tag, sequence);
  if (size <= kShortSequence && is_run_number(items[0])) {
    if (!check_leaf_container(st, sequence)) return Step::Failed;
    Step step = write_number_sequence(st, c, items, size);
    if (step != Step::Opened) return step;
    size = Py_SIZE(sequence);  // read again rather than kept across the numbers' calls
  }
  if (!push_frame(st, sequence, hooked, size, 0, tag)) return Step::Failed;
  *c.at++ = '[';
  return Step::Opened;
}

// Opens a dict (or subclass): an empty one is written whole, any other gets
// a frame.
[[gnu::always_inline]] inline Step open_dict(EncoderState& st, Cursor& c, PyObject* dict, PyObject* hooked) {
  Py_ssize_t size = PyDict_GET_SIZE(dict);
  if (size == 0) {
    if (!check_leaf_container(st, dict)) return Step::Failed;
    put_literal(c, "{},");
    return Step::Written;
  }
  if (!push_frame(st, dict, hooked, size, size, FrameTag::Dict)) return Step::Failed;
  *c.at++ = '{';
  return Step::Opened;
}

// ---- Values -----------------------------------------------------------------

Step write_uncommon(EncoderState& st, PyObject* value, PyObject* hooked);

// Writes `value` (borrowed from the container on top of the stack, or the
// value to encode) and its ',', at any position, with room for kValueRoom
// bytes reserved: the exact types here, everything else in write_uncommon.
// `hooked` is the value whose hook returned `value`, or nullptr.
[[gnu::always_inline]] inline Step write_value(EncoderState& st, Cursor& c, PyObject* value,
                                               PyObject* hooked = nullptr) {
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) return write_str(st, c, value);
  if (type == &PyLong_Type && is_compact_int(value)) {
    c.at = reinterpret_cast<uint8_t*>(format_compact_int(reinterpret_cast<char*>(c.at), value));
    *c.at++ = ',';
    return Step::Written;
  }
  if (type == &PyFloat_Type) {
    char* end = format_double(PyFloat_AS_DOUBLE(value), reinterpret_cast<char*>(c.at));
    if (end == nullptr) [[unlikely]]
      return fail_non_finite(st);
    *end = ',';
    c.at = reinterpret_cast<uint8_t*>(end + 1);
    return Step::Written;
  }
  if (type == &PyDict_Type) return open_dict(st, c, value, hooked);
  if (type == &PyList_Type) return open_sequence(st, c, value, FrameTag::List, hooked);
  if (value == Py_None) {
    put_literal(c, "null,");
    return Step::Written;
  }
  if (value == Py_True) {
    put_literal(c, "true,");
    return Step::Written;
  }
  if (value == Py_False) {
    put_literal(c, "false,");
    return Step::Written;
  }
  if (type == &PyTuple_Type) return open_sequence(st, c, value, FrameTag::Tuple, hooked);
  return through_output(st, c, [&] { return write_uncommon(st, value, hooked); });
}

// write_value for the rare callers (a hook's result, an entry with a key
// that is not short clean text), out of line with its own cursor.
[[gnu::noinline]] Step write_value_out_of_line(EncoderState& st, PyObject* value, PyObject* hooked) {
  OutputCursor c(st.sink.out);
  reserve(st, c, kValueRoom);
  return write_value(st, c, value, hooked);
}

// The object hook for a value with no JSON form: its result is written in
// the value's place, and the hook is not applied to it again. The value's
// identity is on the cycle check's stack while the hook runs and while its
// result is written; a container it returns keeps it there until it closes.
[[gnu::noinline]] Step apply_hook(EncoderState& st, Cursor& c, PyObject* value) {
  if (!before_python_code(st)) return Step::Failed;
  if (st.seen && !st.seen->enter(reinterpret_cast<uintptr_t>(value))) return fail_cycle(st);
  PyRef held = PyRef::borrow(value);
  c.store(st.sink.out);
  PyRef replacement =
      PyRef::steal(call_guarded(" while calling an object hook", [&] { return PyObject_CallOneArg(st.hook, value); }));
  if (!replacement) return fail(st, Error::fetch());
  Step step = write_value_out_of_line(st, replacement.get(), value);
  c.load(st.sink.out);
  if (step == Step::Failed) return step;
  if (step == Step::Opened) return step;  // the frame pops the value's identity
  if (st.seen) st.seen->pop();
  return Step::Resume;  // releasing the result may run Python code
}

Step write_fragment(EncoderState& st, PyObject* fragment) {
  PyObject* contents = fragment_contents(fragment);
  if (!contents) return fail(st, Error::deferred(PyExc_ValueError, "Fragment has no contents"));
  st.sink.write_fragment(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(contents)),
                         static_cast<size_t>(PyBytes_GET_SIZE(contents)));
  st.sink.out.push(',');
  return Step::Written;
}

// The rest of write_value: subclasses of the JSON types (written from their
// built-in storage), ints that are not compact, Fragments, and the hook.
[[gnu::noinline]] Step write_uncommon(EncoderState& st, PyObject* value, PyObject* hooked) {
  PyTypeObject* type = Py_TYPE(value);
  if (PyType_FastSubclass(type, Py_TPFLAGS_UNICODE_SUBCLASS)) return write_long_str(st, value);
  if (is_fragment(value)) return write_fragment(st, value);
  OutputCursor c(st.sink.out);
  if (PyType_FastSubclass(type, Py_TPFLAGS_LONG_SUBCLASS)) {
    Step step = Step::Written;
    if (is_compact_int(value)) {
      c.at = reinterpret_cast<uint8_t*>(format_compact_int(reinterpret_cast<char*>(c.at), value));
    } else if (step = write_wide_int(st, c, value); step == Step::Failed) {
      return step;
    }
    *c.at++ = ',';
    return step;
  }
  if (PyType_FastSubclass(type, Py_TPFLAGS_LIST_SUBCLASS)) return open_sequence(st, c, value, FrameTag::List, hooked);
  if (PyType_FastSubclass(type, Py_TPFLAGS_TUPLE_SUBCLASS)) return open_sequence(st, c, value, FrameTag::Tuple, hooked);
  if (PyType_FastSubclass(type, Py_TPFLAGS_DICT_SUBCLASS)) return open_dict(st, c, value, hooked);
  // No type is both a float subclass and a list, tuple or dict subclass, so
  // testing float subclasses after the container flags changes no outcome.
  if (PyType_IsSubtype(type, &PyFloat_Type)) {
    char* end = format_double(PyFloat_AS_DOUBLE(value), reinterpret_cast<char*>(c.at));
    if (end == nullptr) return fail_non_finite(st);
    *end = ',';
    c.at = reinterpret_cast<uint8_t*>(end + 1);
    return Step::Written;
  }
  if (st.hook && !hooked) return apply_hook(st, c, value);
  return fail_type(st, "cannot serialize type as JSON: %U", reinterpret_cast<PyObject*>(type));
}

// ---- Dict entries -------------------------------------------------------------

// Writes a dict key that is not short clean text of an exact str, and its
// ':'. Resume after a big int's conversion.
Step write_key(EncoderState& st, Cursor& c, PyObject* key) {
  PyTypeObject* type = Py_TYPE(key);
  if (PyType_FastSubclass(type, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    c.store(st.sink.out);
    if (!st.sink.write_str(key)) return fail(st, Error::fetch());
    st.sink.out.push(':');
    c.load(st.sink.out);
    return Step::Written;
  }
  Step step = Step::Written;
  if (key == Py_True) {
    put_literal(c, "\"true\":");
  } else if (key == Py_False) {
    put_literal(c, "\"false\":");
  } else if (key == Py_None) {
    put_literal(c, "\"null\":");
  } else if (PyType_FastSubclass(type, Py_TPFLAGS_LONG_SUBCLASS)) {
    *c.at++ = '"';
    if (is_compact_int(key)) {
      c.at = reinterpret_cast<uint8_t*>(format_compact_int(reinterpret_cast<char*>(c.at), key));
    } else if (step = write_wide_int(st, c, key); step == Step::Failed) {
      return step;
    }
    reserve(st, c, 2);
    *c.at++ = '"';
    *c.at++ = ':';
  } else {
    return fail_type(st, "cannot serialize key type: %U", reinterpret_cast<PyObject*>(type));
  }
  return step;
}

// An entry whose key is not short clean text of an exact str: its key, then
// its value. Both are held, as converting a big int key runs Python code.
[[gnu::noinline]] Step write_entry(EncoderState& st, PyObject* key, PyObject* value) {
  PyRef held_key = PyRef::borrow(key);
  PyRef held_value = PyRef::borrow(value);
  Step key_step;
  {
    OutputCursor c(st.sink.out);
    key_step = write_key(st, c, key);
  }
  if (key_step == Step::Failed) return key_step;
  Step step = write_value_out_of_line(st, value, nullptr);
  return step == Step::Written ? key_step : step;
}

// ---- The driver -------------------------------------------------------------

[[gnu::noinline, gnu::cold]] Step fail_dict_changed(EncoderState& st, const char* message) {
  return fail(st, Error::deferred(PyExc_RuntimeError, message));
}

// Writes a container's closer over the ',' of its last element, then its
// own ','.
[[gnu::always_inline]] inline void close_container(EncoderState& st, Cursor& c, uint8_t closer) {
  reserve(st, c, 1);
  TAVRIK_ASSERT(c.at[-1] == ',');
  c.at[-1] = closer;
  *c.at++ = ',';
}

// The two walks that walk_dict takes: kStrKeys tells it whether every key is
// known to be an exact str (DictWalk::reads_str_keys), so that its test of a
// key's type can be left out.
struct StrKeyWalk : DictWalk {
  static constexpr bool kStrKeys = true;
  [[gnu::always_inline]] explicit StrKeyWalk(PyObject* dict) : DictWalk(dict, DictWalk::StrKeys{}) {}
};
struct AnyKeyWalk : DictWalk {
  static constexpr bool kStrKeys = false;
  [[gnu::always_inline]] explicit AnyKeyWalk(PyObject* dict) : DictWalk(dict) {}
};

// Moves the dict on top of the stack on, from the entry after the last
// one written, until it closes (Written) or a value opened a container or
// ran Python code. Python code may have changed the dict since it was last
// looked at: its size and the count of entries taken are checked first.
template <class Walk>
[[gnu::always_inline]] inline Step walk_dict(EncoderState& st, Cursor& c, EncodeFrame& frame, Walk entries) {
  PyObject *key, *value;
  while (entries.next(frame.index, key, value)) {
    entries.prefetch(frame.index + 1);  // the entry after the next one
    --frame.expected;
    reserve(st, c, kValueRoom);
    // A short clean key of an exact str at the cursor, with its ':'.
    uint8_t* end = nullptr;
    if ((Walk::kStrKeys || Py_IS_TYPE(key, &PyUnicode_Type)) && cpython::is_compact_ascii(key)) {
      size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(key));
      if (length <= kShortText) end = quote_short_at(c.at, cpython::compact_ascii_data(key), length, true);
    }
    Step step;
    if (end) [[likely]] {
      c.at = end;
      step = write_value(st, c, value);
    } else {
      step = through_output(st, c, [&] { return write_entry(st, key, value); });
    }
    if (step != Step::Written) return step;
    // More entries than the dict held at opening: one was added in place
    // of one removed (the size would show otherwise).
    if (frame.expected < 0) [[unlikely]]
      return fail_dict_changed(st, "dictionary keys changed during iteration");
  }
  close_container(st, c, '}');
  return Step::Written;
}

// Moves the list, tuple or root on top of the stack on, from its next
// element, as walk_dict does. A list's length is read again first: Python
// code may have changed it, and elements past the bound taken at opening
// are not written.
[[gnu::always_inline]] inline Step walk_sequence(EncoderState& st, Cursor& c, EncodeFrame& frame) {
  PyObject* const* items;
  Py_ssize_t bound = frame.bound;
  if (frame.tag == FrameTag::Root) {
    items = &frame.container;
  } else {
    items = sequence_items(frame.tag, frame.container);
    if (frame.tag == FrameTag::List && PyList_GET_SIZE(frame.container) < bound) bound = PyList_GET_SIZE(frame.container);
  }
  while (frame.index < bound) {
    PyObject* item = items[frame.index];
    reserve(st, c, kValueRoom);
    // A list's elements are most often lists or dicts, which are tested for
    // first, or numbers, which are written as a run.
    Step step;
    if (Py_IS_TYPE(item, &PyList_Type)) {
      ++frame.index;
      step = open_sequence(st, c, item, FrameTag::List, nullptr);
    } else if (Py_IS_TYPE(item, &PyDict_Type)) {
      ++frame.index;
      step = open_dict(st, c, item, nullptr);
    } else if (is_run_number(item)) {
      frame.index = through_output(st, c, [&] { return write_number_run(st, items, frame.index, bound); });
      if (frame.index < 0) return Step::Failed;
      continue;
    } else {
      ++frame.index;
      step = write_value(st, c, item);
    }
    if (step != Step::Written) return step;
  }
  if (frame.tag != FrameTag::Root) close_container(st, c, ']');
  return Step::Written;
}

Expected<PyRef> encode(EncoderState& st, PyObject* value) {
  st.stack.push(EncodeFrame{value, nullptr, 0, 1, 0, FrameTag::Root, {}});  // once per call
  Cursor c;
  c.load(st.sink.out);
  for (;;) {
    EncodeFrame& frame = st.stack.top();
    Step step;
    if (frame.tag == FrameTag::Dict) {
      PyObject* dict = frame.container;
      if (PyDict_GET_SIZE(dict) != frame.bound) [[unlikely]] {
        fail_dict_changed(st, "dictionary changed size during iteration");
        break;
      }
      if (frame.expected < 0) [[unlikely]] {
        fail_dict_changed(st, "dictionary keys changed during iteration");
        break;
      }
      step = DictWalk::reads_str_keys(dict) ? walk_dict(st, c, frame, StrKeyWalk(dict))
                                            : walk_dict(st, c, frame, AnyKeyWalk(dict));
    } else {
      step = walk_sequence(st, c, frame);
    }
    if (step == Step::Failed) break;
    if (step != Step::Written) continue;  // a frame above, or a container to check again
    if (st.stack.size() == 1) {
      // The root's value is written: its ',' is not part of the text.
      c.store(st.sink.out);
      return st.sink.finish(st.sink.out.length - 1);
    }
    pop_frame(st);
  }
  c.store(st.sink.out);
  while (st.stack.size() > 1) {
    EncodeFrame frame = st.stack.pop();
    if (st.guarded) {
      Py_XDECREF(frame.hooked);
      Py_DECREF(frame.container);
    }
  }
  return std::move(st.error);
}

}  // namespace

Expected<PyRef> encode_json(PyObject* value, PyObject* hook, bool check_circular, ResultKind result) {
  // Short texts are written here and copied once into the result.
  alignas(8) uint8_t scratch[4096];
  // Without Python code, nothing changes while the value is written, and a
  // second pass through a container repeats the first one's steps exactly: a
  // cycle shows only in an endless descent, and the error it ends in is the
  // same whether the check starts with the first container or
  // kCheckFromDepth containers deep, which costs nothing for the documents
  // above that depth. Before any Python code runs (a hook, the conversion
  // of a long int, a release that may free an object), the check starts
  // with every open container (before_python_code), and with a hook it runs
  // from the start.
  SeenStack seen;
  EncoderState st{TextSink(result, scratch, sizeof scratch), nullptr, hook, nullptr, {}, Error()};
  if (hook) {
    st.seen = check_circular ? &seen : nullptr;
    st.enter_from = 0;
    st.leave = st.guarded = true;
  } else if (check_circular) {
    st.deferred = &seen;
    st.enter_from = kCheckFromDepth;
  }
  return encode(st, value);
}

}  // namespace tavrik
