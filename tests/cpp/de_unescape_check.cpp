// unescape_rest on cases from stdin (one hex line each, starting at a
// string's first backslash; the scratch buffer starts empty). Prints
// "ok <consumed> <content hex>" or "err <kind code> <consumed>", and stops
// with a message when the kernel's ASCII flag disagrees with the content, or
// when unescape_units disagrees with it.
#include "buffer/buffer.hpp"
#include "core/utf8.hpp"
#include "de/unescape.hpp"
#include "kernel_io.hpp"

namespace {

// unescape_units on the same case must leave the Reader where unescape_rest
// did and hold the same content (its units as UTF-8), or leave the case to
// unescape_rest (Other), or hand it over part way (Resume), after which
// unescape_rest must end as it did from the start; it may not succeed where
// unescape_rest failed.
// `bits` must be the OR of the units but for bits below 0x80.
// Prints the disagreement and returns false.
bool units_agree(const uint8_t* data, size_t size, bool ok, size_t consumed, tavrik::DecodeErrorKind kind,
                 const tavrik::ByteBuffer& utf8) {
  tavrik::Reader r{data, size};
  tavrik::ByteBuffer scratch;
  uint16_t bits = 0xFFFF;
  tavrik::Unescaped made = tavrik::unescape_units(r, scratch, bits);
  if (made == tavrik::Unescaped::Other) {
    if (r.p != data || r.remaining != size) {
      std::printf("units: the Reader moved on Other\n");
      return false;
    }
    return true;
  }
  if (made == tavrik::Unescaped::Resume) {
    // unescape_rest goes on from there: the same outcome as from the start,
    // failures included.
    tavrik::DecodeErrorKind resumed_kind{};
    bool resumed_ascii = false;
    bool resumed = tavrik::unescape_rest(r, scratch, resumed_kind, resumed_ascii, true);
    size_t resumed_consumed = static_cast<size_t>(r.p - data);
    bool same =
        resumed == ok && resumed_consumed == consumed &&
        (ok ? scratch.length == utf8.length && std::equal(scratch.data, scratch.data + scratch.length, utf8.data)
            : resumed_kind == kind);
    if (!same) {
      std::printf("resumed disagree: ok %d/%d consumed %zu/%zu kind %u/%u\n", resumed, ok, resumed_consumed, consumed,
                  unsigned(resumed_kind), unsigned(kind));
      return false;
    }
    return true;
  }
  std::vector<uint8_t> content;
  uint16_t all = 0;
  if (made == tavrik::Unescaped::Bytes) {
    content.assign(scratch.data, scratch.data + scratch.length);
    for (uint8_t b : content) all |= b;
  } else {
    for (size_t i = 0; i + 1 < scratch.length; i += 2) {
      uint16_t unit;
      std::memcpy(&unit, scratch.data + i, 2);
      all |= unit;
      uint8_t utf8_unit[4];
      content.insert(content.end(), utf8_unit, tavrik::write_utf8(unit, utf8_unit));
    }
  }
  size_t units_consumed = static_cast<size_t>(r.p - data);
  bool same = ok && units_consumed == consumed && content.size() == utf8.length &&
              std::equal(content.begin(), content.end(), utf8.data) && (all | 0x7F) == (bits | 0x7F) &&
              (made == tavrik::Unescaped::Bytes ? all < 0x80 : all >= 0x80 && scratch.length % 2 == 0);
  if (!same) {
    std::printf("units disagree: made %u ok %d consumed %zu/%zu bits %04x/%04x\n", unsigned(made), ok, units_consumed,
                consumed, bits, all);
    return false;
  }
  return true;
}

}  // namespace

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
    if (!units_agree(copy.data, bytes.size(), ok, consumed, kind, scratch)) return 1;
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
