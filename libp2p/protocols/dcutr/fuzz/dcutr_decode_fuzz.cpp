// Hostile HolePunch bodies: decoding must fail cleanly or give addresses that re-encode.
#include <cstddef>
#include <cstdint>

#include "libp2p/protocols/dcutr/hole_punch_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = libp2p::dcutr::decode_hole_punch(libp2p::BytesView(data, size));
  if (m) {
    auto again = libp2p::dcutr::decode_hole_punch(libp2p::dcutr::encode_hole_punch(*m));
    if (!again || again->addrs != m->addrs || again->type != m->type) __builtin_trap();
  }
  return 0;
}
