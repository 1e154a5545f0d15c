// The decoder driver: one generic routine, instantiated for building mode
// (loads, loadb) and validation mode (Fragment), walks the text with an
// explicit stack of frames instead of recursion.
#include "de/de.hpp"

#include <cstdint>

#include "de/decoder.hpp"
#include "de/numbers.hpp"
#include "de/strings.hpp"
#include "de/utf8.hpp"

namespace tavrik {
namespace {

// ---- Mode operations ------------------------------------------------------------

// The finished elements of the open arrays, in document order: owned
// references, moved into their list when it closes, which makes each list
// at its final size at once.
class ValueStack {
 public:
  ValueStack() = default;
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;
  ~ValueStack() {
    release_all();
    if (items_) free_block(items_);
  }
  void release_all() {
    while (size_) Py_DECREF(items_[--size_]);
  }
  size_t size() const { return size_; }
  void push(PyObject* value) {  // steals `value`
    if (size_ == capacity_) grow();
    items_[size_++] = value;
  }
  // A new list of the values above `base`, which leave the stack.
  PyObject* take_list(size_t base) {
    TAVRIK_ASSERT(base <= size_);
    size_t count = size_ - base;
    PyObject* list = must(PyList_New(static_cast<Py_ssize_t>(count)));
    for (size_t i = 0; i < count; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items_[base + i]);
    size_ = base;
    return list;
  }

 private:
  [[gnu::noinline]] void grow() {
    size_t want = capacity_ * 2 > 16 ? capacity_ * 2 : 16;
    if (want > PTRDIFF_MAX / sizeof(PyObject*)) capacity_overflow();
    items_ = static_cast<PyObject**>(checked_realloc(items_, want * sizeof(PyObject*)));
    capacity_ = want;
  }
  PyObject** items_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Building mode: the objects and frames of Python values. Every Value is a
// new reference.
struct Build : BuildMode {
  static PyObject* literal(PyObject* singleton) { return Py_NewRef(singleton); }
  static PyObject* new_dict() { return must(PyDict_New()); }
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
  static void release(Nothing) {}
  static ValidationFrame array_frame(size_t) { return {0}; }
  static ValidationFrame object_frame(Nothing, Nothing) { return {1}; }
  static bool is_object(const ValidationFrame& f) { return f.kind == 1; }
  static void release_frame(ValidationFrame&) {}
};

// ---- Steps ----------------------------------------------------------------------

enum class StepTag : uint8_t {
  Complete,  // `value` is finished
  Opened,    // a non-empty container was opened: push `frame`
  Next,      // the top frame goes on in place: read its next value
  Failed,    // the decoder's error is set
};

template <class Mode>
struct StepOutcome {
  StepTag tag;
  typename Mode::Value value;
  typename Mode::Frame frame;
};

template <class Mode>
struct Decoder {
  using Value = typename Mode::Value;
  using Step = StepOutcome<Mode>;

  size_t length;
  PyObject* hook;  // borrowed function object or nullptr (building mode only)
  DecodeError error;
  size_t failed_at = 0;  // the Reader's position at a failure
  ValueStack values{};   // building mode: elements of the open arrays; released on failure

  static Step complete(Value v) { return {StepTag::Complete, v, {}}; }
  static Step opened(typename Mode::Frame f) { return {StepTag::Opened, {}, f}; }
  static Step next() { return {StepTag::Next, {}, {}}; }
  static Step failed() { return {StepTag::Failed, {}, {}}; }
  Step fail(DecodeErrorKind kind) {
    error.kind = kind;
    return failed();
  }

  Step fail_literal(const char* literal) {
    error.kind = DecodeErrorKind::ExpectedLiteral;
    error.literal = literal;
    return failed();
  }

  // Takes ownership of `dict`. The hook's result, or the dict itself.
  TAVRIK_INLINE Step call_object_hook(Value dict) {
    if constexpr (Mode::kBuild) {
      if (hook) {
        PyObject* result = PyObject_CallOneArg(hook, dict);
        Py_DECREF(dict);
        if (!result) {
          fail_with_pending(error);
          return failed();
        }
        return complete(result);
      }
    }
    return complete(dict);
  }

  // After a key: whitespace, ':', whitespace.
  TAVRIK_INLINE bool key_tail(Reader& r) {
    skip_whitespace(r);
    if (!r.remaining || *r.p != ':') [[unlikely]]
      return error.set(DecodeErrorKind::ExpectedMapItem);
    r.advance(1);
    skip_whitespace(r);
    return true;
  }

  // A non-empty array's list is made when it closes (ValueStack::take_list).
  TAVRIK_INLINE Step open_array(Reader& r) {
    r.advance(1);
    skip_whitespace(r);
    if (!r.remaining) [[unlikely]]
      return fail(DecodeErrorKind::UnexpectedEof);
    if (*r.p == ']') {
      r.advance(1);
      if constexpr (Mode::kBuild) return complete(must(PyList_New(0)));
      return complete({});
    }
    return opened(Mode::array_frame(values.size()));
  }

  TAVRIK_INLINE Step open_object(Reader& r) {
    r.advance(1);
    Value dict = Mode::new_dict();
    skip_whitespace(r);
    if (!r.remaining) [[unlikely]] {
      Mode::release(dict);
      return fail(DecodeErrorKind::UnexpectedEof);
    }
    uint8_t b = *r.p;
    r.advance(1);
    if (b == '"') {
      Value key{};
      if (!parse_str<typename Mode::Sink>(r, error, key)) [[unlikely]] {
        Mode::release(dict);
        return failed();
      }
      if (!key_tail(r)) [[unlikely]] {
        Mode::release(key);
        Mode::release(dict);
        return failed();
      }
      return opened(Mode::object_frame(dict, key));
    }
    if (b == '}') return call_object_hook(dict);
    Mode::release(dict);
    return fail(DecodeErrorKind::ExpectedMapItem);
  }

  // Reads the value that starts at the Reader.
  TAVRIK_INLINE Step parse_value(Reader& r) {
    if (!r.remaining) [[unlikely]]
      return fail(DecodeErrorKind::UnexpectedEof);
    Value v{};
    switch (*r.p) {
      case '"':
        r.advance(1);
        if (!parse_str<typename Mode::Sink>(r, error, v)) [[unlikely]]
          return failed();
        return complete(v);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!parse_number(r, error, v)) [[unlikely]]
          return failed();
        return complete(v);
      case '[':
        return open_array(r);
      case '{':
        return open_object(r);
      case 't':
        r.advance(1);
        if (r.remaining >= 3 && std::memcmp(r.p, "ru", 2) == 0 && r.p[2] == 'e') {
          r.advance(3);
          return complete(Mode::literal(Py_True));
        }
        return fail_literal("true");
      case 'f':
        r.advance(1);
        if (r.remaining >= 4 && std::memcmp(r.p, "alse", 4) == 0) {
          r.advance(4);
          return complete(Mode::literal(Py_False));
        }
        return fail_literal("false");
      case 'n':
        r.advance(1);
        if (r.remaining >= 3 && std::memcmp(r.p, "ul", 2) == 0 && r.p[2] == 'l') {
          r.advance(3);
          return complete(Mode::literal(Py_None));
        }
        return fail_literal("null");
      default:
        return fail(DecodeErrorKind::ExpectedValue);
    }
  }

  // A value of the container on top of the stack is complete: insert it
  // (`value` is stolen) and read what follows. The frame stays on the stack
  // while its container is open, which is the pop and re-push of the grammar
  // without the moves.
  TAVRIK_INLINE Step resume(Reader& r, typename Mode::Stack& stack, Value value) {
    typename Mode::Frame& f = stack.top();
    const bool object = Mode::is_object(f);
    if constexpr (Mode::kBuild) {
      if (object) {
        // The dict takes its own references to the key and the value.
        int rc = PyDict_SetItem(f.dict, f.item, value);
        Py_DECREF(value);
        Py_CLEAR(f.item);
        if (rc < 0) [[unlikely]] {
          fail_with_pending(error);
          return failed();
        }
      } else {
        values.push(value);
      }
    }
    skip_whitespace(r);
    if (!r.remaining) [[unlikely]]
      return fail(DecodeErrorKind::UnexpectedEof);
    uint8_t b = *r.p;
    r.advance(1);
    if (b == ',') {
      skip_whitespace(r);
      if (!object) return next();
      if (!r.remaining || *r.p != '"') [[unlikely]]
        return fail(DecodeErrorKind::ExpectedMapItem);
      r.advance(1);
      Value key{};
      if (!parse_str<typename Mode::Sink>(r, error, key)) [[unlikely]]
        return failed();
      if (!key_tail(r)) [[unlikely]] {
        Mode::release(key);
        return failed();
      }
      if constexpr (Mode::kBuild) f.item = key;
      return next();
    }
    if (b == static_cast<uint8_t>(object ? '}' : ']')) {
      typename Mode::Frame done = stack.pop();
      if constexpr (Mode::kBuild) {
        if (object) return call_object_hook(done.dict);
        return complete(values.take_list(done.base));
      }
      return complete({});
    }
    return fail(object ? DecodeErrorKind::ExpectedMapItem : DecodeErrorKind::ExpectedListItem);
  }

  // The driver loop. On success `result` holds the top-level value; on
  // failure every frame has been released and `error` is set.
  bool run(const uint8_t* data, size_t depth_limit, Value& result) {
    // The Reader is a local that never has its address taken, so that it
    // lives in registers throughout.
    Reader r{data, length};
    typename Mode::Stack stack;
    const size_t limit = depth_limit ? depth_limit : SIZE_MAX;
    skip_whitespace(r);
    Step s = parse_value(r);
    for (;;) {
      if (s.tag == StepTag::Complete) {
        if (stack.empty()) break;
        s = resume(r, stack, s.value);
      } else if (s.tag == StepTag::Next) {
        s = parse_value(r);
      } else if (s.tag == StepTag::Opened) {
        stack.push(s.frame);
        if (stack.size() >= limit) [[unlikely]] {
          error.kind = DecodeErrorKind::DepthLimitExceeded;
          break;
        }
        s = parse_value(r);
      } else {
        break;
      }
    }
    if (s.tag == StepTag::Complete) {
      skip_whitespace(r);
      if (!r.remaining) {
        result = s.value;
        return true;
      }
      Mode::release(s.value);
      error.kind = DecodeErrorKind::ExpectedEof;
    }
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
  Decoder<Build> d{n, hook, {}};
  PyObject* result = nullptr;
  if (d.run(reinterpret_cast<const uint8_t*>(data), depth_limit, result)) return PyRef::steal(result);
  return to_exception(std::move(d.error), d.failed_at);
}

Error validate_json(const uint8_t* data, size_t length, size_t depth_limit) {
  Decoder<Validate> d{length, nullptr, {}};
  Nothing result;
  if (d.run(data, depth_limit, result)) return Error();
  return to_exception(std::move(d.error), d.failed_at);
}

}  // namespace tavrik
