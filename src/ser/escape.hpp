// String escaping: the text of one JSON string from UTF-8 bytes or from the
// code points of a str's storage. Free of the C API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "buffer/buffer.hpp"
#include "simd/simd.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrik {

// Writes the escape of c (needs_escape) at dst as Units: \" and \\, or \u00XX
// with lower-case hexadecimal; returns its end.
template <class Unit>
inline Unit* write_escape(Unit* dst, uint32_t c) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  dst[0] = '\\';
  if (c >= 0x20) {
    dst[1] = static_cast<Unit>(c);
    return dst + 2;
  }
  const Unit esc[5] = {'u', '0', '0', static_cast<Unit>(kHexDigits[c >> 4]), static_cast<Unit>(kHexDigits[c & 0xF])};
  std::memcpy(dst + 1, esc, sizeof esc);
  return dst + 6;
}

// Appends text[0..length) as one quoted JSON string, escaping only '"', '\\'
// (as \" and \\) and bytes below 0x20 (as \u00XX, lower-case hexadecimal).
// Every other byte is copied as it is.
void escape_str(ByteBuffer& out, const uint8_t* text, size_t length);

#if defined(__SSE2__)
// Zero in each byte of v that special_bytes16 marks, non-zero in the others:
// b ^ 0x02 less 0x20 saturates to zero at most 0x20, and b ^ 0x5C is zero at
// a backslash. The byte-wise minimum of several keeps a zero of any of them,
// so that one compare and one mask test a run of vectors.
[[gnu::always_inline]] inline __m128i special_zeros16(__m128i v) {
  return _mm_min_epu8(_mm_subs_epu8(flip_quote(v), splat8<0x20>()), _mm_xor_si128(v, splat8<0x5C>()));
}

// One bit per zero byte of v.
[[gnu::always_inline]] inline unsigned zero_bytes_mask(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
}
[[gnu::always_inline]] inline bool has_zero_byte(__m128i v) { return zero_bytes_mask(v) != 0; }
#endif

// ---- Short clean text ----------------------------------------------------------

namespace short_text {

// Whether a byte to escape is among the first `lanes` bytes of the 16 in
// `low` (bytes 0-7) then `high` (bytes 8-15); lanes is 0..8 or 16.
inline bool has_special(uint64_t low, uint64_t high, size_t lanes) {
#if defined(__SSE2__)
  __m128i v = _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
  uint32_t bits = special_mask16(v);  // one bit per byte
  return (bits & ((uint32_t{1} << lanes) - 1)) != 0;
#else
  if (lanes < 8) return (special_bits(low) & ((uint64_t{1} << 8 * lanes) - 1)) != 0;
  return (special_bits(low) | (lanes > 8 ? special_bits(high) : 0)) != 0;
#endif
}

// Writes at dst one quoted JSON string of `length` bytes (with a ':' after
// it when `colon`), whose text store_text(at) writes between the quotes, and
// returns its end. store_text may write past the text's end, within the
// room that the caller made.
template <class StoreText>
[[gnu::always_inline]] inline uint8_t* write_quoted_short(uint8_t* dst, size_t length, bool colon,
                                                          StoreText store_text) {
  dst[0] = '"';
  store_text(dst + 1);
  dst[1 + length] = '"';
  dst += length + 2;
  if (colon) *dst++ = ':';
  return dst;
}

}  // namespace short_text

// The longest text quote_short_at takes: eight overlapping vectors' worth
// where there are vectors, else two overlapping words' worth.
#if defined(__SSE2__)
inline constexpr size_t kShortText = 128;
#else
inline constexpr size_t kShortText = 16;
#endif

// Bytes that quote_short_at may write from its start: the quotes, the ':'
// and what the stores of the text may write beyond it.
inline constexpr size_t kShortRoom = (kShortText > 32 ? kShortText : 32) + 3;

#if defined(__SSE2__)
// quote_short_at for 33 to 64 bytes, and for 65 to 128.
uint8_t* quote_medium_at(uint8_t* dst, const uint8_t* text, size_t length, bool colon);
uint8_t* quote_long_at(uint8_t* dst, const uint8_t* text, size_t length, bool colon);
#endif

// Writes text[0..length) at dst as one quoted JSON string (with a ':' after
// it when `colon`) and returns its end when it holds no byte to escape;
// otherwise returns nullptr, having written nothing that counts. length <=
// kShortText; dst has room for kShortRoom bytes, and the 8 bytes before text
// must be readable: text shorter than 8 bytes is read as the one 8-byte word
// that ends at its end (in a str, the object's header lies before its
// characters).
inline uint8_t* quote_short_at(uint8_t* dst, const uint8_t* text, size_t length, bool colon) {
  using namespace short_text;
  TAVRIK_ASSERT(length <= kShortText);
  // The text stored whole (which may write up to 1 + 8 bytes beyond a text
  // below 8 bytes); at most 32 bytes of text take this path.
  auto quote = [&](auto store_text) { return write_quoted_short(dst, length, colon, store_text); };
#if defined(__SSE2__)
  if (length > 16) {
    if (length > 32) {
      return length > 64 ? quote_long_at(dst, text, length, colon) : quote_medium_at(dst, text, length, colon);
    }
    // Bytes 0-15 and the last 16, overlapping below 32 bytes.
    auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    auto store = [](uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
    __m128i head = load(text);
    __m128i tail = load(text + length - 16);
    if (has_zero_byte(_mm_min_epu8(special_zeros16(head), special_zeros16(tail)))) return nullptr;
    return quote([&](uint8_t* to) {
      store(to, head);
      store(to + length - 16, tail);
    });
  }
#endif
  // Text bytes 0-7 in `low`; from 8 bytes on, bytes length-8..length-1 in
  // `high` (overlapping `low` below 16 bytes). Below 8 bytes, the word that
  // ends at the end, moved down so that the text starts at byte 0.
  uint64_t low, high = 0;
  if (length >= 8) {
    low = load_le64(text);
    high = load_le64(text + length - 8);
  } else {
    // Two shifts, as one by 64 bits (length 0) would be undefined; a test
    // for length 0 instead may become a branch, which lengths defeat.
    uint64_t word = load_le64(text + length - 8);
    low = (word >> 1) >> (63 - 8 * length);
  }
  if (length >= 8 ? has_special(low, high, 16) : has_special(low, 0, length)) return nullptr;
  return quote([&](uint8_t* to) {
    store_le64(to, low);
    if (length >= 8) store_le64(to + length - 8, high);
  });
}

// Appends the code points chars[0..length) (a str's 1-, 2- or 4-byte storage)
// as one quoted JSON string in UTF-8, escaped as escape_str escapes. Returns
// false at a surrogate code point, which has no UTF-8 form; the buffer then
// holds an unfinished string after its earlier length.
bool escape_units(ByteBuffer& out, const uint8_t* chars, size_t length);
bool escape_units(ByteBuffer& out, const uint16_t* chars, size_t length);
bool escape_units(ByteBuffer& out, const uint32_t* chars, size_t length);

}  // namespace tavrik
