// The encoder: Python object graph to compact JSON text.
#pragma once

#include "buffer/buffer.hpp"
#include "core/core.hpp"

namespace tavrik {

// The JSON text of a value, and what a str of it needs.
struct EncodedText {
  // Marks text that a Fragment brought non-ASCII bytes into: it may not be
  // UTF-8 at all, so only the interpreter's decoder can make a str of it.
  static constexpr uint8_t kOpaque = 0xFF;

  ByteBuffer bytes;  // UTF-8
  // 0 when every character is ASCII, else the widest str storage written
  // (PyUnicode_1BYTE_KIND, 2BYTE or 4BYTE), or kOpaque.
  uint8_t width = 0;
  size_t code_points = 0;  // characters in the text, unless kOpaque
};

// Writes `value` (borrowed) as JSON into `output` (an empty buffer), which
// becomes the text's storage. `hook` is a borrowed function object or nullptr.
Expected<EncodedText> encode_json(PyObject* value, PyObject* hook, bool check_circular, ByteBuffer output);

}  // namespace tavrik
