// check_utf8 on cases from stdin (one hex line each). Prints "ok", or the
// failure as "<valid_up_to> <error_len>", one line per case; the test
// compares them with CPython's own UTF-8 decoder.
#include "de/utf8.hpp"
#include "kernel_io.hpp"

int main() {
  std::vector<uint8_t> bytes;
  while (read_hex_line(bytes)) {
    ExactCopy copy(bytes);
    tavrik::Utf8Failure failure{};
    if (tavrik::check_utf8(copy.data, bytes.size(), failure)) {
      std::puts("ok");
    } else {
      std::printf("%zu %u\n", failure.valid_up_to, unsigned(failure.error_len));
    }
  }
  return 0;
}
