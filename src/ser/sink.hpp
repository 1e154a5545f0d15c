// Where the encoder's text goes, and how it becomes the result object: a
// bytes of its UTF-8, or a str stored at the width its characters need.
#pragma once

#include "buffer/buffer.hpp"
#include "core/core.hpp"

namespace tavrik {

enum class ResultKind : uint8_t { Bytes, Str };

// For a str result the text holds the code points below U+0100 one byte
// each, and between them parts in other units: a str of two- or four-byte
// storage, quoted and escaped in its own code units (kind 2 or 4), or, only
// in kOpaque text, the contents of a Fragment that are not ASCII (kind 0:
// bytes). The text before a part ends at `end`; its `count` units start at
// `start`, a multiple of 4 (the buffer's storage is 8-byte aligned).
struct WidePart {
  size_t end;
  size_t start;
  size_t count;
  uint8_t kind;

  size_t stop() const { return start + count * (kind ? kind : 1); }
};

// The encoder's output. The encoder writes structure, numbers and ASCII text
// into `out` itself, and hands every other string and every Fragment to the
// sink, which writes them as its result needs.
struct TextSink {
  // Marks text that a Fragment brought non-ASCII bytes into: it may not be
  // UTF-8 at all, so only the interpreter's decoder can make a str of it.
  static constexpr uint8_t kOpaque = 0xFF;

  // The output starts in `scratch` (which must outlive the sink and be
  // 8-byte aligned), then grows inside the object that becomes the result:
  // a bytes, or a str of one-byte storage (see widen_to). The result then
  // needs no copy of the text. A text with characters beyond U+00FF stays in
  // that str, used as a block of bytes only, and its result is a new str.
  TextSink(ResultKind result, uint8_t* scratch, size_t size)
      : out(ByteBuffer::with_storage(scratch, size, regrow_result, this)), result(result) {}
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;
  ~TextSink() { Py_XDECREF(storage_); }

  // Appends a str (or subclass) quoted and escaped, from its own storage:
  // for bytes as UTF-8, for a str one-byte storage as it is and wider
  // storage as a part. False at a lone surrogate, which has no place in
  // JSON text, with the interpreter's UnicodeEncodeError set and the
  // unfinished string dropped.
  bool write_str(PyObject* str);
  // Appends a Fragment's contents as they are.
  void write_fragment(const uint8_t* data, size_t size);
  // The result object of the first `length` bytes of the output, holding
  // exactly its text (for text that a Fragment made kOpaque, the
  // interpreter's UnicodeDecodeError when it is not UTF-8).
  Expected<PyRef> finish(size_t length);

  ByteBuffer out;
  ResultKind result;
  // 0 while every character is ASCII, else the widest str storage among the
  // strings written (PyUnicode_1BYTE_KIND, 2BYTE or 4BYTE), or kOpaque.
  uint8_t width = 0;
  WorkStack<WidePart, 8> parts;
  // Bytes of the output beyond one per character: the padding before the
  // parts of kind 2 and 4, and their units' bytes beyond one each.
  size_t surplus = 0;

 private:
  static uint8_t* regrow_result(void* sink, const uint8_t* data, size_t length, size_t capacity);
  // Records the storage kind of a string written (or kOpaque).
  void widen_to(uint8_t kind) {
    if (kind > width) [[unlikely]]
      widen(kind);
  }
  void widen(uint8_t kind);

  // The object that the output grows in once it outgrew the scratch: the
  // result, unless a str result holds text beyond U+00FF.
  PyObject* storage_ = nullptr;
  // The largest character of a str storage: 0x7F while the text is ASCII,
  // then 0xFF, as the code points below U+0100 are the text's bytes.
  Py_UCS4 storage_max_ = 0x7F;
  bool write_wide(PyObject* str, int kind, const void* data, size_t length);
  PyRef widened_str(size_t length);
  Expected<PyRef> opaque_str(size_t length);
};

}  // namespace tavrik
