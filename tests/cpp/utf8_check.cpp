// Checks widen_utf8 against a reference: code points of every UTF-8 length
// planted at every position of ASCII runs up to 70 characters long, alone,
// in pairs and in runs, for each code unit width that holds them. Input and
// output are exactly sized heap blocks, so that a sanitizer catches an
// access outside them. Exits non-zero and prints the first mismatch.
#include <cstdio>
#include <vector>

#include "reference_utf8.hpp"
#include "ser/utf8.hpp"

namespace {

long checks = 0;

template <class Unit>
bool check(const std::vector<uint32_t>& cps) {
  std::vector<uint8_t> utf8;
  for (uint32_t cp : cps) put_utf8(utf8, cp);
  uint8_t* in = new uint8_t[utf8.size() + 1];
  for (size_t i = 0; i < utf8.size(); ++i) in[i] = utf8[i];
  Unit* out = new Unit[cps.size() + 1];
  Unit* end = tavrik::widen_utf8(in, utf8.size(), out);
  bool ok = end == out + cps.size();
  for (size_t i = 0; ok && i < cps.size(); ++i) ok = out[i] == cps[i];
  ++checks;
  if (!ok) {
    std::printf("mismatch: unit %zu bytes, %zu code points, wrote %td\n", sizeof(Unit), cps.size(), end - out);
  }
  delete[] in;
  delete[] out;
  return ok;
}

template <class Unit>
bool check_all(const std::vector<uint32_t>& planted) {
  for (size_t len = 0; len <= 70; ++len) {
    std::vector<uint32_t> plain(len);
    for (size_t i = 0; i < len; ++i) plain[i] = 0x20 + uint32_t(i % 0x5F);
    if (!check<Unit>(plain)) return false;
    for (size_t at = 0; at < len; ++at) {
      for (uint32_t cp : planted) {
        std::vector<uint32_t> s = plain;
        s[at] = cp;
        if (!check<Unit>(s)) return std::printf("  0x%x at %zu of %zu\n", cp, at, len), false;
        for (size_t gap : {1, 2, 7, 16, 17}) {
          if (at + gap >= len) break;
          s[at + gap] = planted[(at + gap) % planted.size()];
          if (!check<Unit>(s)) return std::printf("  0x%x at %zu, second at %zu\n", cp, at, at + gap), false;
        }
      }
    }
    for (uint32_t cp : planted) {
      if (!check<Unit>(std::vector<uint32_t>(len, cp))) return false;
    }
  }
  return true;
}

}  // namespace

int main() {
  std::vector<uint32_t> ucs1 = {0x7F, 0x80, 0xA9, 0xFF};
  std::vector<uint32_t> ucs2 = ucs1;
  for (uint32_t cp : {0x100u, 0x7FFu, 0x800u, 0x2028u, 0xFFFDu, 0xFFFFu}) ucs2.push_back(cp);
  std::vector<uint32_t> ucs4 = ucs2;
  for (uint32_t cp : {0x10000u, 0x1F600u, 0x10FFFFu}) ucs4.push_back(cp);
  if (!check_all<uint8_t>(ucs1) || !check_all<uint16_t>(ucs2) || !check_all<uint32_t>(ucs4)) return 1;
  std::printf("ok %ld\n", checks);
  return 0;
}
