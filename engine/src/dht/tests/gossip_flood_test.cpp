// A peer that floods the node with gossip faster than the node can take it in does not
// hold up the node's other work: another peer's chunk request is answered while the flood
// is still arriving, instead of after every message that came before it.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/chunk_protocol/chunk_behaviour.hpp"
#include "engine/src/chunk_protocol/chunk_codec.hpp"
#include "engine/src/dht/tests/node_fixture.hpp"
#include "libp2p/protocols/gossipsub/gossipsub_config.hpp"
#include "libp2p/protocols/gossipsub/message_signing.hpp"
#include "libp2p/protocols/gossipsub/rpc_codec.hpp"
#include "libp2p/testing/raw_peer.hpp"

namespace vorsel::test {
namespace {

namespace gs = libp2p::gossipsub;
using libp2p::Bytes;
using libp2p::Multiaddr;
using libp2p::crypto::Ed25519Keypair;
using Clock = std::chrono::steady_clock;

constexpr int kMessagesPerRpc = 16;
// Signed before the flood starts, so the flood is as fast as the connection; every one is
// new to the node and carries a valid signature, the costliest kind to take in.
constexpr int kFloodRpcs = 8000;
// The honest request goes out once this many are on their way.
constexpr int kRpcsBeforeRequest = 1200;

// Every message under its own sequence number on a topic the node subscribes to.
std::vector<Bytes> signed_flood(const Ed25519Keypair& key) {
  const gs::MessageAuthor author = gs::MessageAuthor::from_ed25519(key);
  std::vector<Bytes> rpcs(kFloodRpcs);
  std::vector<std::thread> signers;
  const int threads = 4;
  for (int t = 0; t < threads; ++t) {
    signers.emplace_back([&, t] {
      for (int r = t; r < kFloodRpcs; r += threads) {
        gs::pb::RPC rpc;
        for (int i = 0; i < kMessagesPerRpc; ++i) {
          const uint64_t seq = 1 + static_cast<uint64_t>(r) * kMessagesPerRpc + i;
          auto m = gs::build_signed_message(author, "vorsel-chunk-req", Bytes(32, static_cast<uint8_t>(seq)), seq);
          if (m) *rpc.add_publish() = std::move(*m);
        }
        rpcs[r] = gs::encode_rpc(rpc);
      }
    });
  }
  for (auto& s : signers) s.join();
  return rpcs;
}

struct FloodProgress {
  std::atomic<int> rpcs_written{0};
  std::atomic<bool> done{false};
  std::string error;
  // The flood's connection and its last wait, touched only on the flood's thread.
  std::shared_ptr<libp2p::test::RawPeer> peer;
  asio::steady_timer* hold = nullptr;
  bool ending = false;
  std::atomic<bool> ended{false};
};

// Ends the flood on its own thread and waits for it, so that nothing of it is left suspended
// (its connection and buffers held by its own pending operations) once that thread stops.
class FloodEnd {
 public:
  FloodEnd(IoThread& io, FloodProgress& progress) : io_(io), progress_(progress) {}
  ~FloodEnd() {
    asio::post(io_.io(), [&p = progress_] {
      p.ending = true;
      if (p.peer) p.peer->close();
      if (p.hold) p.hold->cancel();
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started_ && !progress_.ended && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void started() { started_ = true; }

 private:
  IoThread& io_;
  FloodProgress& progress_;
  bool started_ = false;
};

// Subscribes like a gossip peer, then writes the RPCs one after the other as fast as the
// node takes them, and never reads anything.
asio::awaitable<void> flood(Multiaddr node, Ed25519Keypair key, std::vector<Bytes> rpcs, FloodProgress& progress) {
  struct Ended {
    FloodProgress& p;
    ~Ended() {
      p.hold = nullptr;
      p.peer.reset();
      p.ended = true;
    }
  } ended{progress};
  auto peer = co_await libp2p::test::RawPeer::connect(co_await asio::this_coro::executor, node, key);
  if (!peer) {
    progress.error = "connect: " + peer.error().full();
    progress.done = true;
    co_return;
  }
  progress.peer = *peer;
  auto stream = co_await (*peer)->open(std::string(gs::kProtocolV11));
  if (!stream) {
    progress.error = "gossip stream: " + stream.error().full();
    progress.done = true;
    co_return;
  }
  gs::pb::RPC sub;
  for (const char* topic : kGossipTopics) {
    auto* s = sub.add_subscriptions();
    s->set_subscribe(true);
    s->set_topic_id(topic);
  }
  bool ok = bool(co_await gs::write_rpc(**stream, gs::encode_rpc(sub), 1 << 20));
  for (std::size_t i = 0; ok && i < rpcs.size(); ++i) {
    ok = bool(co_await gs::write_rpc(**stream, rpcs[i], 1 << 20));
    if (ok) ++progress.rpcs_written;
  }
  if (!ok) progress.error = "the node stopped reading the flood";
  progress.done = true;
  // The connection stays open until the test ends: the node keeps what it has not read yet.
  if (progress.ending) co_return;
  asio::steady_timer hold(co_await asio::this_coro::executor, 120s);
  progress.hold = &hold;
  co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
  progress.hold = nullptr;
  (*peer)->close();
}

struct Answer {
  Result<ChunkResponse> response;
  int flood_rpcs_written = 0;  // when the answer had arrived
};

Bytes frame(const Bytes& body) {
  Bytes f{static_cast<uint8_t>(body.size() >> 24), static_cast<uint8_t>(body.size() >> 16),
          static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

asio::awaitable<Result<void>> read_exactly(libp2p::ByteStream& s, Bytes& into) {
  std::size_t n = 0;
  while (n < into.size()) {
    auto r = co_await s.read_some(libp2p::MutableBytesView(into.data() + n, into.size() - n));
    if (!r) co_return std::unexpected(r.error());
    if (*r == 0) co_return fail("stream ended");
    n += *r;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<libp2p::test::RawPeer>>> connect_honest(Multiaddr node) {
  co_return co_await libp2p::test::RawPeer::connect(co_await asio::this_coro::executor, node);
}

// An honest peer's chunk request over the chunk protocol, and the answer.
asio::awaitable<Answer> ask_chunk(std::shared_ptr<libp2p::test::RawPeer> peer, std::string chunk_id,
                                  const FloodProgress& progress) {
  auto answer = [&](Result<ChunkResponse> r) { return Answer{std::move(r), progress.rpcs_written.load()}; };
  auto stream = co_await peer->open(std::string(kChunkProtocolId));
  if (!stream) co_return answer(fail("chunk stream: " + stream.error().full()));
  auto body = encode_chunk_request(ChunkRequest{chunk_id});
  if (!body) co_return answer(fail(body.error().full()));
  if (auto w = co_await (*stream)->write_all(frame(*body)); !w) co_return answer(fail(w.error().full()));
  Bytes length(4);
  if (auto r = co_await read_exactly(**stream, length); !r) co_return answer(fail(r.error().full()));
  Bytes response((std::size_t(length[0]) << 24) | (std::size_t(length[1]) << 16) | (std::size_t(length[2]) << 8) |
                 length[3]);
  if (auto r = co_await read_exactly(**stream, response); !r) co_return answer(fail(r.error().full()));
  Answer a = answer(decode_chunk_response(response));
  peer->close();
  co_return a;
}

TEST(GossipFlood, ChunkRequestsAreAnsweredWhileGossipFloodsTheNode) {
  ScopedEnv no_key_path{"NODE_KEY_PATH", std::nullopt};
  ScopedEnv advertise{"ADVERTISE_IP", "127.0.0.1"};
  FloodProgress progress;  // outlives the flood, which runs until its thread stops
  IoThread node_io(2), attack_io(1), honest_io(1);
  TempDir dir;
  const std::string chunk_id(64, 'a');
  Bytes chunk(256 * 1024);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
  std::filesystem::create_directories(dir.path() / "chunks");
  {
    std::ofstream out(dir.path() / "chunks" / (chunk_id + ".bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
  }
  TestNode node(node_io);
  DhtConfig config;
  config.storage_dir = dir.str();
  config.listen_port = free_port();
  ASSERT_TRUE(node.start(config));
  // Nobody reads the node's gossip: once its queue is full, the node has no room for more.
  const Multiaddr address =
      *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(config.listen_port) + "/p2p/" + node.handle->peer_id);

  // The honest peer is connected before the flood begins; only its request meets the flood.
  auto honest = honest_io.run(connect_honest(address));
  ASSERT_TRUE(honest) << honest.error().full();

  const Ed25519Keypair flooder = Ed25519Keypair::generate();
  FloodEnd flood_end(attack_io, progress);
  asio::co_spawn(attack_io.io(), flood(address, flooder, signed_flood(flooder), progress), asio::detached);
  flood_end.started();
  const auto limit = Clock::now() + 60s;
  while (progress.rpcs_written < kRpcsBeforeRequest && !progress.done && Clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(progress.rpcs_written.load(), kRpcsBeforeRequest) << progress.error;

  Answer a = honest_io.run(ask_chunk(*honest, chunk_id, progress), 90s);
  ASSERT_TRUE(a.response) << a.response.error().full();
  EXPECT_TRUE(a.response->found);
  EXPECT_EQ(a.response->data, chunk);
  // Answered while the flood was still arriving, not once the node had worked through it.
  EXPECT_LT(a.flood_rpcs_written, kFloodRpcs) << "the answer came only after the whole flood had been sent";
  EXPECT_TRUE(progress.error.empty()) << progress.error;
}

}  // namespace
}  // namespace vorsel::test
