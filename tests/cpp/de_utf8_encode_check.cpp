// utf8_encode on cases from stdin (one hex line each): the first byte gives
// the unit width (1, 2 or 4), the rest are the units, little-endian. Prints
// the UTF-8 in hex, or "surrogate". The units are copied into an exactly
// sized heap block and the output block is exactly count * max length bytes.
#include "kernel_io.hpp"
#include "simd/simd.hpp"

namespace {

template <class Unit>
void encode(const std::vector<uint8_t>& bytes) {
  size_t count = (bytes.size() - 1) / sizeof(Unit);
  Unit* in = static_cast<Unit*>(std::malloc(count * sizeof(Unit) + !count));
  if (count) std::memcpy(in, bytes.data() + 1, count * sizeof(Unit));
  size_t room = count * (sizeof(Unit) == 1 ? 2 : sizeof(Unit) == 2 ? 3 : 4);
  uint8_t* out = static_cast<uint8_t*>(std::malloc(room + !room));
  size_t written = tavrik::utf8_encode(in, count, out);
  if (written == tavrik::kSurrogate) {
    std::printf("surrogate\n");
  } else {
    print_hex(out, written);
    std::printf("\n");
  }
  std::free(out);
  std::free(in);
}

}  // namespace

int main() {
  std::vector<uint8_t> bytes;
  while (read_hex_line(bytes)) {
    if (bytes[0] == 1) encode<uint8_t>(bytes);
    if (bytes[0] == 2) encode<uint16_t>(bytes);
    if (bytes[0] == 4) encode<uint32_t>(bytes);
  }
  return 0;
}
