// parse_str: reads one JSON string body and hands its content to the sink of
// the mode (BuildStr makes a str, CheckUtf8 only checks the UTF-8).
#pragma once

#include <algorithm>
#include <type_traits>

#include "buffer/buffer.hpp"
#include "de/decoder.hpp"
#include "de/unescape.hpp"
#include "de/utf8.hpp"
#include "simd/string_scan.hpp"

namespace tavrik {

// The string sinks: the last step of parse_str, one per decoder mode.

// Copies n >= 2 bytes. Up to 32 bytes (keys, most values) with two
// overlapping loads and stores of one width instead of a call into the C
// library. The copies are forced inline: in the driver, which inlines the
// string and number readers several times, GCC would otherwise call them.
TAVRIK_INLINE void copy_content(uint8_t* dst, const uint8_t* src, size_t n) {
  TAVRIK_ASSERT(n >= 2);
  auto two = [&](auto word) __attribute__((always_inline)) {
    constexpr size_t w = sizeof word;
    std::memcpy(&word, src, w);
    std::memcpy(dst, &word, w);
    std::memcpy(&word, src + n - w, w);
    std::memcpy(dst + n - w, &word, w);
  };
  struct Block16 {
    uint8_t bytes[16];
  };
  if (n > 32) {
    std::memcpy(dst, src, n);
  } else if (n > 16) {
    two(Block16{});
  } else if (n >= 8) {
    two(uint64_t{});
  } else if (n >= 4) {
    two(uint32_t{});
  } else {
    two(uint16_t{});
  }
}

// A new str of non-ASCII UTF-8 content of three bytes or more, made at its
// final width and size (strings.cpp); nullptr with the interpreter's
// exception pending, which is UnicodeDecodeError for malformed content.
PyObject* new_str_from_utf8(const uint8_t* content, size_t length);

// A new str of `count` native 16-bit code units at `units` (unaligned), none
// a surrogate, at least one 0x80 or above; `bits` is the OR of the units.
// nullptr with the interpreter's exception pending.
PyObject* new_str_from_units(const uint8_t* units, size_t count, uint16_t bits);

// BuildStr (building mode): `out` receives a new str of the content, or
// SinkError with the interpreter's exception (UnicodeDecodeError for
// malformed UTF-8).
struct BuildStr {
  using Product = PyObject*;
  // `ascii`: every content byte is below 0x80.
  TAVRIK_INLINE static bool finish(const uint8_t* content, size_t length, bool ascii, DecodeError& err,
                                   PyObject*& out) {
    // ASCII content is copied straight into a new compact ASCII str: the
    // object PyUnicode_FromStringAndSize would make, without its decoding
    // pass. Content of up to two bytes goes to the interpreter, which
    // returns its shared singletons for a single code point below U+0100.
    if (length > 1 && ascii) {
      out = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
      if (!out) [[unlikely]]
        return fail_with_pending(err);
      copy_content(PyUnicode_1BYTE_DATA(out), content, length);
      return true;
    }
    out = length > 2
              ? new_str_from_utf8(content, length)
              : PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(content), static_cast<Py_ssize_t>(length));
    if (!out) [[unlikely]]
      return fail_with_pending(err);
    return true;
  }
};

TAVRIK_RARE bool fail_utf8(const uint8_t* content, size_t length, const Utf8Failure& failure, DecodeError& err);

// CheckUtf8 (validation mode): nothing, or SinkError with the Utf8Failure
// (and a copy of the content for the exception's object).
struct CheckUtf8 {
  using Product = Nothing;
  TAVRIK_INLINE static bool finish(const uint8_t* content, size_t length, bool ascii, DecodeError& err, Nothing&) {
    Utf8Failure failure;
    if (!ascii && !check_utf8(content, length, failure)) [[unlikely]]
      return fail_utf8(content, length, failure, err);
    return true;
  }
};

// A string with a backslash: `scratch` (the decoder's, reused from string to
// string so that its storage is allocated once per call) starts with
// exactly the content bytes before it (`ascii`: whether they are ASCII),
// then the escape loop fills it.
// In building mode, a string whose content before the backslash is ASCII
// goes to unescape_units first: text escaped to ASCII (as many services
// write it) becomes 16-bit code units and the str is made from them by one
// copy; text that goes on in raw UTF-8 is handed to unescape_rest where
// that starts (Resume). Every other string, and every malformed one, takes
// the UTF-8 route of unescape_rest from the start, so that its errors are
// those of the one escape loop.
template <class Sink>
[[gnu::noinline]] bool parse_escaped_str(Reader& r, const uint8_t* start, bool ascii, ByteBuffer& scratch,
                                         DecodeError& err, typename Sink::Product& out) {
  size_t before = static_cast<size_t>(r.p - start);
  if constexpr (std::is_same_v<Sink, BuildStr>) {
    if (ascii) {
      scratch.length = 0;
      scratch.append(start, before);
      Reader local = r;
      uint16_t bits;
      Unescaped made = unescape_units(local, scratch, bits);
      if (made == Unescaped::Bytes) {
        r = local;
        return Sink::finish(scratch.data, scratch.length, true, err, out);
      }
      if (made == Unescaped::Units) {
        r = local;
        out = new_str_from_units(scratch.data, scratch.length / 2, bits);
        return out ? true : fail_with_pending(err);
      }
      if (made == Unescaped::Resume) {
        r = local;
        bool content_ascii = false;
        if (!unescape_rest(r, scratch, err.kind, content_ascii, true)) return false;
        return Sink::finish(scratch.data, scratch.length, false, err, out);
      }
    }
  }
  scratch.length = 0;
  scratch.append(start, before);
  if (!unescape_rest(r, scratch, err.kind, ascii)) return false;
  return Sink::finish(scratch.data, scratch.length, ascii, err, out);
}

// Building mode scans this much of a string before it starts copying plain
// ASCII into the str as it scans (parse_long_str): one pass over a long
// string's bytes instead of a scan and then a copy.
constexpr size_t kLongString = 64 * 1024;

// parse_str in building mode past a first scan that found `plain.index`
// (kLongString) plain bytes with more to come; the Reader stands on the
// content's first byte (strings.cpp).
[[gnu::noinline]] bool parse_long_str(Reader& r, StringScan plain, ByteBuffer& scratch, DecodeError& err,
                                      PyObject*& out);

// parse_str past a first scan that did not end at a closing quote: an
// escape, a failure, or in building mode a long string (the scan stopped
// at `limit`). Out of line, so that the inline path stays small.
template <class Sink>
[[gnu::noinline]] bool parse_str_rest(Reader& r, StringScan scan, size_t limit, ByteBuffer& scratch, DecodeError& err,
                                      typename Sink::Product& out) {
  const uint8_t* start = r.p;
  Reader local = r;
  local.advance(scan.index);
  if (local.remaining && *local.p == '\\') {
    bool ok = parse_escaped_str<Sink>(local, start, scan.ascii, scratch, err, out);
    r = local;
    return ok;
  }
  if constexpr (std::is_same_v<Sink, BuildStr>) {
    if (scan.index == limit && limit < r.remaining) return parse_long_str(r, scan, scratch, err, out);
  }
  r = local;
  return err.set(r.remaining ? DecodeErrorKind::UnescapedControl : DecodeErrorKind::UnexpectedEof);
}

// The Reader stands just past the opening quote. On success it is just past
// the closing quote and `out` holds the sink's product (a new reference in
// building mode). One scan finds the end of the plain run and whether it is
// ASCII; a string without escapes is handed to the sink where it lies.
template <class Sink>
TAVRIK_INLINE bool parse_str(Reader& r, ByteBuffer& scratch, DecodeError& err, typename Sink::Product& out) {
  const uint8_t* start = r.p;
  size_t limit = std::is_same_v<Sink, BuildStr> ? std::min(r.remaining, kLongString) : r.remaining;
  StringScan scan = scan_string(r.p, limit);
  if (scan.index < r.remaining && start[scan.index] == '"') [[likely]] {
    r.advance(scan.index + 1);
    return Sink::finish(start, scan.index, scan.ascii, err, out);
  }
  // The rare path gets its own copy of the Reader, so that the caller's
  // never has its address taken.
  Reader local = r;
  bool ok = parse_str_rest<Sink>(local, scan, limit, scratch, err, out);
  r = local;
  return ok;
}

}  // namespace tavrik
