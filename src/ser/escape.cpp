// String escaping. The clean prefix found by the block scanner is copied in one
// go; from the first special byte on, every byte is handled singly.
#include "ser/escape.hpp"

#include <cstring>

#include "simd/simd.hpp"

namespace tavrik {
namespace {

const char kHexDigits[] = "0123456789abcdef";

// Bytes that a JSON string cannot hold as they are: '"', '\\' and 0x00-0x1F.
constexpr bool is_special_byte(uint8_t b) { return b == '"' || b == '\\' || b < 0x20; }

// The byte loop from the first special byte at text[i] to the end of the
// string, then the closing quote. `dst` is the write position, and the
// buffer's free space covers the bytes still to read plus the closing quote,
// so plain bytes need no check and each escape reserves only its extra bytes.
[[gnu::noinline]] void escape_rest(ByteBuffer& out, uint8_t* dst, const uint8_t* text, size_t i, size_t length) {
  for (; i < length; ++i) {
    uint8_t b = text[i];
    if (!is_special_byte(b)) {
      *dst++ = b;
      continue;
    }
    size_t extra = b < 0x20 ? 5 : 1;
    out.set_end(dst);
    out.reserve(extra + (length - i) + 1);
    dst = out.end();
    dst[0] = '\\';
    if (b < 0x20) {
      const uint8_t esc[5] = {'u', '0', '0', uint8_t(kHexDigits[b >> 4]), uint8_t(kHexDigits[b & 0xF])};
      std::memcpy(dst + 1, esc, 5);
    } else {
      dst[1] = b;
    }
    dst += extra + 1;
  }
  *dst++ = '"';
  out.set_end(dst);
}

}  // namespace

void escape_str(ByteBuffer& out, const uint8_t* text, size_t length) {
  out.reserve(length + 2);  // the content unchanged plus two quotes
  out.push_reserved('"');
  size_t clean = clean_prefix_len(text, length);
  TAVRIK_ASSERT(clean <= length);
  out.append_reserved(text, clean);
  uint8_t* dst = out.end();
  // Fewer than four plain bytes can follow the prefix before the first
  // special byte or the end; the common case is a string without one.
  for (size_t i = clean; i < length; ++i) {
    uint8_t b = text[i];
    if (is_special_byte(b)) [[unlikely]] {
      escape_rest(out, dst, text, i, length);
      return;
    }
    *dst++ = b;
  }
  *dst++ = '"';
  out.set_end(dst);
}

}  // namespace tavrik
