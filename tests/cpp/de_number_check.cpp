// scan_number and convert_float on cases from stdin (one hex line each,
// starting at the number's first byte, which is '-' or a digit). Prints
// "err <kind code> <consumed>", "int <length> <value>" (the value only when
// it has at most 19 digits and is exact, else "-"), or "float <length> <bits in hex>" / "float <length> inf".
#include "de/float_convert.hpp"
#include "de/number_scan.hpp"
#include "kernel_io.hpp"

int main() {
  std::vector<uint8_t> bytes;
  while (read_hex_line(bytes)) {
    ExactCopy copy(bytes);
    tavrik::Reader r{copy.data, bytes.size()};
    tavrik::NumberScan n{};
    tavrik::DecodeErrorKind kind{};
    if (!tavrik::scan_number(r, n, kind)) {
      std::printf("err %u %zu\n", unsigned(kind), static_cast<size_t>(r.p - copy.data));
      continue;
    }
    if (n.start != copy.data || n.start + n.length != r.p) {
      std::printf("extent out of step\n");
      return 1;
    }
    if (!n.is_float) {
      if (n.digits <= 19) {
        std::printf("int %zu %s%llu\n", n.length, n.negative ? "-" : "",
                    static_cast<unsigned long long>(n.significand));
      } else {
        std::printf("int %zu -\n", n.length);
      }
      continue;
    }
    double value;
    if (!tavrik::convert_float(n, value)) {
      std::printf("float %zu inf\n", n.length);
      continue;
    }
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    std::printf("float %zu %016llx\n", n.length, static_cast<unsigned long long>(bits));
  }
  return 0;
}
