// Strict UTF-8: checking a string's content. Pure: no C API.
#include "de/utf8.hpp"

#include <cstring>

namespace tavrik {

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

}  // namespace tavrik
