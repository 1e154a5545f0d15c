// utf8_shape and utf8_decode on cases from stdin (one hex line each): the
// first byte gives the unit width (1, 2 or 4), the rest is the UTF-8 content.
// Prints "<count> <max byte in hex> " and then the decoded units in hex
// (little-endian), or "invalid". The content is copied into an exactly sized
// heap block and the units go to a block of exactly `count` units.
#include "de/utf8_decode.hpp"
#include "kernel_io.hpp"

namespace {

template <class Unit>
void decode(const uint8_t* data, size_t length) {
  tavrik::Utf8Shape shape = tavrik::utf8_shape(data, length);
  std::printf("%zu %02x ", shape.count, shape.max_byte);
  Unit* out = static_cast<Unit*>(std::malloc(shape.count * sizeof(Unit) + !shape.count));
  if (tavrik::utf8_decode(data, length, out, shape.count)) {
    print_hex(reinterpret_cast<const uint8_t*>(out), shape.count * sizeof(Unit));
  } else {
    std::printf("invalid");
  }
  std::printf("\n");
  std::free(out);
}

}  // namespace

int main() {
  std::vector<uint8_t> bytes;
  while (read_hex_line(bytes)) {
    std::vector<uint8_t> content(bytes.begin() + 1, bytes.end());
    ExactCopy copy(content);
    if (bytes[0] == 1) decode<uint8_t>(copy.data, content.size());
    if (bytes[0] == 2) decode<uint16_t>(copy.data, content.size());
    if (bytes[0] == 4) decode<uint32_t>(copy.data, content.size());
  }
  return 0;
}
