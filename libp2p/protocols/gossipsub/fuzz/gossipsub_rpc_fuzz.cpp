// Hostile RPC bytes: the decoder, strict validation and the router's handling of whatever
// decodes must never crash, whatever the peer sends.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/gossipsub/gossipsub_router.hpp"
#include "libp2p/protocols/gossipsub/rpc_codec.hpp"

using namespace libp2p;
using namespace libp2p::gossipsub;

namespace {

struct World {
  boost::asio::io_context io;
  TimePoint now{std::chrono::hours(1)};
  GossipsubRouter router;
  PeerId remote;
  PeerId other;

  static MessageAuthor author(uint8_t n) {
    return MessageAuthor::from_ed25519(crypto::Ed25519Keypair::from_seed(Bytes(32, n)));
  }
  World()
      : router(GossipsubConfig{}, author(1), [this] { return now; }, 1),
        remote(author(2).peer_id),
        other(author(3).peer_id) {
    router.subscribe("t");
    router.add_connection(remote, 1, true, std::make_shared<RpcQueue>(io.get_executor(), 64));
    router.add_connection(other, 2, false, std::make_shared<RpcQueue>(io.get_executor(), 64));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  auto rpc = decode_rpc(BytesView(data, size), 2 * 1024 * 1024);
  if (!rpc) return 0;
  for (const auto& m : rpc->publish()) (void)validate_message(m);
  world->router.handle_rpc(world->remote, *rpc);
  world->now += std::chrono::milliseconds(700);
  world->router.heartbeat();
  while (world->router.next_event()) {
  }
  return 0;
}
