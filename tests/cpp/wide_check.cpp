// Checks escape_wide (two- and four-byte units) against a reference
// escaper, and widen_units for every pair of unit widths:
// - backgrounds of one code point (ASCII, Latin-1, BMP, astral, as the
//   source width holds), 0 to 70 units long and a few from 128 on, with a
//   special unit ('"', '\\', a control) or a surrogate planted at every
//   position, alone and with a second one after gaps that cross the 16- and
//   32-unit blocks;
// - seeded random texts mixing all of them.
// Each text is escaped after 0 and after 4 bytes already in the buffer
// (the buffer grows from empty, so the first escape often reallocates).
// Two-byte texts of at most 16 units also go through quote_short_wide, with
// units before them that it must not look at (a quote, a control unit and
// a surrogate in turn): it must write the same as escape_wide for a clean
// text, and nothing for any other.
// Widening runs over every length up to 200, past its 16- and 64-unit
// strides, and writes into an exactly sized block, so that the sanitized build
// catches a store past it. Exits non-zero and prints the first mismatch.
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "reference_utf8.hpp"
#include "ser/wide.hpp"

namespace {

long checks = 0;

// The quoted, escaped text as code points, or false for a surrogate.
bool reference(const std::vector<uint32_t>& cps, std::vector<uint32_t>& out) {
  const char* hex = "0123456789abcdef";
  out.assign(1, '"');
  for (uint32_t c : cps) {
    if (is_surrogate_code_point(c)) return false;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c < 0x20) {
      for (uint32_t e :
           {uint32_t('\\'), uint32_t('u'), uint32_t('0'), uint32_t('0'), uint32_t(hex[c >> 4]), uint32_t(hex[c & 0xF])})
        out.push_back(e);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return true;
}

template <class Unit>
bool check_escaped(const std::vector<uint32_t>& cps) {
  std::vector<uint32_t> want;
  bool clean = reference(cps, want);
  Unit* in = new Unit[cps.size() ? cps.size() : 1];
  for (size_t i = 0; i < cps.size(); ++i) in[i] = static_cast<Unit>(cps[i]);
  bool ok = true;
  for (size_t before : {0, 4}) {
    tavrik::ByteBuffer out;
    for (size_t k = 0; k < before; ++k) out.push(uint8_t(k));
    bool done = tavrik::escape_wide(out, in, cps.size());
    ++checks;
    ok = done == clean;
    if (ok && clean) {
      ok = out.length == before + want.size() * sizeof(Unit);
      for (size_t i = 0; ok && i < want.size(); ++i) {
        Unit unit;
        std::memcpy(&unit, out.data + before + i * sizeof(Unit), sizeof unit);
        ok = unit == want[i];
      }
    }
    if (!ok) break;
  }
  if constexpr (sizeof(Unit) == 2) {
    if (ok && cps.size() <= 16) {
      uint16_t padded[32];
      for (size_t i = 0; i < 16; ++i) padded[i] = static_cast<uint16_t>(i % 3 == 0 ? '"' : i % 3 == 1 ? 0x01 : 0xDC00);
      std::memcpy(padded + 16, in, cps.size() * sizeof(Unit));
      tavrik::ByteBuffer out;
      out.push(0xAB);
      out.push(0xCD);
      bool done = tavrik::quote_short_wide(out, padded + 16, cps.size());
      ++checks;
#if defined(__SSE2__)
      ok = done == (clean && want.size() == cps.size() + 2);  // nothing escaped
#else
      ok = !done;
#endif
      ok = ok && out.length == 2 + (done ? want.size() * sizeof(Unit) : 0);
      for (size_t i = 0; ok && done && i < want.size(); ++i) {
        Unit unit;
        std::memcpy(&unit, out.data + 2 + i * sizeof(Unit), sizeof unit);
        ok = unit == want[i];
      }
    }
  }
  if (!ok) {
    std::printf("mismatch: unit %zu, %zu code points, clean %d:", sizeof(Unit), cps.size(), clean);
    for (uint32_t c : cps) std::printf(" %x", c);
    std::printf("\n");
  }
  delete[] in;
  return ok;
}

template <class Unit>
bool check_all(const std::vector<uint32_t>& backgrounds, const std::vector<uint32_t>& planted) {
  // Every length up to 70, and long ones (two-byte text of 128 units on
  // takes 32 units per step) that end in, at and after a block.
  std::vector<size_t> lengths = {128, 129, 175};
  for (size_t len = 0; len <= 70; ++len) lengths.push_back(len);
  for (uint32_t bg : backgrounds) {
    for (size_t len : lengths) {
      std::vector<uint32_t> plain(len, bg);
      if (!check_escaped<Unit>(plain)) return false;
      for (size_t at = 0; at < len; ++at) {
        for (uint32_t p : planted) {
          std::vector<uint32_t> s = plain;
          s[at] = p;
          if (!check_escaped<Unit>(s)) return false;
          for (size_t gap : {1, 2, 15, 16, 17, 31, 32, 33}) {
            if (at + gap >= len) break;
            s[at + gap] = planted[(at + gap) % planted.size()];
            if (!check_escaped<Unit>(s)) return false;
          }
        }
      }
    }
  }
  std::mt19937 rng(20261217);
  std::vector<uint32_t> pool = backgrounds;
  pool.insert(pool.end(), planted.begin(), planted.end());
  for (int text = 0; text < 3300; ++text) {
    std::vector<uint32_t> s(text < 3000 ? rng() % 100 : 128 + rng() % 200);
    // Mostly the background, so that whole clean blocks occur.
    for (uint32_t& c : s) c = rng() % 8 ? backgrounds[rng() % backgrounds.size()] : pool[rng() % pool.size()];
    if (!check_escaped<Unit>(s)) return false;
  }
  return true;
}

template <class Unit, class Out>
bool check_widen(uint32_t top) {
  for (size_t len = 0; len <= 200; ++len) {  // past the 16- and 64-unit strides
    Unit* in = new Unit[len ? len : 1];
    for (size_t i = 0; i < len; ++i) in[i] = static_cast<Unit>(1 + (i * 7919) % top);
    Out* out = new Out[len ? len : 1];
    Out* end = tavrik::widen_units(in, len, out);
    bool ok = end == out + len;
    for (size_t i = 0; ok && i < len; ++i) ok = out[i] == in[i];
    ++checks;
    delete[] in;
    delete[] out;
    if (!ok)
      return std::printf("widen_units mismatch: %zu to %zu bytes, %zu units\n", sizeof(Unit), sizeof(Out), len), false;
  }
  return true;
}

}  // namespace

int main() {
  std::vector<uint32_t> with_surrogates = {'"', '\\', 0x00, 0x0A, 0x1F};
  for (uint32_t c : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu}) with_surrogates.push_back(c);
  // Two-byte units on both sides of the bounds of packing to bytes (0xFF,
  // 0x7FFF / 0x8000), and units whose low byte is '\\' or '"'.
  std::vector<uint32_t> ucs2 = {'a', 0xE9, 0xFF, 0x15C, 0x4E2D, 0x7FFF, 0x8022, 0xD7FF, 0xE000, 0xFFFF};
  std::vector<uint32_t> ucs4 = {'a', 0x4E2D, 0x1F600, 0x10FFFF};
  bool ok = check_all<uint16_t>(ucs2, with_surrogates) && check_all<uint32_t>(ucs4, with_surrogates) &&
            check_widen<uint8_t, uint8_t>(0xFF) && check_widen<uint8_t, uint16_t>(0xFF) &&
            check_widen<uint8_t, uint32_t>(0xFF) && check_widen<uint16_t, uint16_t>(0xFFFF) &&
            check_widen<uint16_t, uint32_t>(0xFFFF) && check_widen<uint32_t, uint32_t>(0x10FFFF);
  if (!ok) return 1;
  std::printf("ok %ld\n", checks);
  return 0;
}
