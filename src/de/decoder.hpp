// Internals shared by the decoder's files that need the C API: decode errors
// with their Python payloads, the two modes (building and validation) and
// their frames. The C-API-free vocabulary is in reader.hpp.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "buffer/buffer.hpp"
#include "core/core.hpp"
#include "de/reader.hpp"

namespace tavrik {

// ---- Decode errors --------------------------------------------------------------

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
// both owned by the frame; an array frame (nullptr, nullptr, base), where
// base is the height of the value stack when the array opened: its finished
// elements lie above it until the array closes.
struct DecodeFrame {
  PyObject* dict;
  PyObject* item;
  size_t base;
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
};

struct ValidateMode {
  static constexpr bool kBuild = false;
  using Sink = CheckUtf8;
  using Value = Nothing;
  using Frame = ValidationFrame;
};

// ---- Number helper (numbers.cpp) ---------------------------------------------------

// An integer text of more than 19 digits, or a negative one beyond -2^63:
// checked 64-bit accumulation, then int(text) on overflow. Returns a new reference, or nullptr with `err` set.
PyObject* parse_long_int(const uint8_t* text, size_t length, bool negative, DecodeError& err);

}  // namespace tavrik
