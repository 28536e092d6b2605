// Hop and stop messages come from relays and peers we do not control.
#include <cstddef>
#include <cstdint>

#include "libp2p/protocols/relay/relay_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  libp2p::BytesView in(data, size);
  // What we decode we must be able to encode and read back.
  if (auto hop = libp2p::relay::decode_hop(in))
    if (!libp2p::relay::decode_hop(libp2p::relay::encode(*hop))) __builtin_trap();
  if (auto stop = libp2p::relay::decode_stop(in))
    if (!libp2p::relay::decode_stop(libp2p::relay::encode(*stop))) __builtin_trap();
  return 0;
}
