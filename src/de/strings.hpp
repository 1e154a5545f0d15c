// parse_str: reads one JSON string body and hands its content to the sink of
// the mode (BuildStr makes a str, CheckUtf8 only checks the UTF-8).
#pragma once

#include "de/decoder.hpp"
#include "simd/simd.hpp"

namespace tavrik {

// BuildStr: a new str of the content, or SinkError with the interpreter's
// exception (UnicodeDecodeError for malformed UTF-8).
TAVRIK_INLINE bool finish_str(const uint8_t* content, size_t length, DecodeError& err, PyObject*& out) {
  out = PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(content), static_cast<Py_ssize_t>(length));
  if (!out) [[unlikely]] return fail_with_pending(err);
  return true;
}

TAVRIK_RARE bool fail_utf8(const uint8_t* content, size_t length, const Utf8Failure& failure, DecodeError& err);

// CheckUtf8: nothing, or SinkError with the Utf8Failure (and a copy of the
// content for the exception's object).
TAVRIK_INLINE bool finish_str(const uint8_t* content, size_t length, DecodeError& err, Nothing&) {
  Utf8Failure failure;
  if (!check_utf8(content, length, failure)) [[unlikely]] return fail_utf8(content, length, failure, err);
  return true;
}

// A string with a backslash: the scratch buffer starts with exactly the
// content bytes before it, then the escape loop fills it.
template <class Value>
[[gnu::noinline]] bool parse_escaped_str(Reader& r, const uint8_t* start, DecodeError& err, Value& out) {
  ByteBuffer scratch;
  size_t prefix = static_cast<size_t>(r.p - start);
  if (prefix) {
    scratch.data = static_cast<uint8_t*>(checked_realloc(nullptr, prefix));
    scratch.capacity = prefix;
    scratch.append_reserved(start, prefix);
  }
  if (!unescape_rest(r, scratch, err)) return false;
  return finish_str(scratch.data, scratch.length, err, out);
}

// The Reader stands just past the opening quote. On success it is just past
// the closing quote and `out` holds the sink's product.
template <class Value>
TAVRIK_INLINE bool parse_str(Reader& r, DecodeError& err, Value& out) {
  const uint8_t* start = r.p;
  Reader local = r;
  local.advance(clean_prefix_len(local.p, local.remaining));
  for (;;) {
    if (!local.remaining) [[unlikely]] break;
    uint8_t b = *local.p;
    if (b == '"') {
      size_t length = static_cast<size_t>(local.p - start);
      local.advance(1);
      r = local;
      return finish_str(start, length, err, out);
    }
    if (b == '\\' || b < 0x20) break;
    local.advance(1);
  }
  r = local;
  if (!r.remaining) return err.set(DecodeErrorKind::UnexpectedEof);
  if (*r.p == '\\') return parse_escaped_str(r, start, err, out);
  return err.set(DecodeErrorKind::UnescapedControl);
}

}  // namespace tavrik
