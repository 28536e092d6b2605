/*
 * Converts a header to and from its 12 wire bytes, using shifts so the host's byte order does not
 * matter. Nothing is checked here, and both buffers must hold kHeaderSize bytes.
 */
#include "libp2p/muxer/yamux/frame.hpp"

namespace libp2p::yamux {

namespace {
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) {
  // Widened before shifting: as an int, a first byte of 0x80 or more would reach the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
}  // namespace

void encode_header(const FrameHeader& h, uint8_t* out) noexcept {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  put32(out + 4, h.stream_id);
  put32(out + 8, h.length);
}

FrameHeader decode_header(const uint8_t* in) noexcept {
  FrameHeader h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = get32(in + 4);
  h.length = get32(in + 8);
  return h;
}

}  // namespace libp2p::yamux
