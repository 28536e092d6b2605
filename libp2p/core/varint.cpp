/*
 * Writes and reads integers in groups of 7 bits, lowest group first, with the high bit of a byte
 * set when another follows. Decoding stops at the first byte without that bit and reports how many
 * bytes it used.
 */
#include "libp2p/core/varint.hpp"

namespace libp2p::varint {

void append(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

Bytes encode(uint64_t value) {
  Bytes out;
  append(out, value);
  return out;
}

size_t encoded_size(uint64_t value) noexcept {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

Result<Decoded> decode(BytesView in, size_t max_bytes) {
  // The cap of 9 bytes also keeps the shift below at 56 or less, inside the 64-bit value.
  if (max_bytes > kMaxBytes) max_bytes = kMaxBytes;
  uint64_t value = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i >= max_bytes) return fail(Errc::protocol_violation, "varint too long");
    const uint8_t b = in[i];
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A last group of zero adds nothing, so 80 00 is refused as a longer spelling of 0; a single
      // 00 is valid.
      if (b == 0 && i > 0) return fail(Errc::protocol_violation, "varint not minimally encoded");
      return Decoded{value, i + 1};
    }
  }
  // Every allowed byte asked for another, so more input cannot help and eof would mislead the
  // caller into waiting.
  if (in.size() >= max_bytes) return fail(Errc::protocol_violation, "varint too long");
  return fail(Errc::eof, "varint truncated");
}

}  // namespace libp2p::varint
