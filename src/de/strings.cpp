// String unescaping: the escape loop behind a string's first backslash, the
// \u procedure with surrogate pairs, and the strict UTF-8 check of the
// validation sink.
#include "de/strings.hpp"

namespace tavrik {
namespace {

// 1 for a byte that a string holds as it is: not '"', not '\\', not below 0x20.
constexpr struct PlainByteTable {
  uint8_t flags[256];
  constexpr PlainByteTable() : flags() {
    for (int b = 0x20; b < 256; ++b) flags[b] = b != '"' && b != '\\';
  }
  constexpr uint8_t operator[](uint8_t b) const { return flags[b]; }
} kPlainByte;

// 0-15 for an ASCII hexadecimal digit (either case), else 0xFF.
constexpr struct HexTable {
  uint8_t value[256];
  constexpr HexTable() : value() {
    for (int b = 0; b < 256; ++b) value[b] = 0xFF;
    for (int d = 0; d < 10; ++d) value['0' + d] = static_cast<uint8_t>(d);
    for (int d = 0; d < 6; ++d) value['a' + d] = value['A' + d] = static_cast<uint8_t>(10 + d);
  }
} kHex;

// The 16-bit code unit of four hexadecimal digits, or -1.
TAVRIK_INLINE int32_t hex4(const uint8_t* digits) {
  uint32_t a = kHex.value[digits[0]], b = kHex.value[digits[1]], c = kHex.value[digits[2]], d = kHex.value[digits[3]];
  if ((a | b | c | d) & 0xF0) return -1;  // 0xFF marks a non-digit
  return static_cast<int32_t>(a << 12 | b << 8 | c << 4 | d);
}

// Whether the four bytes after a \u form valid UTF-8 by themselves.
TAVRIK_INLINE bool four_bytes_valid(const uint8_t* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, 4);
  if ((word & 0x80808080u) == 0) return true;
  Utf8Failure ignored;
  return check_utf8(bytes, 4, ignored);
}

// Reads the four code-unit bytes after a \u (the Reader is on the first).
// Returns the unit, or -1 with `err` set.
TAVRIK_INLINE int32_t read_code_unit(Reader& r, DecodeError& err) {
  if (r.remaining < 4) {
    err.set(DecodeErrorKind::UnexpectedEof);
    return -1;
  }
  if (!four_bytes_valid(r.p)) {
    err.set(DecodeErrorKind::InvalidUtf8);
    return -1;
  }
  int32_t unit = hex4(r.p);
  r.advance(4);
  if (unit < 0) err.set(DecodeErrorKind::InvalidEscape);
  return unit;
}

TAVRIK_INLINE void push_utf8(ByteBuffer& out, uint32_t cp) {
  out.reserve(4);
  uint8_t* p = out.data + out.length;
  if (cp < 0x80) {
    p[0] = static_cast<uint8_t>(cp);
    out.length += 1;
  } else if (cp < 0x800) {
    p[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    p[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    out.length += 2;
  } else if (cp < 0x10000) {
    p[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    p[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    p[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    out.length += 3;
  } else {
    p[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    p[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    p[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    p[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    out.length += 4;
  }
}

// The \u procedure; the Reader stands just past the u.
bool unicode_escape(Reader& r, ByteBuffer& out, DecodeError& err) {
  int32_t unit = read_code_unit(r, err);
  if (unit < 0) return false;
  if (unit < 0xD800 || unit > 0xDFFF) {
    push_utf8(out, static_cast<uint32_t>(unit));
    return true;
  }
  if (unit >= 0xDC00) return err.set(DecodeErrorKind::InvalidEscape);  // a lone low surrogate
  if (r.remaining < 2 || r.p[0] != '\\' || r.p[1] != 'u') return err.set(DecodeErrorKind::InvalidEscape);
  r.advance(2);
  int32_t low = read_code_unit(r, err);
  if (low < 0) return false;
  if (low < 0xDC00 || low > 0xDFFF) return err.set(DecodeErrorKind::InvalidEscape);
  push_utf8(out, 0x10000u + (static_cast<uint32_t>(unit) - 0xD800u) * 0x400u + (static_cast<uint32_t>(low) - 0xDC00u));
  return true;
}

}  // namespace

bool unescape_rest(Reader& reader, ByteBuffer& scratch, DecodeError& err) {
  Reader r = reader;  // a register copy, written back on every exit
  bool ok = false;
  for (;;) {
    uint8_t b = *r.p;  // there is always a byte here
    r.advance(1);
    if (b == '\\') {
      if (!r.remaining) {
        err.set(DecodeErrorKind::UnexpectedEof);
        break;
      }
      uint8_t escape = *r.p;
      r.advance(1);
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          scratch.push(escape);
          break;
        case 'b':
          scratch.push(0x08);
          break;
        case 'f':
          scratch.push(0x0C);
          break;
        case 'n':
          scratch.push(0x0A);
          break;
        case 'r':
          scratch.push(0x0D);
          break;
        case 't':
          scratch.push(0x09);
          break;
        case 'u':
          if (!unicode_escape(r, scratch, err)) goto done;
          break;
        default:
          err.set(DecodeErrorKind::InvalidEscape);
          goto done;
      }
    } else if (b == '"') {
      ok = true;
      break;
    } else if (b < 0x20) {
      err.set(DecodeErrorKind::UnescapedControl);
      break;
    } else {
      // A plain byte and the plain bytes after it, each tested in turn and
      // appended in one go.
      const uint8_t* run = r.p - 1;
      const uint8_t* p = r.p;
      const uint8_t* end = r.p + r.remaining;
      while (p < end && kPlainByte[*p]) ++p;
      r.advance(static_cast<size_t>(p - r.p));
      scratch.append(run, static_cast<size_t>(p - run));
    }
    if (!r.remaining) {
      err.set(DecodeErrorKind::UnexpectedEof);
      break;
    }
  }
done:
  reader = r;
  return ok;
}

bool check_utf8(const uint8_t* data, size_t length, Utf8Failure& failure) {
  size_t i = 0;
  for (;;) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= length) {
      uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < length && data[i] < 0x80) ++i;
    if (i == length) return true;
    uint8_t lead = data[i];
    // The range allowed for the second byte depends on the lead byte; it
    // excludes overlong forms (E0, F0), surrogates (ED) and code points above
    // U+10FFFF (F4). Later continuation bytes are always 80-BF.
    size_t width;
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      failure = {i, 1};
      return false;
    }
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= length) {
        failure = {i, 0};
        return false;
      }
      uint8_t c = data[i + k];
      bool ok = k == 1 ? (c >= low && c <= high) : (c & 0xC0) == 0x80;
      if (!ok) {
        failure = {i, static_cast<uint8_t>(k)};
        return false;
      }
    }
    i += width;
  }
}

bool fail_utf8(const uint8_t* content, size_t length, const Utf8Failure& failure, DecodeError& err) {
  err.kind = DecodeErrorKind::SinkError;
  err.utf8 = failure;
  err.content = PyRef::steal(
      must(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(content), static_cast<Py_ssize_t>(length))));
  return false;
}

}  // namespace tavrik
