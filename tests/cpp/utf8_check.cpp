// Checks widen_utf8 against a reference, for each code unit width and the
// UTF-8 lengths it holds:
// - code points of every length planted at every position of ASCII runs up
//   to 70 characters long, alone, in pairs and in runs;
// - runs of one length, 0 to 44 long, after 0 to 31 ASCII characters (so at
//   every offset from the 16-byte blocks), ending the text or followed by a
//   space and a short run, by a run of each other length, or by ASCII long
//   enough that the vector steps reach past the run;
// - seeded random texts of runs of random lengths and kinds.
// Code points within a run differ and include the ends of their length's
// range. Input and output are exactly sized heap blocks, so that a sanitizer
// catches an access outside them. Exits non-zero and prints the first
// mismatch.
#include <cstdio>
#include <random>
#include <vector>

#include "reference_utf8.hpp"
#include "ser/utf8.hpp"

namespace {

long checks = 0;

template <class Unit>
bool check(const std::vector<uint32_t>& cps) {
  std::vector<uint8_t> utf8;
  for (uint32_t cp : cps) put_utf8(utf8, cp);
  uint8_t* in = new uint8_t[utf8.size()];
  for (size_t i = 0; i < utf8.size(); ++i) in[i] = utf8[i];
  Unit* out = new Unit[cps.size()];
  Unit* end = tavrik::widen_utf8(in, utf8.size(), out);
  bool ok = end == out + cps.size();
  size_t at = 0;
  while (ok && at < cps.size() && out[at] == cps[at]) ++at;
  ok = ok && at == cps.size();
  ++checks;
  if (!ok) {
    std::printf("mismatch: unit %zu bytes, %zu code points in %zu bytes, wrote %td", sizeof(Unit), cps.size(),
                utf8.size(), end - out);
    if (end == out + cps.size()) std::printf(", at %zu: 0x%x for 0x%x", at, unsigned(out[at]), cps[at]);
    std::printf("\n");
  }
  delete[] in;
  delete[] out;
  return ok;
}

template <class Unit>
bool check_planted(const std::vector<uint32_t>& planted) {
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

// The code points of each UTF-8 length, as [first, last]; two-byte ones stop
// at U+00FF in one-byte units.
uint32_t range_first(int bytes) { return bytes == 1 ? 0 : bytes == 2 ? 0x80 : bytes == 3 ? 0x800 : 0x10000; }

template <class Unit>
uint32_t range_last(int bytes) {
  return bytes == 1 ? 0x7F : bytes == 2 ? (sizeof(Unit) == 1 ? 0xFF : 0x7FF) : bytes == 3 ? 0xFFFF : 0x10FFFF;
}

template <class Unit>
constexpr int kMaxBytes = sizeof(Unit) == 1   ? 2
                          : sizeof(Unit) == 2 ? 3
                                              : 4;

// Appends `count` code points of `bytes` UTF-8 bytes each: the range's ends
// first, then values spread over it by `rng`.
template <class Unit>
void put_run(std::vector<uint32_t>& s, int bytes, size_t count, std::mt19937& rng) {
  uint32_t first = range_first(bytes), last = range_last<Unit>(bytes);
  for (size_t k = 0; k < count; ++k) {
    s.push_back(k == 0 ? last : k == 1 ? first : first + uint32_t(rng() % (last - first + 1)));
  }
}

void put_ascii(std::vector<uint32_t>& s, size_t count) {
  for (size_t k = 0; k < count; ++k) s.push_back(0x20 + uint32_t((s.size() * 7) % 0x5F));
}

template <class Unit>
bool check_runs() {
  std::mt19937 rng(20240611);
  for (int bytes = 2; bytes <= kMaxBytes<Unit>; ++bytes) {
    for (size_t before = 0; before < 32; ++before) {
      for (size_t count = 0; count <= 44; ++count) {
        std::vector<uint32_t> head;
        put_ascii(head, before);
        put_run<Unit>(head, bytes, count, rng);
        std::vector<std::vector<uint32_t>> texts(4, head);
        put_ascii(texts[1], 1);
        put_run<Unit>(texts[1], bytes, 5, rng);
        put_ascii(texts[1], 3);
        put_ascii(texts[2], 70);
        for (int other = 2; other <= kMaxBytes<Unit>; ++other) {
          if (other == bytes) continue;
          put_run<Unit>(texts[3], other, 3, rng);
          put_ascii(texts[3], 70);
        }
        for (const std::vector<uint32_t>& s : texts) {
          if (!check<Unit>(s)) {
            return std::printf("  %zu ASCII, then %zu of %d bytes\n", before, count, bytes), false;
          }
        }
      }
    }
  }
  for (int text = 0; text < 3000; ++text) {
    std::vector<uint32_t> s;
    for (size_t runs = 1 + rng() % 12; runs > 0; --runs) {
      int bytes = 1 + int(rng() % kMaxBytes<Unit>);
      size_t count = rng() % 41;
      if (bytes == 1) {
        put_ascii(s, count);
      } else {
        put_run<Unit>(s, bytes, count, rng);
      }
    }
    if (!check<Unit>(s)) return std::printf("  random text %d\n", text), false;
  }
  return true;
}

template <class Unit>
bool check_all(const std::vector<uint32_t>& planted) {
  return check_planted<Unit>(planted) && check_runs<Unit>();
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
