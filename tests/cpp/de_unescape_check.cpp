// unescape_rest on cases from stdin (one hex line each, starting at a
// string's first backslash; the scratch buffer starts empty). Prints
// "ok <consumed> <content hex>" or "err <kind code> <consumed>", and stops
// with a message when the kernel's ASCII flag disagrees with the content.
#include "buffer/buffer.hpp"
#include "de/unescape.hpp"
#include "kernel_io.hpp"

int main() {
  std::vector<uint8_t> bytes;
  while (read_hex_line(bytes)) {
    ExactCopy copy(bytes);
    tavrik::Reader r{copy.data, bytes.size()};
    tavrik::ByteBuffer scratch;
    tavrik::DecodeErrorKind kind{};
    bool ascii = true;
    bool ok = tavrik::unescape_rest(r, scratch, kind, ascii);
    size_t consumed = static_cast<size_t>(r.p - copy.data);
    if (consumed + r.remaining != bytes.size()) {
      std::printf("reader out of step\n");
      return 1;
    }
    bool content_ascii = true;
    for (size_t i = 0; i < scratch.length; ++i) content_ascii &= scratch.data[i] < 0x80;
    if (ok && ascii != content_ascii) {
      std::printf("ascii flag %d for content that is %s\n", ascii, content_ascii ? "ASCII" : "not ASCII");
      return 1;
    }
    if (ok) {
      std::printf("ok %zu ", consumed);
      print_hex(scratch.data, scratch.length);
      std::printf("\n");
    } else {
      std::printf("err %u %zu\n", unsigned(kind), consumed);
    }
  }
  return 0;
}
