// The encoder: Python object graph to compact JSON text.
#pragma once

#include "buffer/buffer.hpp"
#include "core/core.hpp"

namespace tavrik {

// For dumps, the encoder's output holds the code points of the text below
// U+0100, one byte each, and between them parts in other units: a str of
// two- or four-byte storage, quoted and escaped in its own code units
// (kind 2 or 4), or, only in kOpaque text, the contents of a Fragment that
// are not ASCII (kind 0: bytes). The text before a part ends at `end`; its
// `count` units start at `start`, a multiple of 4: the output's storage (a
// buffer on the C stack, then the result object's) is 8-byte aligned.
struct WidePart {
  size_t end;
  size_t start;
  size_t count;
  uint8_t kind;

  size_t stop() const { return start + count * (kind ? kind : 1); }
};

struct WideText {
  WorkStack<WidePart, 8> parts;
  // Bytes of the output beyond one per character: the padding before the
  // parts of kind 2 and 4, and their units' bytes beyond one each.
  size_t surplus = 0;
  // The text before the output's contents, once a long text has moved on
  // into the result (move_text_to_str): a str of `head_kind` storage with
  // room for `head_capacity` characters, of which the first `head_length`
  // are written. The str is not valid until text_to_str finishes it.
  PyRef head;
  size_t head_length = 0;
  size_t head_capacity = 0;
  uint8_t head_kind = 0;
};

// The JSON text of a value, and what a str of it needs.
struct EncodedText {
  // Marks text that a Fragment brought non-ASCII bytes into: it may not be
  // UTF-8 at all, so only the interpreter's decoder can make a str of it.
  static constexpr uint8_t kOpaque = 0xFF;

  // UTF-8; for dumps, as WideText describes.
  ByteBuffer bytes;
  // 0 when every character is ASCII, else the widest str storage written
  // (PyUnicode_1BYTE_KIND, 2BYTE or 4BYTE), or kOpaque.
  uint8_t width = 0;
  // Characters in the text, the wide head's included, unless kOpaque.
  size_t code_points = 0;
};

// Writes `value` (borrowed) as JSON into `output` (an empty buffer), which
// becomes the text's storage. `hook` is a borrowed function object or
// nullptr. With `wide` (for a str result), strings of one-byte storage are
// written as their code points, and wider ones, and Fragments that are not
// ASCII, as parts listed in `wide`.
Expected<EncodedText> encode_json(PyObject* value, PyObject* hook, bool check_circular, ByteBuffer output,
                                  WideText* wide);

// The str of a text that is not all ASCII (width non-zero), its wide head
// and parts: made at its final width, or, for kOpaque text, by the
// interpreter's UTF-8 decoder (and its UnicodeDecodeError).
Expected<PyRef> text_to_str(EncodedText& text, WideText& wide);

// For dumps: moves the output's text (of the given width, 1, 2 or 4) into
// wide.head, which widens when the width has grown since, and empties the
// output and its parts. Long texts are moved on in pieces while they are
// written, so that each piece is widened while it is still in the cache,
// and the output stays small. `share` is an estimate of the share of the
// whole text written so far (0 when there is none), which sizes the head
// when it grows. The encoder gives one only until the head is made: a head
// that outgrows its estimate doubles, as the estimates of an uneven document
// that fell short once may overshoot later, which costs a copy.
void move_text_to_str(ByteBuffer& output, uint8_t width, WideText& wide, double share);

}  // namespace tavrik
