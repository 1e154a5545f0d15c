// skip_whitespace and skip_line_break against their definition (exactly
// 0x20, 0x09, 0x0A and 0x0D are whitespace): every byte value planted at
// every offset of whitespace runs of every length up to 70, over several
// whitespace backgrounds, among them line breaks with indentation shorter
// and longer than a 16-byte block.
#include "de/reader.hpp"
#include "kernel_io.hpp"

namespace {

bool whitespace(uint8_t b) { return b == 0x20 || b == 0x09 || b == 0x0A || b == 0x0D; }

}  // namespace

int main() {
  const char* backgrounds[] = {" ", " \t\r\n", "        \n", "\n   ", "\n                 "};
  void (*skips[])(tavrik::Reader&) = {tavrik::skip_whitespace, tavrik::skip_line_break};
  long checks = 0;
  for (const char* bg : backgrounds) {
    size_t period = std::strlen(bg);
    for (size_t len = 0; len <= 70; ++len) {
      std::vector<uint8_t> clean(len);
      for (size_t i = 0; i < len; ++i) clean[i] = static_cast<uint8_t>(bg[i % period]);
      for (size_t at = 0; at <= len; ++at) {
        for (int planted = 0; planted < 256; ++planted) {
          if (at == len && planted) break;  // the clean run itself, once
          std::vector<uint8_t> s = clean;
          if (at < len) s[at] = static_cast<uint8_t>(planted);
          size_t want = 0;
          while (want < s.size() && whitespace(s[want])) ++want;
          ExactCopy copy(s);
          for (auto skip : skips) {
            tavrik::Reader r{copy.data, s.size()};
            skip(r);
            ++checks;
            if (static_cast<size_t>(r.p - copy.data) != want || r.remaining != s.size() - want) {
              std::printf("mismatch (%s): len=%zu byte 0x%02x at %zu: skipped %zu, want %zu\n",
                          skip == tavrik::skip_whitespace ? "skip_whitespace" : "skip_line_break", len, planted, at,
                          static_cast<size_t>(r.p - copy.data), want);
              return 1;
            }
          }
        }
      }
    }
  }
  std::printf("ok %ld\n", checks);
  return 0;
}
