// Feeds arbitrary bytes to the Kademlia frame and message decoder, as a peer's stream would.
#include <cstddef>
#include <cstdint>

#include "libp2p/protocols/kad/kad_config.hpp"
#include "libp2p/protocols/kad/kad_framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  BytesView in(data, size);
  // The whole input as one message body.
  if (auto m = kad::decode_message(in)) {
    // Whatever decodes must encode again and decode to the same shape.
    auto again = kad::decode_message(kad::encode_message(*m));
    if (!again || again->closer_peers.size() != m->closer_peers.size() ||
        again->provider_peers.size() != m->provider_peers.size() || again->key != m->key)
      __builtin_trap();
  }
  // And as a stream of frames, as several requests on one stream arrive.
  while (!in.empty()) {
    auto f = kad::decode_frame(in, kad::kDefaultMaxMessageSize);
    if (!f) break;
    in = in.subspan(f->size);
  }
  return 0;
}
