// Hostile RPC bytes: the decoder, strict validation and the router's handling of whatever
// decodes must never crash, whatever the peer sends. The same bytes, read as a stream of
// frames arriving a few bytes at a time, exercise the framed reader.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/gossipsub/gossipsub_router.hpp"
#include "libp2p/protocols/gossipsub/rpc_codec.hpp"
#include "libp2p/protocols/gossipsub/rpc_reader.hpp"
#include "libp2p/testing/memory_stream.hpp"
#include "libp2p/testing/run_sync.hpp"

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
    router.add_connection(remote, 1, true, std::make_shared<RpcQueue>(io.get_executor(), 64, 1 << 20));
    router.add_connection(other, 2, false, std::make_shared<RpcQueue>(io.get_executor(), 64, 1 << 20));
  }
};

awaitable<void> read_frames(ByteStream& s) {
  RpcReader reader(s, 64 * 1024);
  while (co_await reader.read_batch()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  {
    test::MemoryStream frames(Bytes(data, data + size), size ? 1 + data[0] % 13 : 1);
    test::run_sync(read_frames(frames));
  }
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
