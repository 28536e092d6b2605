// Gossipsub between real swarms on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>

#include "libp2p/core/varint.hpp"
#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/gossipsub/gossipsub_behaviour.hpp"
#include "libp2p/protocols/gossipsub/message_signing.hpp"
#include "libp2p/protocols/gossipsub/rpc_codec.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/testing/raw_peer.hpp"

// ASSERT_* returns, which a coroutine cannot; this co_returns.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

namespace libp2p::gossipsub {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits until `cond` holds, checking every 20 ms; false after `limit`, a bound generous enough
// for a loaded machine under the sanitizers (it only matters when the test fails).
awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds limit = 60s) {
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    if (cond()) co_return true;
    co_await sleep_for(20ms);
  }
  co_return cond();
}

// Opens gossipsub streams of its own and writes whatever bytes the test hands it: a
// peer that misbehaves on the wire.
class RawSender final : public swarm::NetworkBehaviour {
 public:
  struct Handler final : swarm::ConnectionHandler {
    explicit Handler(swarm::HandlerContextPtr c) : ctx(std::move(c)) {}
    void on_behaviour_event(std::any e) override {
      asio::co_spawn(ctx->executor(), send(ctx, std::any_cast<Bytes>(std::move(e))), asio::detached);
    }
    static awaitable<void> send(swarm::HandlerContextPtr ctx, Bytes bytes) {
      std::vector<std::string> protocols;
      protocols.emplace_back(kProtocolV11);
      auto s = co_await ctx->open_stream(std::move(protocols));
      if (!s) co_return;
      (void)co_await s->stream->write_all(bytes);
      co_await sleep_for(2s);  // keep it open so the receiver must act on the bytes
    }
    swarm::HandlerContextPtr ctx;
  };
  void send(const PeerId& to, Bytes bytes) { notify_handler(to, std::nullopt, std::move(bytes)); }
  Result<swarm::ConnectionHandlerPtr> handle_established_inbound_connection(const swarm::EstablishedConnection& c) override {
    return swarm::ConnectionHandlerPtr(std::make_unique<Handler>(c.context));
  }
  Result<swarm::ConnectionHandlerPtr> handle_established_outbound_connection(const swarm::EstablishedConnection& c) override {
    return swarm::ConnectionHandlerPtr(std::make_unique<Handler>(c.context));
  }
};

struct Node {
  crypto::Ed25519Keypair key = crypto::Ed25519Keypair::generate();
  std::shared_ptr<GossipsubBehaviour> gossip;
  std::shared_ptr<RawSender> raw = std::make_shared<RawSender>();
  std::unique_ptr<swarm::Swarm> swarm;
  Multiaddr addr;
  std::vector<MessageEvent> received;
  bool stopped = false;

  Node(asio::io_context& io, GossipsubConfig cfg) {
    gossip = std::make_shared<GossipsubBehaviour>(cfg, MessageAuthor::from_ed25519(key));
    swarm = std::make_unique<swarm::Swarm>(io.get_executor(), key,
                                           std::vector<swarm::NetworkBehaviourPtr>{gossip, raw});
  }
  PeerId id() const { return swarm->local_peer_id(); }

  awaitable<bool> start() {
    auto l = swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    if (!l) co_return false;
    for (;;) {
      auto ev = co_await swarm->next_event();
      if (auto* a = std::get_if<swarm::NewListenAddr>(&ev)) {
        addr = a->address;
        break;
      }
    }
    asio::co_spawn(swarm->executor(), pump(), asio::detached);
    co_return true;
  }

  awaitable<void> pump() {
    while (!stopped) {
      auto ev = co_await swarm->next_event();
      if (auto* b = std::get_if<swarm::BehaviourEvent>(&ev); b && b->member == 0) {
        auto& ge = std::any_cast<GossipsubEvent&>(b->event);
        if (auto* m = std::get_if<MessageEvent>(&ge)) received.push_back(*m);
      }
    }
  }

  size_t count(const MessageId& id) const {
    return std::count_if(received.begin(), received.end(), [&](const auto& m) { return m.message_id == id; });
  }
};

class GossipNetwork : public ::testing::Test {
 protected:
  GossipsubConfig config() {
    GossipsubConfig c;
    c.heartbeat_interval = 200ms;  // quicker mesh repair; the rules are the same
    return c;
  }

  void make(size_t n) {
    for (size_t i = 0; i < n; ++i) nodes_.push_back(std::make_unique<Node>(io_, config()));
  }

  template <class F>
  void run(F body) {
    bool done = false;
    auto wrapped = [&]() -> awaitable<void> {
      co_await body();
      // Close every connection and let them wind down, so nothing is left parked.
      for (auto& n : nodes_) {
        n->stopped = true;
        for (const auto& p : n->swarm->connected_peers()) n->swarm->disconnect_peer(p);
      }
      co_await sleep_for(200ms);
    };
    asio::co_spawn(io_, wrapped(), [&](std::exception_ptr e) {
      done = true;
      if (e) ADD_FAILURE() << "test body threw";
      io_.stop();
    });
    io_.run_for(180s);
    EXPECT_TRUE(done) << "network test did not finish";
  }

  awaitable<bool> start_all() {
    for (auto& n : nodes_)
      if (!co_await n->start()) co_return false;
    co_return true;
  }

  // Each node has its neighbours' subscriptions to `topic`.
  awaitable<bool> subscriptions_known(const TopicId& topic, const std::map<size_t, size_t>& degree) {
    co_return co_await eventually([&] {
      for (auto [i, d] : degree)
        if (nodes_[i]->gossip->router().topic_peers(topic).size() < d) return false;
      return true;
    });
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(GossipNetwork, EverySubscriberGetsEachMessageExactlyOnce) {
  constexpr size_t kNodes = 25;
  make(kNodes);
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await start_all());
    for (auto& n : nodes_) n->gossip->subscribe("news");
    // A ring with chords: every node dials the next one and the one four ahead.
    std::map<size_t, size_t> degree;
    for (size_t i = 0; i < kNodes; ++i) {
      for (size_t step : {1u, 4u}) {
        size_t j = (i + step) % kNodes;
        CO_ASSERT(nodes_[i]->swarm->dial(nodes_[j]->addr.with_p2p(nodes_[j]->id())));
        ++degree[i];
        ++degree[j];
      }
    }
    CO_ASSERT(co_await subscriptions_known("news", degree));

    std::vector<MessageId> ids;
    for (size_t p : {0u, 5u, 11u}) {
      auto id = nodes_[p]->gossip->publish("news", to_bytes("from " + std::to_string(p)));
      CO_ASSERT(id);
      ids.push_back(*id);
    }
    bool all = co_await eventually([&] {
      for (size_t i = 0; i < kNodes; ++i)
        for (size_t k = 0; k < ids.size(); ++k)
          if (i != std::array{0u, 5u, 11u}[k] && nodes_[i]->count(ids[k]) == 0) return false;
      return true;
    });
    EXPECT_TRUE(all);
    co_await sleep_for(1500ms);  // heartbeats and gossip rounds pass; still no repeats
    for (size_t i = 0; i < kNodes; ++i) {
      for (size_t k = 0; k < ids.size(); ++k) {
        bool own = i == std::array{0u, 5u, 11u}[k];
        EXPECT_EQ(nodes_[i]->count(ids[k]), own ? 0u : 1u) << "node " << i << " message " << k;
      }
    }
    for (auto& n : nodes_) {
      auto mesh = n->gossip->router().mesh_peers("news").size();
      EXPECT_GE(mesh, 1u);
      EXPECT_LE(mesh, 12u);
    }
  });
}

TEST_F(GossipNetwork, RelayedMessageCarriesItsAuthor) {
  make(3);
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await start_all());
    for (auto& n : nodes_) n->gossip->subscribe("line");
    // 0 - 1 - 2: the only path from 0 to 2 is through 1.
    CO_ASSERT(nodes_[0]->swarm->dial(nodes_[1]->addr.with_p2p(nodes_[1]->id())));
    CO_ASSERT(nodes_[2]->swarm->dial(nodes_[1]->addr.with_p2p(nodes_[1]->id())));
    std::map<size_t, size_t> degree{{0, 1}, {1, 2}, {2, 1}};
    CO_ASSERT(co_await subscriptions_known("line", degree));

    auto id = nodes_[0]->gossip->publish("line", to_bytes("hello"));
    CO_ASSERT(id);
    CO_ASSERT(co_await eventually([&] { return nodes_[2]->count(*id) == 1; }));
    const auto& m = nodes_[2]->received.front();
    EXPECT_EQ(m.message.source, nodes_[0]->id());
    EXPECT_EQ(m.propagation_source, nodes_[1]->id());
    EXPECT_EQ(m.message.data, to_bytes("hello"));
    EXPECT_EQ(m.message.topic, "line");

    // Too large for any peer: refused before anything is sent.
    auto big = nodes_[0]->gossip->publish("line", Bytes(2 * 1024 * 1024, 1));
    CO_ASSERT(!(big));
    EXPECT_EQ(big.error().debug(), "MessageTooLarge");
    auto nobody = nodes_[0]->gossip->publish("nobody-listens", to_bytes("x"));
    CO_ASSERT(!(nobody));
    EXPECT_EQ(nobody.error().debug(), "NoPeersSubscribedToTopic");
  });
}

// A burst queues up faster than one write completes, so the writer sends many RPCs per
// write, some batches crossing the batch size; each must still arrive whole, once, in order.
TEST_F(GossipNetwork, BurstArrivesWholeAndInOrder) {
  make(2);
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await start_all());
    for (auto& n : nodes_) n->gossip->subscribe("burst");
    CO_ASSERT(nodes_[0]->swarm->dial(nodes_[1]->addr.with_p2p(nodes_[1]->id())));
    std::map<size_t, size_t> degree{{0, 1}, {1, 1}};
    CO_ASSERT(co_await subscriptions_known("burst", degree));

    constexpr size_t kCount = 300;
    std::vector<Bytes> sent;
    for (size_t i = 0; i < kCount; ++i) {
      // Mostly small, every tenth large enough that a few of them fill a batch.
      Bytes data(i % 10 == 0 ? 100 * 1024 + i : 1 + i % 200, static_cast<uint8_t>(i));
      CO_ASSERT(nodes_[0]->gossip->publish("burst", data));
      sent.push_back(std::move(data));
    }
    CO_ASSERT(co_await eventually([&] { return nodes_[1]->received.size() >= kCount; }));
    co_await sleep_for(300ms);  // nothing extra follows
    CO_ASSERT(nodes_[1]->received.size() == kCount);
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(nodes_[1]->received[i].message.data, sent[i]) << "message " << i;
  });
}

TEST_F(GossipNetwork, BadRpcsCostOnlyTheOffendingStream) {
  make(2);
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await start_all());
    for (auto& n : nodes_) n->gossip->subscribe("t");
    CO_ASSERT(nodes_[0]->swarm->dial(nodes_[1]->addr.with_p2p(nodes_[1]->id())));
    std::map<size_t, size_t> degree{{0, 1}, {1, 1}};
    CO_ASSERT(co_await subscriptions_known("t", degree));

    // An announced length above 2 MiB, then a frame that is not an RPC.
    Bytes oversized = varint::encode(2 * 1024 * 1024 + 1);
    oversized.resize(oversized.size() + 100, 0x0a);
    nodes_[0]->raw->send(nodes_[1]->id(), oversized);
    Bytes malformed = varint::encode(3);
    for (uint8_t b : {0x0a, 0x05, 0x01}) malformed.push_back(b);
    nodes_[0]->raw->send(nodes_[1]->id(), malformed);
    co_await sleep_for(300ms);

    EXPECT_TRUE(nodes_[1]->swarm->is_connected(nodes_[0]->id()));
    auto id = nodes_[0]->gossip->publish("t", to_bytes("still here"));
    CO_ASSERT(id);
    EXPECT_TRUE(co_await eventually([&] { return nodes_[1]->count(*id) == 1; }));
  });
}

// A peer that subscribes and then reads nothing: what waits for it stays within the send
// queue's byte bound however much is published, the oldest messages giving way.
TEST_F(GossipNetwork, PeerThatNeverReadsHoldsAtMostTheByteBound) {
  make(1);
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await start_all());
    Node& node = *nodes_[0];
    node.gossip->subscribe("t");
    auto raw = co_await test::RawPeer::connect(io_.get_executor(), node.addr.with_p2p(node.id()));
    CO_ASSERT(raw);
    auto out = co_await (*raw)->open(std::string(kProtocolV11));
    CO_ASSERT(out);
    pb::RPC sub;
    auto* s = sub.add_subscriptions();
    s->set_subscribe(true);
    s->set_topic_id("t");
    CO_ASSERT(co_await write_rpc(**out, encode_rpc(sub), 1024));
    CO_ASSERT(co_await eventually([&] { return node.gossip->router().topic_peers("t").size() == 1; }));

    const size_t bound = node.gossip->router().config().send_queue_bytes;
    constexpr size_t kMessages = 20;  // 20 MiB, two and a half times the bound
    for (size_t i = 0; i < kMessages; ++i) CO_ASSERT(node.gossip->publish("t", Bytes(1024 * 1024, uint8_t(i))));
    const PeerId peer = node.gossip->router().topic_peers("t").front();
    const size_t queued = node.gossip->router().queued_bytes(peer);
    EXPECT_GT(queued, bound / 2);
    EXPECT_LE(queued, bound);
    (*raw)->close();
  });
}

// A graylisted peer loses its stream instead of having it read, or left to fill a receive
// window here: what it goes on sending fails at its end, the node spends nothing more on it
// until its penalty has decayed, and the connection stays.
TEST_F(GossipNetwork, GraylistedPeerLosesItsStreamWhileItsPenaltyLasts) {
  GossipsubConfig c = config();
  c.graylist_threshold = 2;
  c.penalty_decay = 1.0;  // no decay while the test runs
  nodes_.push_back(std::make_unique<Node>(io_, c));
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await start_all());
    Node& node = *nodes_[0];
    node.gossip->subscribe("t");
    const auto key = crypto::Ed25519Keypair::generate();
    const PeerId junk = PeerId::from_public_key(key.public_key());
    auto raw = co_await test::RawPeer::connect(io_.get_executor(), node.addr.with_p2p(node.id()), key);
    CO_ASSERT(raw);
    auto out = co_await (*raw)->open(std::string(kProtocolV11));
    CO_ASSERT(out);

    // Far more forged messages than one stream window holds.
    constexpr size_t kRpcs = 400;
    const auto author = MessageAuthor::from_ed25519(key);
    Bytes frames;
    for (size_t i = 0; i < kRpcs; ++i) {
      auto m = build_signed_message(author, "t", Bytes(1024, uint8_t(i)), i + 1);
      CO_ASSERT(m);
      m->set_signature(std::string(64, 'x'));
      pb::RPC rpc;
      *rpc.add_publish() = std::move(*m);
      const Bytes body = encode_rpc(rpc);
      varint::append(frames, body.size());
      frames.insert(frames.end(), body.begin(), body.end());
    }
    struct Write {
      bool ended = false, ok = false;
    };
    auto write = std::make_shared<Write>();
    asio::co_spawn(io_, [](ByteStreamPtr& s, Bytes b, std::shared_ptr<Write> w) -> awaitable<void> {
      w->ok = bool(co_await s->write_all(b));
      w->ended = true;
    }(*out, std::move(frames), write), asio::detached);

    auto& router = node.gossip->router();
    CO_ASSERT(co_await eventually([&] { return router.graylisted(junk); }));
    EXPECT_TRUE(co_await eventually([&] { return write->ended; })) << "the stream was neither read nor reset";
    EXPECT_FALSE(write->ok);
    EXPECT_LT(router.invalid_messages() + router.ignored_rpcs(), kRpcs);
    // A new stream while the penalty lasts is turned away as well.
    auto again = co_await (*raw)->open(std::string(kProtocolV11));
    if (again) {
      uint8_t byte = 0;
      auto r = co_await (*again)->read_some(MutableBytesView(&byte, 1));
      EXPECT_FALSE(r) << "a graylisted peer's new stream was kept";
    }
    EXPECT_TRUE(node.swarm->is_connected(junk)) << "ignored, not disconnected";
    (*raw)->close();
  });
}

// Junk counts against the IP it came from: once a junk sender is graylisted, a fresh
// identity that connects from the same IP is turned away too, its stream reset unread.
TEST_F(GossipNetwork, AFreshIdentityFromAGraylistedPeersIpIsGraylistedToo) {
  GossipsubConfig c = config();
  c.graylist_threshold = 2;
  c.penalty_decay = 1.0;  // no decay while the test runs
  c.penalty_ips.covers_loopback = true;
  nodes_.push_back(std::make_unique<Node>(io_, c));
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await start_all());
    Node& node = *nodes_[0];
    node.gossip->subscribe("t");
    auto& router = node.gossip->router();
    const auto key = crypto::Ed25519Keypair::generate();
    const PeerId junk = PeerId::from_public_key(key.public_key());
    {
      auto raw = co_await test::RawPeer::connect(io_.get_executor(), node.addr.with_p2p(node.id()), key);
      CO_ASSERT(raw);
      auto out = co_await (*raw)->open(std::string(kProtocolV11));
      CO_ASSERT(out);
      const auto author = MessageAuthor::from_ed25519(key);
      pb::RPC rpc;
      for (uint64_t i = 1; i <= 4; ++i) {
        auto m = build_signed_message(author, "t", Bytes(16, uint8_t(i)), i);
        CO_ASSERT(m);
        m->set_signature(std::string(64, 'x'));
        *rpc.add_publish() = std::move(*m);
      }
      CO_ASSERT(co_await write_rpc(**out, encode_rpc(rpc), 1 << 20));
      CO_ASSERT(co_await eventually([&] { return router.graylisted(junk); }));
      (*raw)->close();
      CO_ASSERT(co_await eventually([&] { return !node.swarm->is_connected(junk); }));
    }

    const auto fresh_key = crypto::Ed25519Keypair::generate();
    const PeerId fresh = PeerId::from_public_key(fresh_key.public_key());
    auto raw = co_await test::RawPeer::connect(io_.get_executor(), node.addr.with_p2p(node.id()), fresh_key);
    CO_ASSERT(raw);
    CO_ASSERT(co_await eventually([&] { return node.swarm->is_connected(fresh); }));
    if (!co_await eventually([&] { return router.graylisted(fresh); })) {
      ADD_FAILURE() << "a fresh identity from the junk sender's IP started clean";
      (*raw)->close();
      co_return;
    }
    auto out = co_await (*raw)->open(std::string(kProtocolV11));
    if (out) {
      uint8_t byte = 0;
      auto r = co_await (*out)->read_some(MutableBytesView(&byte, 1));
      EXPECT_FALSE(r) << "the fresh identity's stream was kept";
    }
    (*raw)->close();
  });
}

// Two neighbours that take the stream but never read it, while a publisher's large
// messages pass through the node to them and to a neighbour that reads: what the node holds
// for each (waiting, or in a write that does not end) stays within the peer's bound, the
// queues of all peers together within theirs, and the reader gets every message.
TEST_F(GossipNetwork, NeighboursThatNeverReadHoldAtMostTheirBoundsWhileMessagesPassThrough) {
  GossipsubConfig c = config();
  c.send_queue_bytes_total = 12 * 1024 * 1024;
  nodes_.push_back(std::make_unique<Node>(io_, c));
  nodes_.push_back(std::make_unique<Node>(io_, config()));
  nodes_.push_back(std::make_unique<Node>(io_, config()));
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await start_all());
    Node& node = *nodes_[0];
    Node& publisher = *nodes_[1];
    Node& reader = *nodes_[2];
    for (auto& n : nodes_) n->gossip->subscribe("t");
    CO_ASSERT(publisher.swarm->dial(node.addr.with_p2p(node.id())));
    CO_ASSERT(reader.swarm->dial(node.addr.with_p2p(node.id())));

    std::vector<std::shared_ptr<test::RawPeer>> stuck;
    std::vector<PeerId> stuck_ids;
    std::vector<ByteStreamPtr> unread;  // taken, never read
    for (int i = 0; i < 2; ++i) {
      const auto key = crypto::Ed25519Keypair::generate();
      stuck_ids.push_back(PeerId::from_public_key(key.public_key()));
      auto raw = co_await test::RawPeer::connect(io_.get_executor(), node.addr.with_p2p(node.id()), key);
      CO_ASSERT(raw);
      auto out = co_await (*raw)->open(std::string(kProtocolV11));
      CO_ASSERT(out);
      pb::RPC join;
      auto* s = join.add_subscriptions();
      s->set_subscribe(true);
      s->set_topic_id("t");
      join.mutable_control()->add_graft()->set_topic_id("t");
      CO_ASSERT(co_await write_rpc(**out, encode_rpc(join), 1024));
      std::vector<std::string> protocols;
      protocols.emplace_back(kProtocolV11);
      auto in = co_await (*raw)->accept(std::move(protocols));
      CO_ASSERT(in);
      unread.push_back(std::move(*in));
      unread.push_back(std::move(*out));
      stuck.push_back(std::move(*raw));
    }
    auto& router = node.gossip->router();
    CO_ASSERT(co_await eventually([&] { return router.mesh_peers("t").size() == 4; }));
    CO_ASSERT(co_await eventually([&] { return publisher.gossip->router().mesh_peers("t").size() == 1; }));

    const size_t bound = router.config().send_queue_bytes;
    const size_t total = router.config().send_queue_bytes_total;
    constexpr size_t kMessages = 40;  // 40 MiB, five times a peer's bound
    size_t most_for_one = 0, most_for_all = 0;
    for (size_t i = 0; i < kMessages; ++i) {
      CO_ASSERT(publisher.gossip->publish("t", Bytes(1024 * 1024, uint8_t(i))));
      // One at a time, so that only the node's queues towards the two can hold anything back.
      CO_ASSERT(co_await eventually([&] { return reader.received.size() == i + 1; }));
      for (const auto& id : stuck_ids) most_for_one = std::max(most_for_one, router.queued_bytes(id));
      most_for_all = std::max(most_for_all, router.send_budget()->held());
    }
    EXPECT_LE(most_for_one, bound);
    EXPECT_GT(most_for_one, bound / 2) << "the neighbours that never read did not fill their queues";
    EXPECT_LE(most_for_all, total);
    EXPECT_EQ(reader.received.size(), kMessages);
    for (auto& raw : stuck) raw->close();
  });
}

}  // namespace
}  // namespace libp2p::gossipsub
