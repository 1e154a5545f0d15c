// The string work off the inline path: a non-ASCII str made from its UTF-8
// content, the validation sink's failure, and long strings.
#include "de/strings.hpp"

#include <algorithm>

#include "de/utf8_decode.hpp"

namespace tavrik {

bool fail_utf8(const uint8_t* content, size_t length, const Utf8Failure& failure, DecodeError& err) {
  err.kind = DecodeErrorKind::SinkError;
  err.utf8 = failure;
  err.content = PyRef::steal(
      must(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(content), static_cast<Py_ssize_t>(length))));
  return false;
}

PyObject* new_str_from_utf8(const uint8_t* content, size_t length) {
  TAVRIK_ASSERT(length > 2);
  Utf8Shape shape = utf8_shape(content, length);
  // Malformed content (no valid lead byte at all) gets the interpreter's own
  // UnicodeDecodeError.
  if (shape.max_byte >= 0xC2 && shape.max_byte <= 0xF4) {
    Py_UCS4 max_char = shape.max_byte < 0xC4 ? 0xFF : shape.max_byte < 0xF0 ? 0xFFFF : 0x10FFFF;
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(shape.count), max_char);
    if (!str) return nullptr;
    int kind = PyUnicode_KIND(str);
    size_t count = shape.count;
    bool ok = kind == PyUnicode_1BYTE_KIND   ? utf8_decode(content, length, PyUnicode_1BYTE_DATA(str), count)
              : kind == PyUnicode_2BYTE_KIND ? utf8_decode(content, length, PyUnicode_2BYTE_DATA(str), count)
                                             : utf8_decode(content, length, PyUnicode_4BYTE_DATA(str), count);
    if (ok) return str;
    Py_DECREF(str);
  }
  return PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(content), static_cast<Py_ssize_t>(length));
}

PyObject* new_str_from_units(const uint8_t* units, size_t count, uint16_t bits) {
  TAVRIK_ASSERT(count > 0 && bits >= 0x80);
  auto unit = [&](size_t i) {
    uint16_t u;
    std::memcpy(&u, units + 2 * i, 2);
    return u;
  };
  // A single code point as the UTF-8 route makes it: the interpreter's
  // shared str below U+0100, a new one above.
  if (count == 1) return PyUnicode_FromOrdinal(unit(0));
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(count), bits < 0x100 ? 0xFF : 0xFFFF);
  if (!str) return nullptr;
  if (bits < 0x100) {
    Py_UCS1* out = PyUnicode_1BYTE_DATA(str);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<Py_UCS1>(unit(i));
  } else {
    std::memcpy(PyUnicode_2BYTE_DATA(str), units, 2 * count);
  }
  return str;
}

namespace {

// Copies plain ASCII from src to dst 64 bytes at a time while `length`
// allows; returns how many bytes it copied, all plain ASCII. A block with a
// special or non-ASCII byte is left to the caller.
size_t copy_plain_ascii(uint8_t* dst, const uint8_t* src, size_t length) {
  size_t i = 0;
#if defined(__SSE2__)
  for (__m128i high; i + 64 <= length && !any_special64(src + i, high) && !_mm_movemask_epi8(high); i += 64)
    std::memcpy(dst + i, src + i, 64);
#else
  (void)dst;
  (void)src;
  (void)length;
#endif
  return i;
}

}  // namespace

bool parse_long_str(Reader& r, StringScan plain, ByteBuffer& scratch, DecodeError& err, PyObject*& out) {
  const uint8_t* start = r.p;
  size_t available = r.remaining;  // the content and all that follows it
  StringScan scan = plain;
  if (plain.ascii) {
    // Copied into a str as it is scanned, in blocks of 64; the str is cut
    // to the content at the end. It grows sixteenfold, never beyond the
    // input left: its unused room is only reserved, not written, and a
    // growth that moves the block copies at most a sixteenth of the final
    // size again. The plain ASCII run ends at a special or non-ASCII byte
    // (or near the end of the input), where the scanner takes over.
    constexpr size_t kGrowth = 16;
    size_t capacity = std::min(available, kGrowth * plain.index);
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(capacity), 127);
    auto resize = [&](size_t size) { return PyUnicode_Resize(&str, static_cast<Py_ssize_t>(size)) == 0; };
    if (!str) [[unlikely]]
      return fail_with_pending(err);
    std::memcpy(PyUnicode_1BYTE_DATA(str), start, plain.index);
    size_t i = plain.index;
    bool ok = true;
    for (;;) {
      size_t room = capacity - i;
      size_t passed = copy_plain_ascii(PyUnicode_1BYTE_DATA(str) + i, start + i, room);
      i += passed;
      if (passed + 64 <= room || capacity == available) break;  // stopped by a byte, or by the input's end
      capacity = std::min(available, kGrowth * capacity);
      if (!(ok = resize(capacity))) break;
    }
    StringScan rest = scan_string(start + i, available - i);
    scan = {i + rest.index, rest.ascii};
    if (ok && scan.ascii && scan.index < available && start[scan.index] == '"') {
      // Cut to the content, after the bytes the blocks did not reach (all
      // of them without SSE2).
      if (scan.index > capacity) ok = resize(scan.index);
      if (ok) std::memcpy(PyUnicode_1BYTE_DATA(str) + i, start + i, scan.index - i);
      if (ok && resize(scan.index)) {
        r.advance(scan.index + 1);
        out = str;
        return true;
      }
    }
    Py_DECREF(str);
    if (!ok) return fail_with_pending(err);
  } else {
    StringScan rest = scan_string(start + plain.index, available - plain.index);
    scan = {plain.index + rest.index, false};
  }
  // Not plain ASCII throughout: as parse_str goes on after its scan.
  if (scan.index < available && start[scan.index] == '"') {
    r.advance(scan.index + 1);
    return BuildStr::finish(start, scan.index, scan.ascii, err, out);
  }
  return parse_str_rest<BuildStr>(r, scan, SIZE_MAX, scratch, err, out);
}

}  // namespace tavrik
