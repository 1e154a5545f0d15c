// String unescaping: the escape loop behind a string's first backslash and
// the \u procedure with surrogate pairs. Pure: no C API.
#include "de/unescape.hpp"

#include "core/utf8.hpp"
#include "de/utf8.hpp"
#include "simd/string_scan.hpp"

namespace tavrik {
namespace {

// Records a failure; returns false for the caller to pass on.
TAVRIK_INLINE bool fail(DecodeErrorKind& kind, DecodeErrorKind k) {
  kind = k;
  return false;
}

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
// Returns the unit, or -1 with `kind` set.
TAVRIK_INLINE int32_t read_code_unit(Reader& r, DecodeErrorKind& kind) {
  if (r.remaining < 4) {
    fail(kind, DecodeErrorKind::UnexpectedEof);
    return -1;
  }
  if (!four_bytes_valid(r.p)) {
    fail(kind, DecodeErrorKind::InvalidUtf8);
    return -1;
  }
  int32_t unit = hex4(r.p);
  r.advance(4);
  if (unit < 0) fail(kind, DecodeErrorKind::InvalidEscape);
  return unit;
}

TAVRIK_INLINE void push_utf8(ByteBuffer& out, uint32_t cp) {
  out.reserve(4);
  out.set_end(write_utf8(cp, out.end()));
}

// The \u procedure; the Reader stands just past the u.
bool unicode_escape(Reader& r, ByteBuffer& out, DecodeErrorKind& kind, bool& ascii) {
  int32_t unit = read_code_unit(r, kind);
  if (unit < 0) return false;
  if (unit < 0xD800 || unit > 0xDFFF) {
    ascii &= unit < 0x80;
    push_utf8(out, static_cast<uint32_t>(unit));
    return true;
  }
  if (unit >= 0xDC00) return fail(kind, DecodeErrorKind::InvalidEscape);  // a lone low surrogate
  if (r.remaining < 2 || r.p[0] != '\\' || r.p[1] != 'u') return fail(kind, DecodeErrorKind::InvalidEscape);
  r.advance(2);
  int32_t low = read_code_unit(r, kind);
  if (low < 0) return false;
  if (low < 0xDC00 || low > 0xDFFF) return fail(kind, DecodeErrorKind::InvalidEscape);
  ascii = false;
  push_utf8(out, 0x10000u + (static_cast<uint32_t>(unit) - 0xD800u) * 0x400u + (static_cast<uint32_t>(low) - 0xDC00u));
  return true;
}

}  // namespace

bool unescape_rest(Reader& reader, ByteBuffer& scratch, DecodeErrorKind& kind, bool& ascii) {
  Reader r = reader;  // a register copy, written back on every exit
  bool ok = false;
  for (;;) {
    uint8_t b = *r.p;  // there is always a byte here
    r.advance(1);
    if (b == '\\') {
      if (!r.remaining) {
        fail(kind, DecodeErrorKind::UnexpectedEof);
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
          if (!unicode_escape(r, scratch, kind, ascii)) goto done;
          break;
        default:
          fail(kind, DecodeErrorKind::InvalidEscape);
          goto done;
      }
    } else if (b == '"') {
      ok = true;
      break;
    } else if (b < 0x20) {
      fail(kind, DecodeErrorKind::UnescapedControl);
      break;
    } else {
      // A plain byte and the plain run after it, found by the block scanner
      // and appended in one go.
      StringScan scan = scan_string(r.p, r.remaining);
      ascii &= b < 0x80 && scan.ascii;
      scratch.append(r.p - 1, scan.index + 1);
      r.advance(scan.index);
    }
    if (!r.remaining) {
      fail(kind, DecodeErrorKind::UnexpectedEof);
      break;
    }
  }
done:
  reader = r;
  return ok;
}

}  // namespace tavrik
