// String escaping. Clean runs between special bytes are found by the block
// scanner and copied in one go; each special byte is written as its escape.
#include "ser/escape.hpp"

#include <cstring>

#include "simd/simd.hpp"

namespace tavrik {
namespace {

const char kHexDigits[] = "0123456789abcdef";

// Writes the escape of the special byte b at dst and returns its end.
inline uint8_t* write_escape(uint8_t* dst, uint8_t b) {
  dst[0] = '\\';
  if (b >= 0x20) {  // '"' or '\\'
    dst[1] = b;
    return dst + 2;
  }
  const uint8_t esc[5] = {'u', '0', '0', uint8_t(kHexDigits[b >> 4]), uint8_t(kHexDigits[b & 0xF])};
  std::memcpy(dst + 1, esc, 5);
  return dst + 6;
}

}  // namespace

void escape_str(ByteBuffer& out, const uint8_t* text, size_t length) {
  // The content unchanged plus two quotes; each escape reserves its extra
  // bytes when it is met, so that the free space always covers the bytes
  // still to read plus the closing quote.
  out.reserve(length + 2);
  out.push_reserved('"');
  size_t i = 0;
  for (;;) {
    size_t clean = first_special(text + i, length - i);
    TAVRIK_ASSERT(clean <= length - i);
    out.append_reserved(text + i, clean);
    i += clean;
    if (i == length) break;
    out.reserve(5 + (length - i) + 1);  // the escape is at most 5 bytes longer than its byte
    out.set_end(write_escape(out.end(), text[i]));
    ++i;
  }
  out.push_reserved('"');
}

}  // namespace tavrik
