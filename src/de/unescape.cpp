// String unescaping: the escape loop behind a string's first backslash and
// the \u procedure with surrogate pairs. Pure: no C API.
#include "de/unescape.hpp"

#include <bit>

#include "core/utf8.hpp"
#include "de/utf8.hpp"
#include "simd/simd.hpp"
#include "simd/string_scan.hpp"

namespace tavrik {
namespace {

// Records a failure; returns false for the caller to pass on.
TAVRIK_INLINE bool fail(DecodeErrorKind& kind, DecodeErrorKind k) {
  kind = k;
  return false;
}

// The byte a simple escape stands for, by the byte after its backslash; 0
// for a byte that starts no simple escape.
constexpr struct SimpleEscapes {
  uint8_t value[256];
  constexpr SimpleEscapes() : value() {
    value[uint8_t{'"'}] = '"';
    value[uint8_t{'\\'}] = '\\';
    value[uint8_t{'/'}] = '/';
    value[uint8_t{'b'}] = 0x08;
    value[uint8_t{'f'}] = 0x0C;
    value[uint8_t{'n'}] = 0x0A;
    value[uint8_t{'r'}] = 0x0D;
    value[uint8_t{'t'}] = 0x09;
  }
} kSimple;

// For each digit position of a \u escape, the value of a hexadecimal digit
// byte (either case) shifted to that position (12, 8, 4 or 0 bits), and
// 0xFFFFFFFF for any other byte: the OR of the four lookups is the code unit,
// or -1 as an int32_t when any byte is not a digit.
constexpr struct HexTables {
  uint32_t at[4][256];
  constexpr HexTables() : at() {
    for (int k = 0; k < 4; ++k) {
      int shift = 12 - 4 * k;
      for (int b = 0; b < 256; ++b) {
        int value = b >= '0' && b <= '9'   ? b - '0'
                    : b >= 'a' && b <= 'f' ? b - 'a' + 10
                    : b >= 'A' && b <= 'F' ? b - 'A' + 10
                                           : -1;
        at[k][b] = value < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(value) << shift;
      }
    }
  }
} kHex;

// The 16-bit code unit of the four hexadecimal digits at `digits`, or -1.
TAVRIK_INLINE int32_t hex4(const uint8_t* digits) {
  return static_cast<int32_t>(kHex.at[0][digits[0]] | kHex.at[1][digits[1]] | kHex.at[2][digits[2]] |
                              kHex.at[3][digits[3]]);
}

// For each digit position of a \u escape, the bits that a hexadecimal digit
// byte gives to the UTF-8 of the escape's code point when that takes three
// bytes (U+0800-U+FFFF less the surrogates), in memory order: the digits
// n0 n1 n2 n3 make the bytes 1110nnnn 10nnnnnn 10nnnnnn as n0, then
// n1 << 2 | n2 >> 2, then (n2 & 3) << 4 | n3; three_byte_utf8 adds the marker
// bits. The fourth byte flags the code points of other lengths: 1 for n0 = 0
// and 4 for n1 >= 8 (1 alone: below U+0800), 2 for n0 = D (with 4: a
// surrogate). Any other byte gives 0xFFFFFFFF, so that the OR of the four
// lookups is negative as an int32_t.
constexpr struct ThreeByteTables {
  uint32_t at[4][256];
  constexpr ThreeByteTables() : at() {
    for (int b = 0; b < 256; ++b) {
      int32_t n = static_cast<int32_t>(kHex.at[3][b]);  // the digit's value, or -1
      if (n < 0) {
        for (auto& position : at) position[b] = 0xFFFFFFFFu;
        continue;
      }
      uint32_t d = static_cast<uint32_t>(n);
      at[0][b] = d | (d == 0 ? 1u : d == 0xD ? 2u : 0u) << 24;
      at[1][b] = d << 10 | (d >= 8 ? 4u : 0u) << 24;
      at[2][b] = (d >> 2) << 8 | (d & 3) << 20;
      at[3][b] = d << 16;
    }
  }
} kThreeByte;
// U+20AC is E2 82 AC.
static_assert((kThreeByte.at[0][uint8_t{'2'}] | kThreeByte.at[1][uint8_t{'0'}] | kThreeByte.at[2][uint8_t{'A'}] |
               kThreeByte.at[3][uint8_t{'c'}] | 0x8080E0u) == 0xAC82E2u);

// The three UTF-8 bytes (in the low three bytes, in memory order) of the \u
// escape whose four digits are at `digits`, or 0 when the digits are not all
// hexadecimal or their code point does not take three bytes.
TAVRIK_INLINE uint32_t three_byte_utf8(const uint8_t* digits) {
  uint32_t bits = kThreeByte.at[0][digits[0]] | kThreeByte.at[1][digits[1]] | kThreeByte.at[2][digits[2]] |
                  kThreeByte.at[3][digits[3]];
  if (static_cast<int32_t>(bits) < 0) return 0;
  // Flags 0, 2, 4 and 5 (bits 0, 2, 4, 5 of 0x35) are the three-byte ones;
  // 1 is below U+0800, 6 a surrogate.
  if (!((0x35u >> (bits >> 24)) & 1)) return 0;
  return bits | 0x8080E0u;
}

// The failure for four bytes after a \u that are not all hexadecimal
// digits: InvalidUtf8 when they are not valid UTF-8 by themselves (reported
// where they start), else InvalidEscape (reported past them).
TAVRIK_RARE DecodeErrorKind bad_code_unit(const uint8_t* bytes) {
  Utf8Failure ignored;
  return check_utf8(bytes, 4, ignored) ? DecodeErrorKind::InvalidEscape : DecodeErrorKind::InvalidUtf8;
}

// Whether the two bytes at p are "\u".
TAVRIK_INLINE bool is_u_escape(const uint8_t* p) {
  uint16_t pair;
  std::memcpy(&pair, p, 2);
  constexpr bool kLittle = std::endian::native == std::endian::little;
  return pair == (kLittle ? '\\' | 'u' << 8 : '\\' << 8 | 'u');
}

// The cursor of the escape loop: the next input byte and the end of the
// input, the write position in the scratch buffer and the end of its room.
// Plain pointers, so that the loop keeps them in registers; the Reader and
// the buffer are brought up to date on exit.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  uint8_t* at;
  uint8_t* room_end;

  size_t left() const { return static_cast<size_t>(end - p); }
  TAVRIK_INLINE void reserve(ByteBuffer& scratch, size_t n) {
    if (static_cast<size_t>(room_end - at) < n) [[unlikely]] {
      at = grow(scratch, at, n);
      room_end = scratch.data + scratch.capacity;
    }
  }
  // Makes room for n more bytes after `at`, the write position in
  // `scratch`; returns the write position in the new storage. A free
  // function, so that the cursor's address is never taken.
  [[gnu::noinline]] static uint8_t* grow(ByteBuffer& scratch, uint8_t* at, size_t n) {
    scratch.set_end(at);
    scratch.reserve(n);
    return scratch.end();
  }
};

// Reads the four code-unit bytes after a \u (the cursor is on the first).
// Returns the unit, or -1 with `kind` set.
TAVRIK_INLINE int32_t read_code_unit(Cursor& c, DecodeErrorKind& kind) {
  if (c.left() < 4) [[unlikely]] {
    fail(kind, DecodeErrorKind::UnexpectedEof);
    return -1;
  }
  int32_t unit = hex4(c.p);
  if (unit < 0) [[unlikely]] {
    kind = bad_code_unit(c.p);
    if (kind == DecodeErrorKind::InvalidEscape) c.p += 4;
    return -1;
  }
  c.p += 4;
  return unit;
}

// The code point of a surrogate pair whose first unit `high` (a surrogate)
// was just read, the cursor standing past it; 0 with `kind` set when there
// is none (a lone or reversed surrogate is InvalidEscape). The cursor comes
// in and goes out by value, so that the loop's copy keeps out of memory.
struct Pair {
  uint32_t cp;
  Cursor c;
};
TAVRIK_RARE Pair surrogate_pair(Cursor c, uint32_t high, DecodeErrorKind& kind) {
  if (is_low_surrogate(high)) return {fail(kind, DecodeErrorKind::InvalidEscape), c};  // a lone low surrogate
  if (c.left() < 2 || !is_u_escape(c.p)) return {fail(kind, DecodeErrorKind::InvalidEscape), c};
  c.p += 2;
  int32_t low = read_code_unit(c, kind);
  if (low < 0) return {0, c};
  if (!is_low_surrogate(static_cast<uint32_t>(low))) return {fail(kind, DecodeErrorKind::InvalidEscape), c};
  return {0x10000u + (high - 0xD800u) * 0x400u + (static_cast<uint32_t>(low) - 0xDC00u), c};
}

// A run of \u escapes; the cursor stands on the digits of the first. A code
// point of three UTF-8 bytes, the common case of text escaped to ASCII,
// comes straight from its digits and goes out as one store of four bytes, of
// which the cursor keeps three (room for four is reserved); any other takes
// the code-unit path, which also tells a failure (`kind` set, false).
// `escaped` collects the OR of the code points (0x800 for those of three
// bytes).
TAVRIK_INLINE bool unicode_run(Cursor& c, ByteBuffer& scratch, uint32_t& escaped, DecodeErrorKind& kind) {
  for (;;) {
    c.reserve(scratch, 4);
    // (The four bytes are stored low byte first, which is memory order on a
    // little-endian machine only.)
    uint32_t three = std::endian::native == std::endian::little && c.left() >= 4 ? three_byte_utf8(c.p) : 0;
    if (three) {
      std::memcpy(c.at, &three, 4);
      c.at += 3;
      c.p += 4;
      escaped |= 0x800;
    } else {
      int32_t unit = read_code_unit(c, kind);
      if (unit < 0) return false;
      uint32_t cp = static_cast<uint32_t>(unit);
      if (is_surrogate(cp)) {
        Pair pair = surrogate_pair(c, cp, kind);
        c = pair.c;
        cp = pair.cp;
        if (!cp) return false;
      }
      escaped |= cp;
      c.at = write_utf8(cp, c.at);
    }
    if (c.left() < 2 || !is_u_escape(c.p)) return true;
    c.p += 2;
  }
}

}  // namespace

bool unescape_rest(Reader& reader, ByteBuffer& scratch, DecodeErrorKind& kind, bool& ascii, bool at_plain) {
  // The cursor starts past the backslash, or where it stands (at_plain).
  Cursor c{reader.p + (at_plain ? 0 : 1), reader.p + reader.remaining, scratch.end(), scratch.data + scratch.capacity};
  bool plain_ascii = ascii;  // the content copied from the input is ASCII
  uint32_t escaped = 0;      // below 0x80 while every escape stood for ASCII
  bool ok = false;
  // Each turn resolves one escape, or a run of \u escapes, and copies the
  // plain run after it; the cursor stands just past a backslash (or, on
  // the first turn when `at_plain`, where an escape has just been resolved).
  for (bool resolve = !at_plain;; resolve = true) {
    if (resolve) {
      if (!c.left()) {
        fail(kind, DecodeErrorKind::UnexpectedEof);
        break;
      }
      uint8_t escape = *c.p++;
      if (escape == 'u') {
        if (!unicode_run(c, scratch, escaped, kind)) break;
      } else {
        uint8_t byte = kSimple.value[escape];
        if (!byte) {
          fail(kind, DecodeErrorKind::InvalidEscape);
          break;
        }
        c.reserve(scratch, 1);
        *c.at++ = byte;
      }
    }
    if (!c.left()) {
      fail(kind, DecodeErrorKind::UnexpectedEof);
      break;
    }
    if (*c.p != '\\') {
      StringScan scan = scan_string(c.p, c.left());
      plain_ascii &= scan.ascii;
      c.reserve(scratch, scan.index);
      std::memcpy(c.at, c.p, scan.index);
      c.at += scan.index;
      c.p += scan.index;
      if (!c.left()) {
        fail(kind, DecodeErrorKind::UnexpectedEof);
        break;
      }
    }
    uint8_t b = *c.p++;
    if (b == '\\') continue;
    if (b == '"') {
      ok = true;
    } else {
      fail(kind, DecodeErrorKind::UnescapedControl);
    }
    break;
  }
  scratch.set_end(c.at);
  ascii = plain_ascii && escaped < 0x80;
  reader = {c.p, c.left()};
  return ok;
}

// ---- Escapes into 16-bit code units -------------------------------------------

namespace {

// How a turn of units_loop ended.
enum class Step : uint8_t {
  Done,    // at the closing quote, the cursor just past it
  Widen,   // at a \u escape whose unit a byte cannot hold; the cursor on its digits
  Resume,  // past a plain run that is not ASCII (bytes only), copied
  Other,   // anything else units_loop leaves to unescape_rest
};

// Stores the `n` ASCII bytes at `src` as 16-bit units at `dst`.
TAVRIK_INLINE void widen_ascii(const uint8_t* src, size_t n, uint8_t* dst) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16)
    store_widened(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), reinterpret_cast<uint16_t*>(dst + 2 * i));
#endif
  for (; i < n; ++i) {
    uint16_t unit = src[i];
    std::memcpy(dst + 2 * i, &unit, 2);
  }
}

// The `n` ASCII bytes at `data` become 16-bit units in place (`data` has
// room for 2n bytes): from the last block down, so that no byte is
// overwritten before it is read (the units of bytes from j on start at 2j,
// at or past the bytes below j that are still to come). Blocks of 16 are
// read whole before their 32 bytes are stored.
TAVRIK_INLINE void widen_in_place(uint8_t* data, size_t n) {
  size_t i = n;
#if defined(__SSE2__)
  for (; i >= 16; i -= 16)
    store_widened(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i - 16)),
                  reinterpret_cast<uint16_t*>(data + 2 * (i - 16)));
#endif
  while (i-- > 0) {
    uint16_t unit = data[i];
    std::memcpy(data + 2 * i, &unit, 2);
  }
}

// The escape loop of unescape_units, writing Units (bytes, then 16-bit
// units once a \u escape needs them), from a cursor just past a backslash
// (Unit = uint8_t) or on the digits of a \u escape (uint16_t). Plain runs
// must be ASCII and \u escapes must stand for code points below U+10000
// that are not surrogates; anything else, including every malformed input,
// is Other, but for a plain run that is not ASCII in the byte loop, which
// is copied and gives Resume: the content up to there is complete and
// unescape_rest goes on from there. `bits` collects the OR of the units of \u escapes.
template <class Unit>
Step units_loop(Cursor& c, ByteBuffer& scratch, uint16_t& bits) {
  auto put = [&](uint16_t unit) {
    c.reserve(scratch, sizeof(Unit));
    Unit narrow = static_cast<Unit>(unit);
    std::memcpy(c.at, &narrow, sizeof(Unit));
    c.at += sizeof(Unit);
  };
  // The wide loop starts on a \u escape's digits, the byte loop past a
  // backslash.
  bool on_digits = sizeof(Unit) == 2;
  for (;;) {
    if (!on_digits && c.left() && *c.p == 'u') {
      ++c.p;
      on_digits = true;
    }
    if (on_digits) {
      on_digits = false;
      // A run of \u escapes; the cursor stands on the digits of the first.
      for (;;) {
        if (c.left() < 4) return Step::Other;
        int32_t unit = hex4(c.p);
        if (unit < 0 || is_surrogate(static_cast<uint32_t>(unit))) return Step::Other;
        if (sizeof(Unit) == 1 && unit >= 0x80) return Step::Widen;
        c.p += 4;
        bits |= static_cast<uint16_t>(unit);
        put(static_cast<uint16_t>(unit));
        if (c.left() < 2 || !is_u_escape(c.p)) break;
        c.p += 2;
      }
    } else {
      if (!c.left()) return Step::Other;
      uint8_t byte = kSimple.value[*c.p++];
      if (!byte) return Step::Other;
      put(byte);
    }
    if (!c.left()) return Step::Other;
    if (*c.p != '\\') {
      StringScan scan = scan_string(c.p, c.left());
      if (!scan.ascii && sizeof(Unit) == 2) return Step::Other;
      c.reserve(scratch, scan.index * sizeof(Unit));
      if constexpr (sizeof(Unit) == 1) {
        std::memcpy(c.at, c.p, scan.index);
      } else {
        widen_ascii(c.p, scan.index, c.at);
      }
      c.at += scan.index * sizeof(Unit);
      c.p += scan.index;
      if (!scan.ascii) return Step::Resume;
      if (!c.left()) return Step::Other;
    }
    uint8_t b = *c.p++;
    if (b == '"') return Step::Done;
    if (b != '\\') return Step::Other;
  }
}

}  // namespace

Unescaped unescape_units(Reader& reader, ByteBuffer& scratch, uint16_t& bits) {
  Cursor c{reader.p + 1, reader.p + reader.remaining, scratch.end(), scratch.data + scratch.capacity};
  bits = 0;
  Step step = units_loop<uint8_t>(c, scratch, bits);
  if (step == Step::Widen) {
    size_t n = static_cast<size_t>(c.at - scratch.data);
    scratch.set_end(c.at);
    scratch.reserve(n);
    widen_in_place(scratch.data, n);
    c.at = scratch.data + 2 * n;
    c.room_end = scratch.data + scratch.capacity;
    step = units_loop<uint16_t>(c, scratch, bits);
    if (step == Step::Done) {
      scratch.set_end(c.at);
      reader = {c.p, c.left()};
      return Unescaped::Units;
    }
  } else if (step == Step::Done || step == Step::Resume) {
    scratch.set_end(c.at);
    reader = {c.p, c.left()};
    return step == Step::Done ? Unescaped::Bytes : Unescaped::Resume;
  }
  return Unescaped::Other;
}

}  // namespace tavrik
