// Checks the escaping kernels against references written here from the
// escape rule: escape_str against a reference escaper, quote_short_at (clean
// short text) against the same escaper or a refusal, and escape_units (from
// 1-, 2- and 4-byte code units) against UTF-8 encoding followed by that
// escaper, which must refuse exactly the inputs holding a surrogate.
// (clean_prefix_len, the scanner behind escaping, has its own check:
// scanner_check.cpp.) Every special
// byte (or code point of every UTF-8 length) is planted at every offset of
// every length up to 70 (for escape_str, also of some lengths past 128),
// alone and followed by a second one at several distances, over clean
// backgrounds. Each input is an exactly sized heap
// copy, so that a sanitizer catches an over-read; output buffers start
// either empty or full, so that every growth point is taken. Exits non-zero
// and prints the first mismatch on failure.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "planted_bytes.hpp"
#include "reference_utf8.hpp"
#include "ser/escape.hpp"
#include "simd/simd.hpp"

namespace {

std::string reference_escape(const std::vector<uint8_t>& s) {
  std::string out = "\"";
  for (uint8_t b : s) {
    if (b == '"') {
      out += "\\\"";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b < 0x20) {
      char esc[7];
      std::snprintf(esc, sizeof esc, "\\u%04x", b);
      out += esc;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out + "\"";
}

long checks = 0;

// quote_short_at on s (at most kShortText bytes) placed after an 8-byte header
// of special bytes, which it may read but must not take for text: the quoted
// text when s is clean, else a refusal with the buffer unchanged.
bool check_short(const std::vector<uint8_t>& s, bool clean, const std::string& want, const char* what) {
  uint8_t* block = new uint8_t[8 + s.size()];
  std::memcpy(block, "\"\\\x00\x1f\"\\\x00\x01", 8);
  if (!s.empty()) std::memcpy(block + 8, s.data(), s.size());
  bool ok = true;
  // Into an empty buffer and after a prefix; as a value and as a key.
  for (int start = 0; start < 4 && ok; ++start) {
    tavrik::ByteBuffer out;
    std::string prefix = start % 2 ? "{\"k\":1," : "";
    bool colon = start >= 2;
    out.append(prefix.data(), prefix.size());
    out.reserve(tavrik::kShortRoom);
    uint8_t* end = tavrik::quote_short_at(out.end(), block + 8, s.size(), colon);
    bool done = end != nullptr;
    if (done) out.set_end(end);
    ++checks;
    std::string got(reinterpret_cast<const char*>(out.data), out.length);
    ok = done == clean && got == (clean ? prefix + want + (colon ? ":" : "") : prefix);
    if (!ok) {
      std::printf("quote_short_at mismatch (%s, start %d): len=%zu done=%d\n  got  %s\n  want %s\n", what, start,
                  s.size(), done, got.c_str() + prefix.size(), clean ? want.c_str() : "(refusal)");
    }
  }
  delete[] block;
  return ok;
}

bool check(const std::vector<uint8_t>& s, const char* what) {
  uint8_t* block = new uint8_t[s.size() ? s.size() : 1];
  if (!s.empty()) std::memcpy(block, s.data(), s.size());
  size_t first = 0;
  while (first < s.size() && s[first] != '"' && s[first] != '\\' && s[first] >= 0x20) ++first;
  std::string want = reference_escape(s);
  // Three starting states: empty, holding a prefix with no spare room, and
  // holding a prefix with room for the unescaped text only.
  for (int start = 0; start < 3; ++start) {
    tavrik::ByteBuffer out;
    std::string prefix;
    if (start > 0) {
      prefix = "[1,";
      out.append(prefix.data(), prefix.size());
      if (start == 2) out.reserve(s.size() + 2);
    }
    tavrik::escape_str(out, block, s.size());
    ++checks;
    std::string got(reinterpret_cast<const char*>(out.data), out.length);
    if (got != prefix + want) {
      std::printf("mismatch (%s, start %d): len=%zu\n  got  %s\n  want %s\n", what, start, s.size(),
                  got.c_str() + prefix.size(), want.c_str());
      delete[] block;
      return false;
    }
  }
  delete[] block;
  return s.size() > tavrik::kShortText || check_short(s, first == s.size(), want, what);
}

// escape_units over cps as Units: the escaped UTF-8, or a
// refusal exactly when a surrogate is present.
template <class Unit>
bool check_units(const std::vector<uint32_t>& cps) {
  Unit* block = new Unit[cps.size() ? cps.size() : 1];
  std::vector<uint8_t> utf8;
  bool surrogate = false;
  for (size_t i = 0; i < cps.size(); ++i) {
    block[i] = static_cast<Unit>(cps[i]);
    surrogate |= is_surrogate_code_point(cps[i]);
    put_utf8(utf8, cps[i]);
  }
  std::string want = reference_escape(utf8);
  bool ok = true;
  for (int start = 0; start < 2 && ok; ++start) {
    tavrik::ByteBuffer out;
    if (start == 1) out.append("[1,", 3);
    bool done = tavrik::escape_units(out, block, cps.size());
    ++checks;
    std::string got(reinterpret_cast<const char*>(out.data) + 3 * start, out.length - 3 * start);
    if (surrogate) {
      ok = !done;
    } else {
      ok = done && got == want;
    }
    if (!ok) {
      std::printf("escape_units mismatch (unit %zu bytes, start %d): %zu code points, done=%d\n  got  %s\n  want %s\n",
                  sizeof(Unit), start, cps.size(), done, got.c_str(), want.c_str());
    }
  }
  delete[] block;
  return ok;
}

// Code points planted at every position of backgrounds that fit in Unit.
template <class Unit>
bool check_all_units(const std::vector<uint32_t>& backgrounds, const std::vector<uint32_t>& planted) {
  for (uint32_t bg : backgrounds) {
    for (size_t len = 0; len <= 70; ++len) {
      std::vector<uint32_t> clean(len, bg);
      if (!check_units<Unit>(clean)) return false;
      for (size_t at = 0; at < len; ++at) {
        for (uint32_t p : planted) {
          std::vector<uint32_t> s = clean;
          s[at] = p;
          if (!check_units<Unit>(s)) return std::printf("  0x%x at %zu on 0x%x\n", p, at, bg), false;
          for (size_t gap : {1, 2, 15, 16, 17}) {
            if (at + gap >= len) break;
            s[at + gap] = at % 2 ? 0x22 : 0xE9;
            if (!check_units<Unit>(s)) return std::printf("  0x%x at %zu, second at %zu\n", p, at, at + gap), false;
          }
        }
      }
    }
  }
  return true;
}

}  // namespace

int main() {
  {
    // Specials, ASCII edges, and the first and last code points of every
    // UTF-8 length and of the surrogate range, each where the Unit holds it.
    std::vector<uint32_t> p1 = {0x00, 0x0A, 0x1F, 0x20, 0x22, 0x5C, 0x7F, 0x80, 0xE9, 0xFF};
    std::vector<uint32_t> p2 = p1;
    for (uint32_t cp : {0x100u, 0x7FFu, 0x800u, 0xD7FFu, 0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0xE000u, 0xFFFFu})
      p2.push_back(cp);
    std::vector<uint32_t> p4 = p2;
    for (uint32_t cp : {0x10000u, 0x1F600u, 0x10FFFFu}) p4.push_back(cp);
    if (!check_all_units<uint8_t>({'a', 0xE9}, p1) || !check_all_units<uint16_t>({'a', 0x3042}, p2) ||
        !check_all_units<uint32_t>({'a', 0x1F600}, p4))
      return 1;
  }
  // Clean backgrounds: plain ASCII, the bytes next to the special ones, and
  // the bytes of two- to four-byte UTF-8 sequences.
  const std::vector<std::vector<uint8_t>> backgrounds = {
      {'a'}, {0x20}, {0x21, 0x23}, {0x5B, 0x5D}, {0x7F}, {0xC3, 0xA9}, {0xE2, 0x80, 0xA8}, {0xF0, 0x9F, 0x98, 0x80},
      {0xFF}};
  // Every length up to 70, and longer ones that end in, at and after the
  // second and third 64-byte block (and in the 16-byte blocks of short text
  // up to 128 bytes); second specials right after the first, within the same
  // block, and in a later block.
  if (!check_planted_specials(backgrounds, {80, 96, 100, 112, 127, 128, 129, 143, 191, 200},
                              {1, 2, 3, 5, 8, 15, 16, 17, 31, 33, 47, 63, 64, 65}, check))
    return 1;
  std::printf("ok %ld\n", checks);
  return 0;
}
