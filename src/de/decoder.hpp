// Internals shared by the decoder's files: the Reader, decode errors, the two
// modes (building and validation) and their frames.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "buffer/buffer.hpp"
#include "core/core.hpp"

#define TAVRIK_INLINE [[gnu::always_inline]] inline
#define TAVRIK_RARE [[gnu::noinline, gnu::cold]]

namespace tavrik {

// ---- Reader -------------------------------------------------------------------

// The input cursor. Its position is the input length minus `remaining`.
struct Reader {
  const uint8_t* p;
  size_t remaining;

  void advance(size_t n) {
    p += n;
    remaining -= n;
  }
};

// Space, tab, line feed and carriage return: b - 9 is below 24 and its bit is
// set in 0x800013 (bits 0, 1, 4 and 23 for 0x09, 0x0A, 0x0D and 0x20).
TAVRIK_INLINE bool is_whitespace(uint8_t b) {
  unsigned shifted = unsigned(b) - 9u;
  return shifted < 24u && ((0x800013u >> shifted) & 1u);
}

// Loops work on a local copy of the Reader, which stays in registers even
// where the Reader itself lives in memory. After a whitespace byte, runs of
// eight spaces (indentation) are passed a word at a time; every other byte is
// judged by is_whitespace alone.
TAVRIK_INLINE void skip_whitespace(Reader& r) {
  Reader local = r;
  while (local.remaining && is_whitespace(*local.p)) {
    local.advance(1);
    uint64_t word;
    while (local.remaining >= 8 && (std::memcpy(&word, local.p, 8), word == 0x2020202020202020ull)) local.advance(8);
  }
  r = local;
}

TAVRIK_INLINE bool is_digit(uint8_t b) { return unsigned(b) - '0' < 10u; }

// ---- Decode errors --------------------------------------------------------------

enum class DecodeErrorKind : uint8_t {
  UnexpectedEof = 0,
  ExpectedEof = 1,
  ExpectedLiteral = 2,
  ExpectedListItem = 3,
  ExpectedMapItem = 4,
  ExpectedDigit = 5,
  ExpectedValue = 6,
  InvalidUtf8 = 7,
  InvalidEscape = 8,
  InvalidNumber = 9,
  UnescapedControl = 10,
  DepthLimitExceeded = 11,
  SinkError = 12,
};

// Malformed UTF-8 found by the validation sink. Both numbers count within the
// string's content (escapes resolved), not within the input.
struct Utf8Failure {
  size_t valid_up_to;  // leading content bytes that are valid UTF-8
  uint8_t error_len;   // 1 to 3; 0 when the content ends inside a sequence
};

// One failure of the decoder. The position is not stored: it is the Reader's
// when the failure travels back to the driver.
struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::UnexpectedEof;
  const char* literal = nullptr;  // ExpectedLiteral: "true", "false" or "null"
  Error exception;                // SinkError in building mode: the captured exception
  Utf8Failure utf8{};             // SinkError in validation mode
  PyRef content;                  // ... with the string's content (bytes)

  // Records a payload-free failure; returns false for the caller to pass on.
  bool set(DecodeErrorKind k) {
    kind = k;
    return false;
  }
};

// Takes the interpreter's pending exception (SystemError if none) as a
// SinkError; returns false.
TAVRIK_RARE bool fail_with_pending(DecodeError& err);

// The exception to raise for `error` found at byte offset `position`, with the
// note "at input location {position}". Consumes the error.
Error to_exception(DecodeError&& error, size_t position);

// ---- Modes ----------------------------------------------------------------------

// Building mode: an object frame holds (dict, key being decoded or nullptr),
// an array frame (nullptr, list); both references are owned by the frame.
struct DecodeFrame {
  PyObject* dict;
  PyObject* item;
};

// Validation mode: 0 for an array, 1 for an object.
struct ValidationFrame {
  uint8_t kind;
};

struct Nothing {};

struct BuildStr;  // the string sinks (strings.hpp)
struct CheckUtf8;

struct BuildMode {
  static constexpr bool kBuild = true;
  using Sink = BuildStr;
  using Value = PyObject*;  // a new reference
  using Frame = DecodeFrame;
  using Stack = WorkStack<DecodeFrame, 4>;
};

struct ValidateMode {
  static constexpr bool kBuild = false;
  using Sink = CheckUtf8;
  using Value = Nothing;
  using Frame = ValidationFrame;
  using Stack = WorkStack<ValidationFrame, 8>;
};

// ---- String and number helpers (strings.cpp, numbers.cpp) ------------------------

// Strict RFC 3629 check of data[0..length); on failure fills `failure`.
bool check_utf8(const uint8_t* data, size_t length, Utf8Failure& failure);

// The rest of a string from its first backslash (the Reader stands on it):
// resolves escapes into `scratch` (which holds the content before the
// backslash) up to and past the closing quote. Returns false on failure.
bool unescape_rest(Reader& r, ByteBuffer& scratch, DecodeError& err);

// Correctly rounded conversion of a scanned JSON float text. Returns false
// when the result is not finite.
bool convert_float(const uint8_t* text, size_t length, double& value);

// An integer text longer than 16 bytes: checked 64-bit accumulation, then
// int(text) on overflow. Returns a new reference, or nullptr with `err` set.
PyObject* parse_long_int(const uint8_t* text, size_t length, bool negative, DecodeError& err);

}  // namespace tavrik
