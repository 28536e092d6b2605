// A chunk request to a provider that cannot be reached ends with an error before the chunk
// protocol's request time-out: the provider is known only by a record in the DHT whose
// addresses lead to a listener that accepts TCP and never answers, to a port where the
// connect never completes, or to both.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/chunk_protocol/chunk_behaviour.hpp"
#include "engine/src/dht/behaviour.hpp"
#include "engine/src/dht/descriptor_limit.hpp"
#include "engine/src/dht/net_cmd.hpp"
#include "engine/src/dht/tests/node_fixture.hpp"
#include "libp2p/core/varint.hpp"
#include "libp2p/protocols/kad/kad_config.hpp"
#include "libp2p/protocols/kad/kad_message.hpp"
#include "libp2p/testing/blackhole_listener.hpp"
#include "libp2p/testing/raw_peer.hpp"

namespace vorsel::test {
namespace {

using libp2p::Bytes;
using libp2p::Multiaddr;
using libp2p::PeerId;
using Clock = std::chrono::steady_clock;

const std::string kChunkId(64, 'c');

// Completes every TCP handshake and holds the sockets; reads and writes nothing, so a
// dialler's security negotiation waits for an answer that never comes.
class SilentListener {
 public:
  explicit SilentListener(asio::io_context& io)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept_next();
  }
  Multiaddr address() const { return Multiaddr::from_tcp("127.0.0.1", acceptor_.local_endpoint().port()); }

 private:
  void accept_next() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      held_.push_back(std::move(s));
      accept_next();
    });
  }
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
};

// Connects to `node` as `identity` and announces itself there as a provider of the chunk at
// `addresses` (only its own announcement is taken); returns once the node has read it.
asio::awaitable<Result<void>> announce_unreachable_provider(Multiaddr node, libp2p::crypto::Ed25519Keypair identity,
                                                            std::vector<Multiaddr> addresses) {
  auto peer = co_await libp2p::test::RawPeer::connect(co_await asio::this_coro::executor, node, identity);
  if (!peer) co_return fail("connect: " + peer.error().full());
  auto stream = co_await (*peer)->open(libp2p::kad::kProtocolId);
  if (!stream) co_return fail("kademlia stream: " + stream.error().full());

  libp2p::kad::KadMessage add;
  add.type = libp2p::kad::MessageType::add_provider;
  add.key = provider_key(kChunkId);
  add.provider_peers.push_back({PeerId::from_public_key(identity.public_key()), std::move(addresses)});
  const Bytes body = libp2p::kad::encode_message(add);
  Bytes frame;
  libp2p::varint::append(frame, body.size());
  frame.insert(frame.end(), body.begin(), body.end());
  if (auto w = co_await (*stream)->write_all(frame); !w) co_return fail("write: " + w.error().full());
  if (auto c = co_await (*stream)->close_write(); !c) co_return fail("close: " + c.error().full());
  // The node reads its requests in order: its end of the stream follows the announcement.
  Bytes buf(64);
  while (co_await (*stream)->read_some(buf)) {
  }
  (*peer)->close();
  co_return Result<void>{};
}

// The deadlines a node runs with: a request ends at the chunk protocol's time-out at the
// latest, and a dial that finds no answer fails before that time-out strikes.
TEST(UnreachableProvider, DefaultDeadlinesEndADialBeforeTheRequestTimeOut) {
  const ChunkBehaviourConfig chunk;
  EXPECT_LE(chunk.request_timeout, 90s);
  EXPECT_EQ(chunk_request_response_config(chunk).request_timeout, chunk.request_timeout);
  const auto swarm = node_swarm_config(descriptor_limit());
  ASSERT_TRUE(swarm.dial_timeout && swarm.tcp.connect_timeout);
  EXPECT_LE(*swarm.tcp.connect_timeout, *swarm.dial_timeout);
  // The last address's upgrade may start just before the dial's deadline and keeps its own.
  EXPECT_LT(*swarm.dial_timeout + swarm.upgrade.timeout, chunk.request_timeout);
}

TEST(UnreachableProvider, ChunkRequestEndsWithADialFailureWithinTheRequestTimeOut) {
  LogCapture logs;
  IoThread io{3};
  ScopedEnv no_key_path{"NODE_KEY_PATH", std::nullopt};
  ScopedEnv advertise{"ADVERTISE_IP", "127.0.0.1"};
  SilentListener silent(io.io());
  libp2p::test::BlackholeListener blackhole;

  // The honest node that holds the provider records, and the node that asks.
  TempDir holder_dir, asker_dir;
  DhtConfig holder_config;
  holder_config.storage_dir = holder_dir.str();
  holder_config.listen_port = free_port();
  TestNode holder(io);
  ASSERT_TRUE(holder.start(holder_config));
  const std::string holder_addr =
      "/ip4/127.0.0.1/tcp/" + std::to_string(holder_config.listen_port) + "/p2p/" + holder.handle->peer_id;
  DhtConfig asker_config;
  asker_config.storage_dir = asker_dir.str();
  asker_config.bootstrap_addrs = {holder_addr};
  TestNode asker(io);
  ASSERT_TRUE(asker.start(asker_config));
  ASSERT_TRUE(io.run(asker.client().wait_for_identify(holder.peer_id(), 30)));

  struct Case {
    const char* name;
    std::vector<Multiaddr> addresses;
    libp2p::crypto::Ed25519Keypair identity = libp2p::crypto::Ed25519Keypair::generate();
    PeerId id() const { return PeerId::from_public_key(identity.public_key()); }
  };
  std::vector<Case> cases;
  cases.push_back({"accepts and never answers", {silent.address()}});
  cases.push_back({"never connects", {blackhole.address()}});
  cases.push_back({"both", {blackhole.address(), silent.address()}});
  for (const auto& c : cases) {
    // The raw peer's session is not thread-safe: it and its caller share one strand.
    auto r = asio::co_spawn(asio::make_strand(io.io()),
                            announce_unreachable_provider(*Multiaddr::parse(holder_addr), c.identity, c.addresses),
                            asio::use_future)
                 .get();
    ASSERT_TRUE(r) << c.name << ": " << r.error().full();
  }

  // The asker learns the providers, with their addresses, from the holder.
  auto all_found = [&] {
    auto found = io.run(asker.client().find_providers(kChunkId));
    if (!found) return false;
    for (const auto& c : cases)
      if (std::find(found->begin(), found->end(), c.id()) == found->end()) return false;
    return true;
  };
  bool found = all_found();
  for (auto waited = 0ms; !found && waited < 30s; waited += 200ms) {
    std::this_thread::sleep_for(200ms);
    found = all_found();
  }
  ASSERT_TRUE(found) << "the holder never listed the providers";

  // All three at once; each must end on its own.
  const auto sent = Clock::now();
  std::vector<std::future<Result<Bytes>>> requests;
  for (const auto& c : cases)
    requests.push_back(asio::co_spawn(io.io(), asker.client().request_chunk(c.id(), ChunkRequest{kChunkId}),
                                      asio::use_future));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(requests[i].wait_until(sent + 120s), std::future_status::ready) << "no answer after 120 s";
    auto r = requests[i].get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "request failed: DialFailure");
  }
  // The rule's bound on a chunk request, measured from the send.
  EXPECT_LE(Clock::now() - sent, ChunkBehaviourConfig{}.request_timeout);
  for (const auto& c : cases)
    EXPECT_FALSE(logs.matching("[dht] chunk request to " + c.id().to_string() + " failed: DialFailure").empty())
        << c.name;
}

}  // namespace
}  // namespace vorsel::test
