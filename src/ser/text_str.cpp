// The str result of dumps: the encoder's text of code points below U+0100
// and the parts in other units between them, written once, at the result's
// final width.
#include "ser/ser.hpp"
#include "ser/wide.hpp"
#include "simd/simd.hpp"

namespace tavrik {
namespace {

template <class Unit>
const Unit* part_units(const ByteBuffer& bytes, const WidePart& part) {
  return reinterpret_cast<const Unit*>(bytes.data + part.start);
}

// Writes the text at out: the one-byte runs of `bytes` between the parts
// widened, and each part in its place. Every part fits in Out.
template <class Out>
Out* write_text(const ByteBuffer& bytes, const WideText& wide, Out* out) {
  size_t at = 0;
  for (size_t i = 0; i < wide.parts.size(); ++i) {
    const WidePart& part = wide.parts.data()[i];
    out = widen_units(bytes.data + at, part.end - at, out);
    at = part.stop();
    if constexpr (sizeof(Out) >= 2) {
      if (part.kind == 2) {
        out = widen_units(part_units<uint16_t>(bytes, part), part.count, out);
      } else if constexpr (sizeof(Out) == 4) {
        out = widen_units(part_units<uint32_t>(bytes, part), part.count, out);
      }
    }
  }
  return widen_units(bytes.data + at, bytes.length - at, out);
}

template <class Out>
void fill(PyObject* str, const EncodedText& text, const WideText& wide) {
  Out* units = static_cast<Out*>(PyUnicode_DATA(str));
  [[maybe_unused]] Out* end = write_text(text.bytes, wide, units);
  TAVRIK_ASSERT(end == units + text.code_points);
}

// Text that a Fragment brought non-ASCII bytes into, as the whole UTF-8 with
// the wide parts in place, decoded by the interpreter.
[[gnu::noinline]] Expected<PyRef> opaque_str(const EncodedText& text, const WideText& wide) {
  ByteBuffer utf8;
  // Code units of strings, which hold no surrogate, at most 4 bytes each.
  auto append_units = [&](const auto* units, size_t n) {
    utf8.reserve(4 * n);
    utf8.set_end(utf8.end() + utf8_encode(units, n, utf8.end()));
  };
  size_t at = 0;
  for (size_t i = 0; i < wide.parts.size(); ++i) {
    const WidePart& part = wide.parts.data()[i];
    append_units(text.bytes.data + at, part.end - at);
    at = part.stop();
    if (part.kind == 0) {
      utf8.append(text.bytes.data + part.start, part.count);
    } else if (part.kind == 2) {
      append_units(part_units<uint16_t>(text.bytes, part), part.count);
    } else {
      append_units(part_units<uint32_t>(text.bytes, part), part.count);
    }
  }
  append_units(text.bytes.data + at, text.bytes.length - at);
  PyObject* str =
      PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(utf8.data), static_cast<Py_ssize_t>(utf8.length));
  if (!str) return Error::fetch();
  return PyRef::steal(str);
}

}  // namespace

Expected<PyRef> text_to_str(const EncodedText& text, const WideText& wide) {
  if (text.width == EncodedText::kOpaque) return opaque_str(text, wide);
  // A str is stored at the narrowest width that holds its characters, which
  // the strings written (themselves stored so) determine.
  Py_UCS4 max_char = text.width == PyUnicode_1BYTE_KIND ? 0xFF : text.width == PyUnicode_2BYTE_KIND ? 0xFFFF : 0x10FFFF;
  PyObject* str = must(PyUnicode_New(static_cast<Py_ssize_t>(text.code_points), max_char));
  if (text.width == PyUnicode_1BYTE_KIND) {
    fill<uint8_t>(str, text, wide);
  } else if (text.width == PyUnicode_2BYTE_KIND) {
    fill<uint16_t>(str, text, wide);
  } else {
    fill<uint32_t>(str, text, wide);
  }
  return PyRef::steal(str);
}

}  // namespace tavrik
