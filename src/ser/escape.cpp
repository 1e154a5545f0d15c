// String escaping. Clean runs between special bytes are found by the block
// scanner and copied in one go; each special byte is written as its escape.
#include "ser/escape.hpp"

#include <bit>

#include "core/utf8.hpp"
#include "simd/simd.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrik {
namespace {

#if defined(__SSE2__)
// The 16 code units at p as 16 bytes: units up to 0x7F keep their value,
// larger ones become a byte of 0x80 or more, or (two-byte units from 0x8000,
// negative to the signed pack) 0, which is special: not plain either way.
template <class Unit>
inline __m128i load16_narrowed(const Unit* p) {
  auto load = [](const Unit* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  if constexpr (sizeof(Unit) == 1) {
    return load(p);
  } else if constexpr (sizeof(Unit) == 2) {
    return _mm_packus_epi16(load(p), load(p + 8));
  } else {
    // Code points are below 2^31, so the signed 32-to-16 pack keeps them
    // positive, and saturates anything from 0x8000 to 0x7FFF.
    return _mm_packus_epi16(_mm_packs_epi32(load(p), load(p + 4)), _mm_packs_epi32(load(p + 8), load(p + 12)));
  }
}

// One bit per byte that is not plain ASCII (special, or 0x80 and above).
inline unsigned not_plain_mask(__m128i v) {
  return special_mask16(v) | static_cast<unsigned>(_mm_movemask_epi8(v));  // | the top bit: 0x80 and above
}
#endif

#if defined(__SSE2__)
// One bit pair per two-byte unit of the eight at p that is ASCII.
inline unsigned ascii_units8(const uint16_t* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i high = _mm_and_si128(v, splat16<0xFF80>());
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())));
}

// Length of the run of two-byte units of 0x80 or more that starts
// chars[0..length).
inline size_t non_ascii_run(const uint16_t* chars, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    if (unsigned ascii = ascii_units8(chars + i)) return i + static_cast<size_t>(std::countr_zero(ascii)) / 2;
  }
  while (i < length && chars[i] >= 0x80) ++i;
  return i;
}
#endif

// The free space covers the UTF-8 worst case of every unit still to read,
// plus the closing quote; an escape (6 bytes) reserves its excess first.
template <class Unit>
bool escape_units_impl(ByteBuffer& out, const Unit* chars, size_t length) {
  constexpr size_t kWidth = kMaxUtf8<Unit>;
  if (length > (SIZE_MAX - 2) / kWidth) capacity_overflow();
  out.reserve(length * kWidth + 2);
  out.push_reserved('"');
  uint8_t* dst = out.end();
  // Free bytes after the raw write position, for the debug checks.
  [[maybe_unused]] auto room = [&out](const uint8_t* at) { return static_cast<size_t>(out.data + out.capacity - at); };
  size_t i = 0;
  while (i < length) {
#if defined(__SSE2__)
    // Runs of plain ASCII, 16 units at a time.
    while (i + 16 <= length) {
      __m128i v = load16_narrowed(chars + i);
      unsigned mask = not_plain_mask(v);
      TAVRIK_ASSERT(room(dst) >= 16);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);  // within the reserved 16 * kWidth bytes
      if (mask) {
        size_t plain = static_cast<size_t>(std::countr_zero(mask));
        dst += plain;
        i += plain;
        break;
      }
      dst += 16;
      i += 16;
    }
#endif
#if defined(__SSE2__)
    if constexpr (sizeof(Unit) == 2) {
      // Text in a script without spaces comes in long runs of non-ASCII
      // units: a run that fills the next eight goes to utf8_encode's vector
      // steps whole; shorter ones, as the words of other scripts, stay with
      // the loop below.
      if (i + 8 <= length && chars[i] >= 0x80 && !ascii_units8(chars + i)) {
        size_t run = non_ascii_run(chars + i, length - i);
        TAVRIK_ASSERT(room(dst) >= run * kWidth + 1);
        size_t written = utf8_encode(chars + i, run, dst);
        if (written == kSurrogate) return false;
        dst += written;
        i += run;
        continue;
      }
    }
#endif
    // One unit at a time up to the next plain ASCII unit after the first
    // (text in other scripts has few) while a vector step of 16 could follow,
    // or the end.
    bool first = true;
    for (; i < length; ++i, first = false) {
      uint32_t c = chars[i];
      TAVRIK_ASSERT(room(dst) >= kWidth + 1);
      if (c < 0x80) {
        if (!needs_escape(c)) {
          if (!first && i + 16 <= length) break;
          *dst++ = static_cast<uint8_t>(c);
          continue;
        }
        out.set_end(dst);
        out.reserve(6 + (length - i - 1) * kWidth + 1);
        out.set_end(write_escape(out.end(), c));
        dst = out.end();
      } else {
        dst = write_utf8_unless_surrogate(c, dst);
        if (!dst) return false;
      }
    }
  }
  out.set_end(dst);
  out.push_reserved('"');
  return true;
}

}  // namespace

bool escape_units(ByteBuffer& out, const uint8_t* chars, size_t length) {
  return escape_units_impl(out, chars, length);
}
bool escape_units(ByteBuffer& out, const uint16_t* chars, size_t length) {
  return escape_units_impl(out, chars, length);
}
bool escape_units(ByteBuffer& out, const uint32_t* chars, size_t length) {
  return escape_units_impl(out, chars, length);
}

#if defined(__SSE2__)
[[gnu::noinline]] uint8_t* quote_medium_at(uint8_t* dst, const uint8_t* text, size_t length, bool colon) {
  TAVRIK_ASSERT(length > 32 && length <= 64);
  // Bytes 0-31 and the last 32, overlapping below 64 bytes.
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto store = [](uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
  __m128i a = load(text), b = load(text + 16), c = load(text + length - 32), d = load(text + length - 16);
  __m128i zeros = _mm_min_epu8(_mm_min_epu8(special_zeros16(a), special_zeros16(b)),
                               _mm_min_epu8(special_zeros16(c), special_zeros16(d)));
  if (has_zero_byte(zeros)) return nullptr;
  return short_text::write_quoted_short(dst, length, colon, [&](uint8_t* to) {
    store(to, a);
    store(to + 16, b);
    store(to + length - 32, c);
    store(to + length - 16, d);
  });
}

[[gnu::noinline]] uint8_t* quote_long_at(uint8_t* dst, const uint8_t* text, size_t length, bool colon) {
  TAVRIK_ASSERT(length > 64 && length <= 128);
  // Bytes 0-63 and the last 64, overlapping below 128 bytes; their special
  // bytes show as zeros in the byte-wise minimum of all eight.
  __m128i blocks[8];
  __m128i zeros = _mm_set1_epi8(-1);
  for (size_t k = 0; k < 8; ++k) {
    const uint8_t* from = k < 4 ? text + 16 * k : text + length - 16 * (8 - k);
    blocks[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    zeros = _mm_min_epu8(zeros, special_zeros16(blocks[k]));
  }
  if (has_zero_byte(zeros)) return nullptr;
  return short_text::write_quoted_short(dst, length, colon, [&](uint8_t* to) {
    for (size_t k = 0; k < 8; ++k) {
      uint8_t* at = k < 4 ? to + 16 * k : to + length - 16 * (8 - k);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at), blocks[k]);
    }
  });
}
#endif

namespace {

#if defined(__SSE2__)
#if TAVRIK_AVX2_DISPATCH
// copy_clean64 on a processor with AVX2, in two 32-byte vectors per block.
[[gnu::target("avx2"), gnu::noinline]] size_t copy_clean64_avx2(const uint8_t* __restrict text, size_t n,
                                                                uint8_t* __restrict dst, bool& found) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    bool special = any_special64_avx2(text + i);
    for (size_t k = 0; k < 64; k += 32) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + k),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + k)));
    }
    if (special) {
      found = true;
      uint64_t marks = special_mask32(text + i) | uint64_t{special_mask32(text + i + 32)} << 32;
      return i + static_cast<size_t>(std::countr_zero(marks));
    }
  }
  found = false;
  return i;
}
#endif

// escape_str's blocks of 64: copies text to dst 64 bytes at a time while at
// least 64 are left (n >= 64), up to the block that holds a special byte,
// which is copied whole too. Returns the bytes before that special byte and
// sets `found`, or returns the bytes of the clean blocks.
inline size_t copy_clean64(const uint8_t* text, size_t n, uint8_t* dst, bool& found) {
#if TAVRIK_AVX2_DISPATCH
  if (has_avx2()) return copy_clean64_avx2(text, n, dst, found);
#endif
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    // Where a block holds a special byte, the first one is found from the
    // four vectors' own marks.
    __m128i zeros[4];
    for (int k = 0; k < 4; ++k) {
      __m128i v = load(text + i + 16 * k);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16 * k), v);
      zeros[k] = special_zeros16(v);
    }
    __m128i any = _mm_min_epu8(_mm_min_epu8(zeros[0], zeros[1]), _mm_min_epu8(zeros[2], zeros[3]));
    if (has_zero_byte(any)) {
      uint64_t marks = 0;
      for (int k = 0; k < 4; ++k) marks |= uint64_t{zero_bytes_mask(zeros[k])} << 16 * k;
      found = true;
      return i + static_cast<size_t>(std::countr_zero(marks));
    }
  }
  found = false;
  return i;
}
#endif

}  // namespace

void escape_str(ByteBuffer& out, const uint8_t* text, size_t length) {
  // Room for the content unchanged, two quotes and kSlack bytes that the
  // word stores of a short tail may write beyond; each escape reserves its
  // extra bytes when it is met, so that the free space always covers the
  // bytes still to read, the closing quote and the slack.
  constexpr size_t kSlack = 8;
  auto escape_at = [&](size_t i) {
    out.reserve(5 + (length - i) + 1 + kSlack);  // the escape is at most 5 bytes longer than its byte
    out.set_end(write_escape(out.end(), text[i]));
  };
  out.reserve(length + 2 + kSlack);
  out.push_reserved('"');
  size_t i = 0;
#if defined(__SSE2__)
  if (length >= 16) {
    // Each block is stored whole and then checked, so that clean text is
    // copied by the scan itself; the output end then moves up to the first
    // special byte only.
    auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    auto store = [](uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
    uint8_t* dst = out.end();
    while (i < length) {
      size_t rest = length - i;
      size_t clean;
      if (rest >= 64) {
        bool found;
        clean = copy_clean64(text + i, rest, dst, found);
        if (!found) {
          dst += clean;
          i += clean;
          continue;
        }
      } else if (rest >= 16) {
        __m128i v = load(text + i);
        store(dst, v);
        unsigned mask = special_mask16(v);
        if (mask == 0) {
          dst += 16;
          i += 16;
          continue;
        }
        clean = static_cast<size_t>(std::countr_zero(mask));
      } else {
        // The last 16 bytes of the text; the lanes before i are done.
        unsigned mask = special_mask16(load(text + length - 16)) >> (16 - rest);
        clean = mask ? static_cast<size_t>(std::countr_zero(mask)) : rest;
        if (clean >= 8) {
          store_le64(dst, load_le64(text + i));
          store_le64(dst + clean - 8, load_le64(text + i + clean - 8));
        } else if (clean > 0) {
          // Eight bytes from i, or, with fewer left, the word that ends at
          // the text's end (which starts after byte 8, as length >= 16)
          // moved down to start at i.
          uint64_t word =
              rest >= 8 ? load_le64(text + i) : load_le64(text + length - 8) >> (8 * (8 - rest));
          store_le64(dst, word);
        }
      }
      dst += clean;
      i += clean;
      if (i == length) continue;
      // Special bytes often come in pairs ("\r\n", "\n\n"): the ones right
      // after are escaped here, without a block test each.
      out.set_end(dst);
      do {
        escape_at(i);
        ++i;
      } while (i < length && needs_escape(text[i]));
      dst = out.end();
    }
    out.set_end(dst);
    out.push_reserved('"');
    return;
  }
#endif
  for (;;) {
    size_t clean = clean_prefix_len(text + i, length - i);
    TAVRIK_ASSERT(clean <= length - i);
    out.append_reserved(text + i, clean);
    i += clean;
    if (i == length) break;
    escape_at(i);
    ++i;
  }
  out.push_reserved('"');
}

}  // namespace tavrik
