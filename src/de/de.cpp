// The decoder driver: one generic routine, instantiated for building mode
// (loads, loadb) and validation mode (Fragment), walks the text with an
// explicit stack of frames instead of recursion.
#include "de/de.hpp"

#include <cstdint>

#include "buffer/buffer.hpp"
#include "core/cpython.hpp"
#include "de/decoder.hpp"
#include "de/numbers.hpp"
#include "de/strings.hpp"
#include "simd/simd.hpp"

namespace tavrik {
namespace {

// Skips whitespace and reads the byte after a value (a separator or a
// closing bracket) into `b`; false at the end of the input.
TAVRIK_INLINE bool read_separator(Reader& r, uint8_t& b) {
  skip_whitespace(r);
  if (!r.remaining) return false;
  b = *r.p;
  r.advance(1);
  return true;
}

// A new list that takes the `count` (> 0) references at `from`.
TAVRIK_INLINE PyObject* list_of(PyObject* const* from, size_t count) {
  TAVRIK_ASSERT(count > 0);
  return cpython::list_taking(from, count);
}

// The object hook's result for `dict` (new reference), or nullptr with the
// error set. Out of line: the guard is not to weigh on the driver.
[[gnu::noinline]] PyObject* call_hook(PyObject* hook, PyObject* dict) {
  return call_guarded(" while calling an object hook", [&] { return PyObject_CallOneArg(hook, dict); });
}

// ---- Stacks ---------------------------------------------------------------------

// The finished elements of the open arrays, in document order: owned
// references, moved into their list when it closes, which makes each list
// at its final size at once.
class ValueStack : public WorkStack<PyObject*, 64> {
 public:
  ValueStack() {}  // user-provided, as WorkStack's: value-initialising a Decoder zeroes nothing
  ~ValueStack() { release_all(); }
  void release_all() {
    while (!empty()) Py_DECREF(pop());
  }
  // A new list of the values above `base`, which leave the stack.
  PyObject* take_list(size_t base) {
    TAVRIK_ASSERT(base < size());
    PyObject* list = list_of(data() + base, size() - base);
    truncate(base);
    return list;
  }
};

// ---- Mode operations ------------------------------------------------------------

// Building mode: the objects and frames of Python values. Every Value is a
// new reference.
struct Build : BuildMode {
  static PyObject* literal(PyObject* singleton) { return Py_NewRef(singleton); }
  static PyObject* new_dict() { return must(PyDict_New()); }
  static PyObject* empty_list() { return must(PyList_New(0)); }
  static void release(PyObject* obj) { Py_XDECREF(obj); }  // steals `obj`
  static DecodeFrame array_frame(size_t base) { return {nullptr, nullptr, base}; }
  static DecodeFrame object_frame(PyObject* dict, PyObject* key) { return {dict, key, 0}; }
  static bool is_object(const DecodeFrame& f) { return f.dict != nullptr; }
  static void release_frame(DecodeFrame& f) {
    Py_XDECREF(f.dict);
    Py_XDECREF(f.item);
  }
};

// Validation mode: nothing is built; frames only say what is open.
struct Validate : ValidateMode {
  static Nothing literal(PyObject*) { return {}; }
  static Nothing new_dict() { return {}; }
  static Nothing empty_list() { return {}; }
  static void release(Nothing) {}
  static ValidationFrame array_frame(size_t) { return {0}; }
  static ValidationFrame object_frame(Nothing, Nothing) { return {1}; }
  static bool is_object(const ValidationFrame& f) { return f.kind == 1; }
  static void release_frame(ValidationFrame&) {}
};

// ---- Driver ---------------------------------------------------------------------

template <class Mode>
struct Decoder {
  using Value = typename Mode::Value;
  using Frame = typename Mode::Frame;

  size_t length;
  PyObject* hook;  // borrowed function object or nullptr (building mode only)
  DecodeError error;
  size_t failed_at = 0;  // the Reader's position at a failure
  ValueStack values;     // building mode: elements of the open arrays; released on failure
  ByteBuffer scratch;    // the content of the string being unescaped

  Decoder(size_t length, PyObject* hook) : length(length), hook(hook) {}

  // Takes ownership of `dict`; `out` receives the hook's result, or the dict itself.
  TAVRIK_INLINE bool call_object_hook(Value dict, Value& out) {
    if constexpr (Mode::kBuild) {
      if (hook) {
        out = call_hook(hook, dict);
        Py_DECREF(dict);
        if (!out) return fail_with_pending(error);
        return true;
      }
    }
    out = dict;
    return true;
  }

  // After a key: whitespace, ':', whitespace. The usual ':', ": " or
  // " : " with the value right after it is passed at once.
  TAVRIK_INLINE bool key_tail(Reader& r) {
    if (r.remaining >= 4) [[likely]] {
      if (r.p[0] == ':') {
        if (r.p[1] > ' ') {
          r.advance(1);
          return true;
        }
        if (r.p[1] == ' ' && r.p[2] > ' ') {
          r.advance(2);
          return true;
        }
      } else if (r.p[0] == ' ' && r.p[1] == ':' && r.p[2] == ' ' && r.p[3] > ' ') {
        r.advance(3);
        return true;
      }
    }
    skip_whitespace(r);
    if (!r.remaining || *r.p != ':') [[unlikely]]
      return error.set(DecodeErrorKind::ExpectedMapItem);
    r.advance(1);
    skip_whitespace(r);
    return true;
  }

  // The Reader stands just past a key's opening quote: the key and its
  // tail, up to the member's value.
  TAVRIK_INLINE bool key(Reader& r, Value& out) {
    if (!parse_str<typename Mode::Sink>(r, scratch, error, out)) [[unlikely]]
      return false;
    if (!key_tail(r)) [[unlikely]] {
      Mode::release(out);
      return false;
    }
    return true;
  }

  // The driver loop: one state machine over the frames of the open
  // containers, with no recursion. `value` reads the value that starts at the
  // Reader; `done` hands a finished value to the container on top of the
  // stack (a frame stays there while its container is open) and reads what
  // follows it. On success `result` holds the top-level value; on failure
  // every frame has been released and `error` is set.
  bool run(const uint8_t* data, size_t depth_limit, Value& result) {
    // The Reader is a local that never has its address taken, so that it
    // lives in registers throughout.
    Reader r{data, length};
    WorkStack<Frame, 32> stack;
    const size_t limit = depth_limit ? depth_limit : SIZE_MAX;
    Value v{};
    Value dict{};
    uint8_t b;
    // Whether the frame on top of the stack is an array's: kept beside the
    // stack, so that `done` tells an array's item from a member's value
    // without reading the frame.
    bool in_array = false;
    auto top_is_array = [&] { return !stack.empty() && !Mode::is_object(stack.top()); };
    skip_whitespace(r);

  value:
    if (!r.remaining) [[unlikely]]
      goto eof;
    // Numbers first: the values of the numeric documents, one comparison
    // ahead of the jump table.
    if (is_digit(*r.p) || *r.p == '-') {
      if (!parse_number(r, error, v)) [[unlikely]]
        goto failed;
      if (in_array) goto number_run;
      goto done;
    }
    switch (*r.p) {
      case '"':
        r.advance(1);
        if (!parse_str<typename Mode::Sink>(r, scratch, error, v)) [[unlikely]]
          goto failed;
        goto done;
      case '[':
        // A non-empty array's list is made when it closes (ValueStack::take_list).
        r.advance(1);
        skip_line_break(r);
        if (!r.remaining) [[unlikely]]
          goto eof;
        if (*r.p == ']') {
          r.advance(1);
          v = Mode::empty_list();
          goto done;
        }
        if constexpr (Mode::kBuild) {
          // The points of geometry documents, a pair of numbers, are read
          // here and made into their list at once, without a frame. Any
          // other array that starts with a number goes on as if its frame
          // had been opened at the '['.
          if ((is_digit(*r.p) || *r.p == '-') && stack.size() + 1 < limit) {
            if (!parse_number(r, error, v)) [[unlikely]]
              goto failed;
            PyObject* second = nullptr;
            if (r.remaining >= 2 && r.p[0] == ',' && (is_digit(r.p[1]) || r.p[1] == '-')) {
              r.advance(1);
              if (!parse_number(r, error, second)) [[unlikely]] {
                Py_DECREF(v);
                goto failed;
              }
              if (r.remaining && *r.p == ']') {
                r.advance(1);
                PyObject* pair[2] = {v, second};
                v = list_of(pair, 2);
                goto done;
              }
            }
            stack.push(Mode::array_frame(values.size()));
            in_array = true;
            values.push(v);
            if (second) values.push(second);
            goto array_separator;
          }
        }
        stack.push(Mode::array_frame(values.size()));
        in_array = true;
        if (stack.size() >= limit) [[unlikely]]
          goto too_deep;
        goto value;
      case '{':
        r.advance(1);
        dict = Mode::new_dict();
        skip_line_break(r);
        if (!r.remaining) [[unlikely]] {
          Mode::release(dict);
          goto eof;
        }
        b = *r.p;
        r.advance(1);
        if (b == '"') {
          if (!key(r, v)) [[unlikely]] {
            Mode::release(dict);
            goto failed;
          }
          stack.push(Mode::object_frame(dict, v));
          in_array = false;
          if (stack.size() >= limit) [[unlikely]]
            goto too_deep;
          goto value;
        }
        if (b == '}') {
          if (!call_object_hook(dict, v)) [[unlikely]]
            goto failed;
          goto done;
        }
        Mode::release(dict);
        error.kind = DecodeErrorKind::ExpectedMapItem;
        goto failed;
      case 't':
        r.advance(1);
        if (r.remaining >= 3 && std::memcmp(r.p, "ru", 2) == 0 && r.p[2] == 'e') {
          r.advance(3);
          v = Mode::literal(Py_True);
          goto done;
        }
        error.literal = "true";
        goto bad_literal;
      case 'f':
        r.advance(1);
        if (r.remaining >= 4 && std::memcmp(r.p, "alse", 4) == 0) {
          r.advance(4);
          v = Mode::literal(Py_False);
          goto done;
        }
        error.literal = "false";
        goto bad_literal;
      case 'n':
        r.advance(1);
        if (r.remaining >= 3 && std::memcmp(r.p, "ul", 2) == 0 && r.p[2] == 'l') {
          r.advance(3);
          v = Mode::literal(Py_None);
          goto done;
        }
        error.literal = "null";
        goto bad_literal;
      default:
        error.kind = DecodeErrorKind::ExpectedValue;
        goto failed;
    }

  number_run:
    // An array's item that is a number, and the numbers that follow it each
    // after a ',' and at most one space (the runs of numeric documents):
    // read here without going back through `value` and `done`. Anything
    // else after an item goes on at the array's separator below, with the
    // Reader on the byte after the item, as `done` leaves it.
    for (;;) {
      if constexpr (Mode::kBuild) values.push(v);
      if (r.remaining < 3 || r.p[0] != ',') break;
      size_t skip = r.p[1] == ' ' ? 2 : 1;
      if (!is_digit(r.p[skip]) && r.p[skip] != '-') break;
      r.advance(skip);
      if (!parse_number(r, error, v)) [[unlikely]]
        goto failed;
    }
    goto array_separator;

  done:
    if (in_array) {
      if constexpr (Mode::kBuild) values.push(v);
    array_separator:
      if (!read_separator(r, b)) [[unlikely]]
        goto eof;
      if (b == ',') {
        skip_line_break(r);
        goto value;
      }
      if (b == ']') {
        Frame done = stack.pop();
        in_array = top_is_array();
        if constexpr (Mode::kBuild) v = values.take_list(done.base);
        goto done;
      }
      error.kind = DecodeErrorKind::ExpectedListItem;
      goto failed;
    }
    if (stack.empty()) goto finish;
    {  // a member's value
      Frame& f = stack.top();
      if constexpr (Mode::kBuild) {
        // The dict takes its own references to the key and the value.
        int rc = PyDict_SetItem(f.dict, f.item, v);
        Py_DECREF(v);
        Py_CLEAR(f.item);
        if (rc < 0) [[unlikely]] {
          fail_with_pending(error);
          goto failed;
        }
      }
      if (!read_separator(r, b)) [[unlikely]]
        goto eof;
      if (b == ',') {
        skip_line_break(r);
        if (!r.remaining || *r.p != '"') [[unlikely]] {
          error.kind = DecodeErrorKind::ExpectedMapItem;
          goto failed;
        }
        r.advance(1);
        if (!key(r, v)) [[unlikely]]
          goto failed;
        if constexpr (Mode::kBuild) f.item = v;
        goto value;
      }
      if (b == '}') {
        Frame closed = stack.pop();
        in_array = top_is_array();
        if constexpr (Mode::kBuild) dict = closed.dict;
        if (!call_object_hook(dict, v)) [[unlikely]]
          goto failed;
        goto done;
      }
      error.kind = DecodeErrorKind::ExpectedMapItem;
      goto failed;
    }

  finish:
    skip_whitespace(r);
    if (!r.remaining) {
      result = v;
      return true;
    }
    Mode::release(v);
    error.kind = DecodeErrorKind::ExpectedEof;
    goto failed;
  eof:
    error.kind = DecodeErrorKind::UnexpectedEof;
    goto failed;
  bad_literal:
    error.kind = DecodeErrorKind::ExpectedLiteral;
    goto failed;
  too_deep:
    error.kind = DecodeErrorKind::DepthLimitExceeded;
  failed:
    failed_at = length - r.remaining;
    for (size_t i = 0; i < stack.size(); ++i) Mode::release_frame(stack[i]);
    values.release_all();
    return false;
  }
};

// The UTF-8 form of a str input (borrowed): ASCII storage is its own UTF-8;
// other storage is encoded into `scratch`, so that the str is left as it was
// (the interpreter would cache a UTF-8 copy in it). nullptr with the
// interpreter's exception pending for a str that UTF-8 cannot hold (a lone
// surrogate): that rare case is left to the interpreter, for its own error.
const char* str_utf8(PyObject* input, Py_ssize_t& length, ByteBuffer& scratch) {
  size_t count = static_cast<size_t>(PyUnicode_GET_LENGTH(input));
  if (PyUnicode_IS_ASCII(input)) {
    length = static_cast<Py_ssize_t>(count);
    return static_cast<const char*>(PyUnicode_DATA(input));
  }
  int kind = PyUnicode_KIND(input);
  size_t per_unit = kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4;
  if (count > PTRDIFF_MAX / per_unit) capacity_overflow();
  scratch.data = static_cast<uint8_t*>(checked_realloc(nullptr, count * per_unit));
  scratch.capacity = count * per_unit;
  size_t written = kind == PyUnicode_1BYTE_KIND   ? utf8_encode(PyUnicode_1BYTE_DATA(input), count, scratch.data)
                   : kind == PyUnicode_2BYTE_KIND ? utf8_encode(PyUnicode_2BYTE_DATA(input), count, scratch.data)
                                                  : utf8_encode(PyUnicode_4BYTE_DATA(input), count, scratch.data);
  if (written == kSurrogate) [[unlikely]] {
    scratch.release();
    return PyUnicode_AsUTF8AndSize(input, &length);
  }
  scratch.set_end(scratch.data + written);
  length = static_cast<Py_ssize_t>(written);
  return reinterpret_cast<const char*>(scratch.data);
}

}  // namespace

Expected<PyRef> decode_json(PyObject* input, PyObject* hook, size_t depth_limit) {
  const char* data;
  Py_ssize_t length;
  ByteBuffer utf8;  // the UTF-8 form of a non-ASCII str, freed on return
  if (PyUnicode_Check(input)) {
    data = str_utf8(input, length, utf8);
    if (!data) return Error::fetch();
  } else if (PyBytes_Check(input)) {
    data = PyBytes_AS_STRING(input);
    length = PyBytes_GET_SIZE(input);
  } else {
    return Error::deferred(PyExc_TypeError, "expected a str or bytes");
  }
  size_t n = static_cast<size_t>(length);
  Decoder<Build> d(n, hook);
  PyObject* result = nullptr;
  if (d.run(reinterpret_cast<const uint8_t*>(data), depth_limit, result)) return PyRef::steal(result);
  return to_exception(std::move(d.error), d.failed_at);
}

Error validate_json(const uint8_t* data, size_t length, size_t depth_limit) {
  Decoder<Validate> d(length, nullptr);
  Nothing result;
  if (d.run(data, depth_limit, result)) return Error();
  return to_exception(std::move(d.error), d.failed_at);
}

}  // namespace tavrik
