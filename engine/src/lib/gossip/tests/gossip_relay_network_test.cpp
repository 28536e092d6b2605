// A real node that runs the engine's gossip receive loop, between two raw peers: what the
// engine judges bad is not passed on from one peer to the other.
#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/src/dht/tests/node_fixture.hpp"
#include "engine/src/lib/gossip/gossip_receive_loop.hpp"
#include "engine/src/lib/wire_messages.hpp"
#include "libp2p/protocols/gossipsub/message_signing.hpp"
#include "libp2p/protocols/gossipsub/rpc_codec.hpp"
#include "libp2p/protocols/gossipsub/rpc_reader.hpp"
#include "libp2p/testing/raw_peer.hpp"

namespace vorsel::test {
namespace {

namespace gs = libp2p::gossipsub;
using libp2p::test::RawPeer;

// The same limit bounds the reader and each write, so both raw peers accept any RPC this test
// sends.
constexpr size_t kMaxRpc = 4 * 1024 * 1024;

// What one raw peer has received on the streams the node opened to it.
struct Inbox {
  // Guards data, which read_into fills on an io thread while the test thread polls it.
  std::mutex mutex;
  std::vector<std::string> data;

  // Returns a copy, so a caller can loop over the messages without holding the lock while more
  // arrive.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return data;
  }
};

// Takes both pointers by value because it runs detached and must keep the peer and the inbox
// alive. It accepts one gossip stream, then collects published payloads until a read fails, which
// is how it ends when the peer closes.
asio::awaitable<void> read_into(std::shared_ptr<RawPeer> peer, std::shared_ptr<Inbox> inbox) {
  std::vector<std::string> protocols;
  protocols.emplace_back(gs::kProtocolV11);
  auto in = co_await peer->accept(std::move(protocols));
  if (!in) co_return;
  gs::RpcReader reader(**in, kMaxRpc);
  for (;;) {
    auto rpcs = co_await reader.read_batch();
    if (!rpcs) co_return;
    // Locked only after the await has finished, so the mutex is never held while the coroutine is
    // suspended.
    std::lock_guard lock(inbox->mutex);
    for (const auto& rpc : *rpcs)
      for (const auto& m : rpc.publish()) inbox->data.push_back(m.data());
  }
}

// The title is the only part that varies, so it alone decides whether the engine accepts an
// announcement.
std::string announcement(const std::string& title) {
  return network_event_to_json(FileShared{SearchEntry{std::string(64, 'a'), title, "text/plain", 1}});
}

TEST(GossipRelay, AnnouncementTheEngineRejectsIsNotPassedOn) {
  TempDir dir;
  LogCapture logs;
  IoThread io{3};
  ScopedEnv no_key_path{"NODE_KEY_PATH", std::nullopt};
  ScopedEnv advertise{"ADVERTISE_IP", "127.0.0.1"};
  auto node = std::make_unique<TestNode>(io);
  TestNode& middle = *node;
  DhtConfig config;
  config.storage_dir = dir.str();
  config.listen_port = free_port();
  auto started = middle.start(config);
  ASSERT_TRUE(started) << started.error().full();
  // Presents the engine as started, with the temporary directory as its storage. The path is
  // captured by value because the receive loop runs detached.
  WithEngineState with_state = [path = dir.path()](const EngineStateVisitor& visit) {
    visit(EngineStateView{true, path, std::nullopt, 0, nullptr});
  };
  asio::co_spawn(io.io(),
                 gossip_receive_loop(middle.handle->peer_id, dir.path() / "chunks", middle.client(),
                                     middle.handle->pubsub_rx, with_state),
                 asio::detached);

  auto strand = asio::make_strand(io.io());
  // Blocks the test thread until the task has finished on the strand. It must not be called from
  // the strand itself, where the wait would hold up the task it waits for.
  auto on_strand = [&](auto task) { return asio::co_spawn(strand, std::move(task), asio::use_future).get(); };
  const auto addr = *libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(config.listen_port) + "/p2p/" +
                                              middle.handle->peer_id);
  auto author_key = libp2p::crypto::Ed25519Keypair::generate();
  // Signs with the key the sender connects with, so the author of each message is also the peer
  // that delivers it.
  const auto author = gs::MessageAuthor::from_ed25519(author_key);
  auto sender = on_strand(RawPeer::connect(strand, addr, author_key));
  ASSERT_TRUE(sender) << sender.error().full();
  auto receiver = on_strand(RawPeer::connect(strand, addr));
  ASSERT_TRUE(receiver) << receiver.error().full();
  auto inbox = std::make_shared<Inbox>();
  asio::co_spawn(strand, read_into(*receiver, inbox), asio::detached);

  auto to_middle = on_strand((*sender)->open(std::string(gs::kProtocolV11)));
  ASSERT_TRUE(to_middle) << to_middle.error().full();
  auto from_receiver = on_strand((*receiver)->open(std::string(gs::kProtocolV11)));
  ASSERT_TRUE(from_receiver) << from_receiver.error().full();
  // Gossipsub forwards a topic's messages only to peers that subscribed to it, so the receiver has
  // to announce its interest before anything can reach its inbox.
  gs::pb::RPC subscribe;
  auto* sub = subscribe.add_subscriptions();
  sub->set_subscribe(true);
  sub->set_topic_id(std::string(kTopicFiles));
  ASSERT_TRUE(on_strand(gs::write_rpc(**from_receiver, gs::encode_rpc(subscribe), kMaxRpc)));

  // Each round sends an announcement with an oversized title and a sound one in one RPC, so
  // both meet the same state of the node; once a sound one is passed on, the bad one of its
  // round would have been passed on before it.
  const std::string big_title(2000, 'x');
  bool passed_on = false;
  // The subscription may take time to have effect, hence the retries: up to 100 rounds, each
  // polling 20 times at 20 ms, or about 40 seconds in all.
  for (uint64_t round = 0; round < 100 && !passed_on; ++round) {
    // Sequence numbers never repeat for this author: round 0 uses 1 and 2, round 1 uses 3 and 4. A
    // repeated number could make a later message look like a duplicate and be dropped.
    gs::pb::RPC rpc;
    *rpc.add_publish() = *gs::build_signed_message(author, std::string(kTopicFiles), libp2p::to_bytes(announcement(big_title)), 2 * round + 1);
    *rpc.add_publish() = *gs::build_signed_message(author, std::string(kTopicFiles),
                                                   libp2p::to_bytes(announcement("sound " + std::to_string(round))), 2 * round + 2);
    ASSERT_TRUE(on_strand(gs::write_rpc(**to_middle, gs::encode_rpc(rpc), kMaxRpc)));
    for (int i = 0; i < 20 && !passed_on; ++i) {
      std::this_thread::sleep_for(20ms);
      for (const auto& d : inbox->seen()) passed_on = passed_on || d.find("sound ") != std::string::npos;
    }
  }
  // Without this check an empty inbox would satisfy the loop below and the test would prove
  // nothing.
  ASSERT_TRUE(passed_on) << "no announcement reached the other peer";
  for (const auto& d : inbox->seen()) EXPECT_EQ(d.find(big_title), std::string::npos) << "the rejected announcement was passed on";

  // Closes the peers on the strand their coroutines run on. The temporary lambda outlives its
  // coroutine because on_strand waits within the same full expression.
  on_strand([&]() -> asio::awaitable<void> {
    (*sender)->close();
    (*receiver)->close();
    co_return;
  }());
  middle.handle->pubsub_rx->close();
}

}  // namespace
}  // namespace vorsel::test
