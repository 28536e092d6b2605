#include "libp2p/protocols/gossipsub/gossipsub_router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/gossipsub/rpc_codec.hpp"

namespace libp2p::gossipsub {
namespace {

using namespace std::chrono_literals;

crypto::Ed25519Keypair keypair(uint32_t n) {
  Bytes seed(32, 0);
  for (int i = 0; i < 4; ++i) seed[i] = static_cast<uint8_t>(n >> (8 * i));
  seed[31] = 0x5a;
  return crypto::Ed25519Keypair::from_seed(seed);
}

// A remote peer as the router sees it: an id, a key to author messages with, and the
// queue the router writes its RPCs to.
struct Remote {
  MessageAuthor author;
  PeerId id;
  std::shared_ptr<RpcQueue> queue;
  bool outbound;

  std::vector<pb::RPC> drain() {
    std::vector<pb::RPC> out;
    while (auto b = queue->try_pop()) {
      auto rpc = decode_rpc(*b, 4 * 1024 * 1024);
      EXPECT_TRUE(rpc);
      if (rpc) out.push_back(std::move(*rpc));
    }
    return out;
  }
};

struct Seen {
  size_t grafts = 0, prunes = 0, ihaves = 0, iwants = 0, messages = 0;
  std::vector<uint64_t> prune_backoffs;
  std::vector<std::string> ihave_ids, iwant_ids, subscribed, unsubscribed;
};

Seen summarize(const std::vector<pb::RPC>& rpcs) {
  Seen s;
  for (const auto& r : rpcs) {
    s.messages += r.publish_size();
    for (const auto& sub : r.subscriptions()) (sub.subscribe() ? s.subscribed : s.unsubscribed).push_back(sub.topic_id());
    const auto& c = r.control();
    s.grafts += c.graft_size();
    for (const auto& p : c.prune()) {
      ++s.prunes;
      s.prune_backoffs.push_back(p.backoff());
    }
    for (const auto& ih : c.ihave()) {
      ++s.ihaves;
      for (const auto& id : ih.message_ids()) s.ihave_ids.push_back(id);
    }
    for (const auto& iw : c.iwant()) {
      ++s.iwants;
      for (const auto& id : iw.message_ids()) s.iwant_ids.push_back(id);
    }
  }
  return s;
}

pb::RPC subscription(const TopicId& t, bool on = true) {
  pb::RPC rpc;
  auto* s = rpc.add_subscriptions();
  s->set_subscribe(on);
  s->set_topic_id(t);
  return rpc;
}

pb::RPC control_rpc(std::function<void(pb::ControlMessage&)> fill) {
  pb::RPC rpc;
  fill(*rpc.mutable_control());
  return rpc;
}

class RouterTest : public ::testing::Test {
 protected:
  explicit RouterTest(GossipsubConfig cfg = {}) : config_(std::move(cfg)) { make_router(); }

  void make_router() {
    router_ = std::make_unique<GossipsubRouter>(config_, MessageAuthor::from_ed25519(keypair(0)),
                                                [this] { return now_; }, 7);
  }

  Remote& connect(bool outbound = true, std::vector<TopicId> topics = {}, const Multiaddr& remote = {}) {
    auto kp = keypair(static_cast<uint32_t>(remotes_.size() + 1));
    auto author = MessageAuthor::from_ed25519(kp);
    auto q = std::make_shared<RpcQueue>(io_.get_executor(), config_.send_queue_size, config_.send_queue_bytes,
                                        router_->send_budget());
    remotes_.push_back(std::make_unique<Remote>(Remote{author, author.peer_id, q, outbound}));
    Remote& r = *remotes_.back();
    router_->add_connection(r.id, remotes_.size(), outbound, q, remote);
    router_->set_peer_kind(r.id, PeerKind::GossipsubV11);
    for (const auto& t : topics) router_->handle_rpc(r.id, subscription(t));
    return r;
  }

  void drain_all() {
    for (auto& r : remotes_) r->drain();
    while (router_->next_event()) {
    }
  }

  std::vector<MessageEvent> messages() {
    std::vector<MessageEvent> out;
    while (auto e = router_->next_event())
      if (auto* m = std::get_if<MessageEvent>(&*e)) out.push_back(std::move(*m));
    return out;
  }

  bool in_mesh(const TopicId& t, const Remote& r) {
    auto m = router_->mesh_peers(t);
    return std::find(m.begin(), m.end(), r.id) != m.end();
  }

  void tick(std::chrono::milliseconds d = 1s) {
    now_ += d;
    router_->heartbeat();
  }

  pb::Message authored(const Remote& author, const TopicId& topic, const std::string& data, uint64_t seq) {
    auto m = build_signed_message(author.author, topic, to_bytes(data), seq);
    EXPECT_TRUE(m);
    return *m;
  }

  GossipsubConfig config_;
  boost::asio::io_context io_;
  TimePoint now_{std::chrono::hours(1)};
  std::unique_ptr<GossipsubRouter> router_;
  std::vector<std::unique_ptr<Remote>> remotes_;
};

TEST_F(RouterTest, NewPeersLearnOurSubscriptionsAndMeshFormsAtD) {
  for (int i = 0; i < 20; ++i) connect(true, {"t"});
  ASSERT_TRUE(router_->subscribe("t"));
  EXPECT_FALSE(router_->subscribe("t"));
  EXPECT_EQ(router_->mesh_peers("t").size(), 6u);
  size_t grafted = 0;
  for (auto& r : remotes_) {
    auto s = summarize(r->drain());
    EXPECT_EQ(s.subscribed, std::vector<std::string>{"t"});
    grafted += s.grafts;
    EXPECT_EQ(s.grafts, in_mesh("t", *r) ? 1u : 0u);
  }
  EXPECT_EQ(grafted, 6u);

  // A peer connecting later is told at once.
  auto& late = connect(false);
  EXPECT_EQ(summarize(late.drain()).subscribed, std::vector<std::string>{"t"});
}

TEST_F(RouterTest, HeartbeatKeepsTheMeshBetweenLowAndHighWithOutboundQuota) {
  ASSERT_TRUE(router_->subscribe("t"));
  // Subscriptions below D_lo join the mesh as they arrive.
  for (int i = 0; i < 4; ++i) connect(false, {"t"});
  EXPECT_EQ(router_->mesh_peers("t").size(), 4u);
  for (int i = 0; i < 26; ++i) connect(i < 10, {"t"});  // 10 outbound among 30
  EXPECT_EQ(router_->mesh_peers("t").size(), 5u);
  drain_all();

  tick();  // at D_lo, so only the outbound quota may graft
  auto mesh_size = router_->mesh_peers("t").size();
  EXPECT_GE(mesh_size, 5u);
  EXPECT_LE(mesh_size, 12u);

  // GRAFTs fill the mesh to D_hi, outbound ones beyond it; the heartbeat prunes back
  // to D and keeps at least D_out outbound members.
  for (auto& r : remotes_)
    router_->handle_rpc(r->id, control_rpc([](pb::ControlMessage& c) { c.add_graft()->set_topic_id("t"); }));
  auto m = router_->mesh_peers("t");
  EXPECT_GT(m.size(), 12u);
  drain_all();
  tick();
  m = router_->mesh_peers("t");
  ASSERT_EQ(m.size(), 6u);
  size_t outbound = 0, pruned = 0;
  for (auto& r : remotes_) {
    if (in_mesh("t", *r) && r->outbound) ++outbound;
    auto s = summarize(r->drain());
    if (s.prunes) {
      ++pruned;
      EXPECT_EQ(s.prune_backoffs, std::vector<uint64_t>{60});
      EXPECT_TRUE(router_->in_backoff("t", r->id));
    }
  }
  EXPECT_GE(outbound, 2u);
  EXPECT_GE(pruned, 6u);
}

TEST_F(RouterTest, GraftIsRefusedWithPruneWhereTheRulesSaySo) {
  ASSERT_TRUE(router_->subscribe("t"));
  auto& explicit_peer = connect(true, {"t"});
  router_->add_explicit_peer(explicit_peer.id);
  auto& backed_off = connect(true, {"t"});
  auto& unknown_topic = connect(true, {"u"});
  drain_all();
  auto graft = [](const TopicId& t) {
    return control_rpc([t](pb::ControlMessage& c) { c.add_graft()->set_topic_id(t); });
  };

  // Explicit peers never join the mesh.
  router_->handle_rpc(explicit_peer.id, graft("t"));
  EXPECT_FALSE(in_mesh("t", explicit_peer));
  EXPECT_EQ(summarize(explicit_peer.drain()).prunes, 1u);

  // A GRAFT inside our backoff is refused and the backoff extended.
  router_->handle_rpc(backed_off.id, control_rpc([](pb::ControlMessage& c) {
                        auto* p = c.add_prune();
                        p->set_topic_id("t");
                        p->set_backoff(30);
                      }));
  EXPECT_TRUE(router_->in_backoff("t", backed_off.id));
  now_ += 20s;
  router_->handle_rpc(backed_off.id, graft("t"));
  EXPECT_FALSE(in_mesh("t", backed_off));
  auto s = summarize(backed_off.drain());
  EXPECT_EQ(s.prune_backoffs, std::vector<uint64_t>{60});
  now_ += 40s;  // the original 30 s are over, the extension is not
  EXPECT_TRUE(router_->in_backoff("t", backed_off.id));

  // A topic we do not subscribe to gets no answer at all.
  router_->handle_rpc(unknown_topic.id, graft("u"));
  EXPECT_TRUE(unknown_topic.drain().empty());
}

TEST_F(RouterTest, FullMeshAcceptsOnlyOutboundGrafts) {
  ASSERT_TRUE(router_->subscribe("t"));
  std::vector<Remote*> inbound;
  for (int i = 0; i < 14; ++i) inbound.push_back(&connect(false, {"t"}));
  auto& out = connect(true, {"t"});
  auto& in = connect(false, {"t"});
  auto graft = control_rpc([](pb::ControlMessage& c) { c.add_graft()->set_topic_id("t"); });
  for (auto* r : inbound) router_->handle_rpc(r->id, graft);
  ASSERT_GE(router_->mesh_peers("t").size(), 12u);
  drain_all();
  router_->handle_rpc(in.id, graft);
  EXPECT_FALSE(in_mesh("t", in));
  EXPECT_EQ(summarize(in.drain()).prunes, 1u);
  router_->handle_rpc(out.id, graft);
  EXPECT_TRUE(in_mesh("t", out));
  EXPECT_TRUE(out.drain().empty());
}

TEST_F(RouterTest, PrunedPeerIsNotRegraftedUntilBackoffAndSlackPass) {
  ASSERT_TRUE(router_->subscribe("t"));
  auto& a = connect(true, {"t"});
  ASSERT_TRUE(in_mesh("t", a));
  router_->handle_rpc(a.id, control_rpc([](pb::ControlMessage& c) { c.add_prune()->set_topic_id("t"); }));
  EXPECT_FALSE(in_mesh("t", a));
  drain_all();
  tick(59s);
  EXPECT_FALSE(in_mesh("t", a));
  tick(1s);  // backoff (60 s) over, one heartbeat of slack still holds
  EXPECT_FALSE(in_mesh("t", a));
  tick(1s);
  EXPECT_TRUE(in_mesh("t", a));
  EXPECT_EQ(summarize(a.drain()).grafts, 1u);
}

TEST_F(RouterTest, PublishFloodsEveryTopicPeerAndNamesRefusals) {
  auto r = router_->publish("t", to_bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "NoPeersSubscribedToTopic");

  for (int i = 0; i < 9; ++i) connect(true, {"t"});
  connect(true, {"other"});
  ASSERT_TRUE(router_->subscribe("t"));
  drain_all();
  auto id = router_->publish("t", to_bytes("hello"));
  ASSERT_TRUE(id) << id.error().debug();
  EXPECT_EQ(id->rfind(router_->local_peer_id().to_string(), 0), 0u);
  for (size_t i = 0; i < remotes_.size(); ++i) {
    auto rpcs = remotes_[i]->drain();
    EXPECT_EQ(summarize(rpcs).messages, i < 9 ? 1u : 0u) << i;  // all 9, mesh or not
    if (i == 0) {
      auto v = validate_message(rpcs.at(0).publish(0));
      ASSERT_TRUE(v);
      EXPECT_EQ(message_id(*v), *id);
      EXPECT_EQ(v->source, router_->local_peer_id());
    }
  }

  std::string big(2 * 1024 * 1024, 'b');
  auto too_large = router_->publish("t", to_bytes(big));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().debug(), "MessageTooLarge");
}

class SmallQueueRouterTest : public RouterTest {
 protected:
  static GossipsubConfig cfg() {
    GossipsubConfig c;
    c.send_queue_size = 2;
    c.transform = [](const TopicId& t, Bytes d) -> Result<Bytes> {
      if (t == "bad") return fail(Errc::invalid_input, "cannot compress");
      return d;
    };
    return c;
  }
  SmallQueueRouterTest() : RouterTest(cfg()) {}
};

TEST_F(SmallQueueRouterTest, FullQueuesRefuseThePublishAndReportSlowPeers) {
  auto& a = connect(true, {"t", "bad"});
  auto& b = connect(true, {"t"});
  drain_all();
  EXPECT_TRUE(router_->publish("t", to_bytes("1")));
  EXPECT_TRUE(router_->publish("t", to_bytes("2")));
  b.drain();  // b keeps up, a does not
  EXPECT_TRUE(router_->publish("t", to_bytes("3")));
  a.drain();
  b.drain();
  EXPECT_TRUE(router_->publish("t", to_bytes("4")));
  EXPECT_TRUE(router_->publish("t", to_bytes("5")));
  auto r = router_->publish("t", to_bytes("6"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "AllQueuesFull(2)");

  // Control traffic still gets through a full queue.
  ASSERT_TRUE(router_->subscribe("t"));
  EXPECT_FALSE(summarize(a.drain()).subscribed.empty());

  tick();
  bool slow = false;
  while (auto e = router_->next_event())
    if (auto* s = std::get_if<SlowPeerEvent>(&*e)) slow = slow || (s->peer == a.id && s->dropped_publish >= 1);
  EXPECT_TRUE(slow);

  auto t = router_->publish("bad", to_bytes("x"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().debug(), "TransformFailed(cannot compress)");
}

TEST(PublishError, DebugForms) {
  EXPECT_EQ(PublishError::duplicate().debug(), "Duplicate");
  EXPECT_EQ(PublishError::signing("bad key").debug(), "SigningError(bad key)");
  EXPECT_EQ(PublishError::all_queues_full(3).debug(), "AllQueuesFull(3)");
}

TEST_F(RouterTest, SigningFailureRefusesThePublish) {
  auto author = MessageAuthor::from_ed25519(keypair(0));
  author.sign = [](BytesView) -> Result<Bytes> { return fail(Errc::failed, "no key"); };
  router_ = std::make_unique<GossipsubRouter>(config_, author, [this] { return now_; }, 7);
  connect(true, {"t"});
  auto r = router_->publish("t", to_bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "SigningError(no key)");
}

TEST_F(RouterTest, RelayedMessageKeepsItsAuthorIsForwardedOnceAndDuplicatesDropped) {
  ASSERT_TRUE(router_->subscribe("t"));
  auto& relay = connect(true, {"t"});
  auto& author = connect(true, {"t"});
  auto& other = connect(true, {"t"});
  auto& explicit_peer = connect(true, {"t"});
  router_->add_explicit_peer(explicit_peer.id);
  drain_all();

  pb::RPC rpc;
  *rpc.add_publish() = authored(author, "t", "news", 1);
  router_->handle_rpc(relay.id, rpc);
  auto got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message.source, author.id);
  EXPECT_EQ(got[0].propagation_source, relay.id);
  EXPECT_EQ(got[0].message.data, to_bytes("news"));
  EXPECT_EQ(got[0].message_id, author.id.to_string() + "1");

  EXPECT_EQ(summarize(other.drain()).messages, 1u);
  EXPECT_EQ(summarize(explicit_peer.drain()).messages, 1u);  // outside the mesh, still forwarded
  EXPECT_EQ(summarize(relay.drain()).messages, 0u);          // not back to where it came from
  EXPECT_EQ(summarize(author.drain()).messages, 0u);         // nor to its author

  router_->handle_rpc(other.id, rpc);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(summarize(relay.drain()).messages, 0u);
}

TEST_F(RouterTest, InvalidOrForeignMessagesAreNeitherDeliveredNorForwarded) {
  ASSERT_TRUE(router_->subscribe("t"));
  auto& a = connect(true, {"t"});
  auto& b = connect(true, {"t"});
  drain_all();

  pb::Message forged = authored(a, "t", "real", 5);
  forged.set_data("fake");
  pb::Message unsigned_msg = authored(a, "t", "x", 6);
  unsigned_msg.clear_signature();
  pb::Message foreign = authored(a, "elsewhere", "x", 7);
  pb::RPC rpc;
  *rpc.add_publish() = forged;
  *rpc.add_publish() = unsigned_msg;
  *rpc.add_publish() = foreign;
  router_->handle_rpc(a.id, rpc);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(summarize(b.drain()).messages, 0u);
  EXPECT_EQ(router_->invalid_messages(), 2u);

  // The forgery did not poison the seen cache: the genuine message still gets through.
  pb::RPC genuine;
  *genuine.add_publish() = authored(a, "t", "real", 5);
  router_->handle_rpc(a.id, genuine);
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(RouterTest, GossipAdvertisesRecentIdsAndIwantIsAnsweredALimitedNumberOfTimes) {
  ASSERT_TRUE(router_->subscribe("t"));
  std::vector<Remote*> peers;
  for (int i = 0; i < 20; ++i) peers.push_back(&connect(true, {"t"}));
  drain_all();
  auto id = router_->publish("t", to_bytes("gossip me"));
  ASSERT_TRUE(id);
  drain_all();
  tick();

  size_t advertised = 0;
  for (auto* p : peers) {
    auto s = summarize(p->drain());
    if (s.ihaves) {
      ++advertised;
      EXPECT_FALSE(in_mesh("t", *p));
      EXPECT_EQ(s.ihave_ids, std::vector<std::string>{*id});
    }
  }
  EXPECT_EQ(advertised, 6u);  // max(D_lazy, 0.25 * 14 non-mesh peers)

  auto iwant = control_rpc([&](pb::ControlMessage& c) { c.add_iwant()->add_message_ids(*id); });
  Remote& asker = *peers[0];
  for (int i = 0; i < 4; ++i) router_->handle_rpc(asker.id, iwant);
  EXPECT_EQ(summarize(asker.drain()).messages, 3u);

  // The message leaves the gossip windows after 3 heartbeats and the cache after 5.
  tick();
  tick();
  drain_all();
  tick();
  for (auto* p : peers) EXPECT_EQ(summarize(p->drain()).ihaves, 0u);
  tick();
  tick();
  router_->handle_rpc(peers[1]->id, iwant);
  EXPECT_EQ(summarize(peers[1]->drain()).messages, 0u);
}

TEST_F(RouterTest, IhaveAsksOnlyForUnseenIdsOnSubscribedTopics) {
  ASSERT_TRUE(router_->subscribe("t"));
  auto& a = connect(true, {"t"});
  auto& b = connect(true, {"t"});
  drain_all();
  pb::RPC known;
  *known.add_publish() = authored(b, "t", "known", 1);
  router_->handle_rpc(b.id, known);
  drain_all();

  auto ihave = control_rpc([&](pb::ControlMessage& c) {
    auto* ih = c.add_ihave();
    ih->set_topic_id("t");
    ih->add_message_ids(b.id.to_string() + "1");
    ih->add_message_ids("new-id");
    auto* other = c.add_ihave();
    other->set_topic_id("not-subscribed");
    other->add_message_ids("other-id");
  });
  router_->handle_rpc(a.id, ihave);
  auto s = summarize(a.drain());
  EXPECT_EQ(s.iwant_ids, std::vector<std::string>{"new-id"});
  // Another peer advertising the same id this heartbeat is not asked again.
  router_->handle_rpc(b.id, ihave);
  EXPECT_EQ(summarize(b.drain()).iwants, 0u);
}

TEST_F(RouterTest, UnsubscribePrunesTheMeshWithTheShortBackoff) {
  ASSERT_TRUE(router_->subscribe("t"));
  for (int i = 0; i < 3; ++i) connect(true, {"t"});
  drain_all();
  ASSERT_TRUE(router_->unsubscribe("t"));
  EXPECT_FALSE(router_->unsubscribe("t"));
  for (auto& r : remotes_) {
    auto s = summarize(r->drain());
    EXPECT_EQ(s.unsubscribed, std::vector<std::string>{"t"});
    EXPECT_EQ(s.prune_backoffs, std::vector<uint64_t>{10});
  }
  EXPECT_TRUE(router_->mesh_peers("t").empty());
}

TEST_F(RouterTest, PeerStateFollowsSubscriptionsAndDisconnects) {
  ASSERT_TRUE(router_->subscribe("t"));
  auto& a = connect(true, {"t"});
  EXPECT_TRUE(in_mesh("t", a));
  router_->handle_rpc(a.id, subscription("t", false));
  EXPECT_FALSE(in_mesh("t", a));
  EXPECT_TRUE(router_->topic_peers("t").empty());

  auto& b = connect(true, {"t"});
  router_->add_connection(b.id, 99, false, std::make_shared<RpcQueue>(io_.get_executor(), 10, 1 << 20));
  router_->remove_connection(b.id, remotes_.size());  // one of two connections goes
  EXPECT_TRUE(in_mesh("t", b));
  router_->remove_connection(b.id, 99);
  EXPECT_FALSE(in_mesh("t", b));
  EXPECT_TRUE(router_->topic_peers("t").empty());

  std::vector<GossipsubEvent> events;
  while (auto e = router_->next_event()) events.push_back(*e);
  ASSERT_GE(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<SubscribedEvent>(events[0]));
  EXPECT_TRUE(std::holds_alternative<UnsubscribedEvent>(events[1]));
}

TEST_F(RouterTest, ExplicitPeersAreDialledWhenAbsent) {
  auto absent = MessageAuthor::from_ed25519(keypair(500)).peer_id;
  router_->add_explicit_peer(absent);
  auto dials = router_->take_dial_requests();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0], absent);
  for (size_t i = 0; i < config_.check_explicit_peers_ticks; ++i) tick();
  EXPECT_EQ(router_->take_dial_requests().size(), 1u);
}

// Explicit peers kept in the mesh: still dialled again while absent and sent what we publish,
// but what we pass on goes to mesh members only, so a node whose every neighbour is explicit
// does not flood each message over all of its connections.
class MeshedExplicitRouterTest : public RouterTest {
 protected:
  static GossipsubConfig cfg(bool flood_publish) {
    GossipsubConfig c;
    c.explicit_peers_outside_mesh = false;
    c.flood_publish = flood_publish;
    return c;
  }
  MeshedExplicitRouterTest() : RouterTest(cfg(true)) {}
};

TEST_F(MeshedExplicitRouterTest, PassedOnMessagesGoToTheMeshOnlyAndGraftsAreTaken) {
  constexpr int kPeers = 20;
  for (int i = 0; i < kPeers; ++i) connect(true, {"t"});
  for (auto& r : remotes_) router_->add_explicit_peer(r->id);
  ASSERT_TRUE(router_->subscribe("t"));
  ASSERT_EQ(router_->mesh_peers("t").size(), 6u) << "explicit peers are mesh candidates";
  drain_all();

  // A GRAFT from an explicit peer is taken, not answered with a PRUNE.
  Remote* outsider = nullptr;
  for (auto& r : remotes_)
    if (!in_mesh("t", *r)) outsider = r.get();
  ASSERT_NE(outsider, nullptr);
  router_->handle_rpc(outsider->id, control_rpc([](pb::ControlMessage& c) { c.add_graft()->set_topic_id("t"); }));
  EXPECT_TRUE(in_mesh("t", *outsider));
  EXPECT_EQ(summarize(outsider->drain()).prunes, 0u);

  // A message from a mesh member: passed on to the other members, nobody else.
  Remote* source = nullptr;
  for (auto& r : remotes_)
    if (in_mesh("t", *r) && r.get() != outsider) source = r.get();
  ASSERT_NE(source, nullptr);
  Remote& author = source == remotes_.front().get() ? *remotes_.back() : *remotes_.front();
  pb::RPC rpc;
  *rpc.add_publish() = authored(author, "t", "news", 1);
  router_->handle_rpc(source->id, rpc);
  ASSERT_EQ(messages().size(), 1u);
  size_t forwarded = 0;
  for (auto& r : remotes_) {
    const size_t got = summarize(r->drain()).messages;
    forwarded += got;
    const bool expected = in_mesh("t", *r) && r.get() != source && r->id != author.id;
    EXPECT_EQ(got, expected ? 1u : 0u) << (in_mesh("t", *r) ? "a mesh member" : "a peer outside the mesh");
  }
  EXPECT_LE(forwarded, 6u);

  // Peers outside the mesh learn of it through gossip instead.
  tick();
  size_t told = 0;
  for (auto& r : remotes_)
    if (!in_mesh("t", *r)) told += summarize(r->drain()).ihaves;
  EXPECT_GE(told, 1u);

  // Our own messages still reach every explicit peer, with flood publishing or without.
  for (bool flood : {true, false}) {
    config_ = cfg(flood);
    remotes_.clear();
    make_router();
    for (int i = 0; i < kPeers; ++i) connect(true, {"t"});
    for (auto& r : remotes_) router_->add_explicit_peer(r->id);
    ASSERT_TRUE(router_->subscribe("t"));
    drain_all();
    ASSERT_TRUE(router_->publish("t", to_bytes("ours")));
    size_t reached = 0;
    for (auto& r : remotes_) reached += summarize(r->drain()).messages;
    EXPECT_EQ(reached, static_cast<size_t>(kPeers)) << (flood ? "flood publishing" : "mesh publishing");
  }
}

GossipsubConfig validating_config() {
  GossipsubConfig c;
  c.validate_messages = true;
  c.validation_timeout = 3s;
  c.max_pending_validations = 3;
  return c;
}

class ValidatingRouterTest : public RouterTest {
 protected:
  ValidatingRouterTest() : RouterTest(validating_config()) {}
};

// Delivered at once, forwarded and offered in gossip only after Accept; a rejected, ignored
// or unjudged message never leaves, and its duplicates are not delivered again.
TEST_F(ValidatingRouterTest, MessagesAreForwardedOnlyAfterTheApplicationAccepts) {
  ASSERT_TRUE(router_->subscribe("t"));
  auto& relay = connect(true, {"t"});
  auto& author = connect(true, {"t"});
  auto& other = connect(true, {"t"});
  drain_all();

  pb::RPC rpc;
  for (uint64_t seq = 1; seq <= 5; ++seq) *rpc.add_publish() = authored(author, "t", "m" + std::to_string(seq), seq);
  router_->handle_rpc(relay.id, rpc);
  auto got = messages();
  ASSERT_EQ(got.size(), 3u) << "no more than max_pending_validations wait";
  EXPECT_EQ(router_->pending_validations(), 3u);
  EXPECT_EQ(summarize(other.drain()).messages, 0u) << "nothing leaves before a verdict";

  pb::RPC iwant = control_rpc([&](pb::ControlMessage& c) { c.add_iwant()->add_message_ids(got[0].message_id); });
  router_->handle_rpc(other.id, iwant);
  EXPECT_EQ(summarize(other.drain()).messages, 0u) << "nor is it served on IWANT";

  EXPECT_TRUE(router_->report_validation(got[0].message_id, MessageAcceptance::Accept));
  EXPECT_TRUE(router_->report_validation(got[1].message_id, MessageAcceptance::Reject));
  EXPECT_FALSE(router_->report_validation(got[1].message_id, MessageAcceptance::Accept));
  auto forwarded = summarize(other.drain());
  EXPECT_EQ(forwarded.messages, 1u);
  EXPECT_EQ(summarize(relay.drain()).messages, 0u);
  EXPECT_EQ(summarize(author.drain()).messages, 0u);
  EXPECT_EQ(router_->rejected_messages(), 1u);

  tick(2s);
  EXPECT_EQ(router_->pending_validations(), 1u);
  tick(2s);  // the third waited past its time-out
  EXPECT_EQ(router_->pending_validations(), 0u);
  EXPECT_FALSE(router_->report_validation(got[2].message_id, MessageAcceptance::Accept));
  EXPECT_EQ(summarize(other.drain()).messages, 0u);

  // Duplicates are not delivered or judged again; the two that found no room at first were
  // dropped unseen, so they are taken now that there is room.
  router_->handle_rpc(other.id, rpc);
  auto late = messages();
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0].message.sequence_number, 4u);
  EXPECT_EQ(late[1].message.sequence_number, 5u);
  EXPECT_EQ(router_->pending_validations(), 2u);
  EXPECT_EQ(router_->throttled_messages(), 2u);
}

// While the application has no room, further messages are dropped before their signature
// is checked: a flood beyond what it takes costs no verification, and a forgery among it
// is neither counted nor remembered.
TEST_F(ValidatingRouterTest, MessagesBeyondTheApplicationsRoomAreDroppedUnchecked) {
  ASSERT_TRUE(router_->subscribe("t"));
  auto& relay = connect(true, {"t"});
  auto& author = connect(true, {"t"});
  drain_all();

  pb::RPC fill;
  for (uint64_t seq = 1; seq <= 3; ++seq) *fill.add_publish() = authored(author, "t", "m", seq);
  router_->handle_rpc(relay.id, fill);
  auto waiting = messages();
  ASSERT_EQ(waiting.size(), 3u);

  pb::RPC more;
  pb::Message forged = authored(author, "t", "real", 4);
  forged.set_data("fake");
  *more.add_publish() = forged;
  *more.add_publish() = authored(author, "t", "m", 5);
  router_->handle_rpc(relay.id, more);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(router_->throttled_messages(), 2u);
  EXPECT_EQ(router_->invalid_messages(), 0u) << "no signature was checked";

  // A verdict makes room for one: the forgery is checked now and refused, and the genuine
  // message after it is taken.
  ASSERT_TRUE(router_->report_validation(waiting[0].message_id, MessageAcceptance::Ignore));
  router_->handle_rpc(relay.id, more);
  auto taken = messages();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].message.sequence_number, 5u);
  EXPECT_EQ(router_->invalid_messages(), 1u);
}

// A message can come back while its first copy still waits for a verdict, once the seen
// cache has forgotten it: the second copy takes the first one's place and its bytes, and
// the verdict gives all of them back.
TEST(ValidatingRouter, AMessageBackWhileItsCopyWaitsIsCountedOnce) {
  GossipsubConfig c = validating_config();
  c.seen_ttl = 1s;
  c.validation_timeout = 10s;
  boost::asio::io_context io;  // outlives the router's queues
  TimePoint now{std::chrono::hours(1)};
  GossipsubRouter router(c, MessageAuthor::from_ed25519(keypair(0)), [&] { return now; }, 7);
  const auto author = MessageAuthor::from_ed25519(keypair(1));
  router.add_connection(author.peer_id, 1, true, std::make_shared<RpcQueue>(io.get_executor(), 10, 1 << 20));
  router.set_peer_kind(author.peer_id, PeerKind::GossipsubV11);
  ASSERT_TRUE(router.subscribe("t"));
  router.handle_rpc(author.peer_id, subscription("t"));
  auto m = build_signed_message(author, "t", Bytes(1000, 7), 1);
  ASSERT_TRUE(m);
  pb::RPC rpc;
  *rpc.add_publish() = *m;
  const size_t bytes = m->ByteSizeLong();

  router.handle_rpc(author.peer_id, rpc);
  EXPECT_EQ(router.pending_validation_bytes(), bytes);
  now += 2s;  // the seen cache forgets it; the verdict is not yet overdue
  router.handle_rpc(author.peer_id, rpc);
  EXPECT_EQ(router.pending_validations(), 1u);
  EXPECT_EQ(router.pending_validation_bytes(), bytes);
  MessageId id;
  while (auto e = router.next_event())
    if (auto* d = std::get_if<MessageEvent>(&*e)) id = d->message_id;
  ASSERT_TRUE(router.report_validation(id, MessageAcceptance::Accept));
  EXPECT_EQ(router.pending_validation_bytes(), 0u);
}

class SharedBoundRouterTest : public RouterTest {
 protected:
  static GossipsubConfig cfg() {
    GossipsubConfig c;
    c.send_queue_bytes = 8 * 1024;
    c.send_queue_bytes_total = 20 * 1024;
    return c;
  }
  SharedBoundRouterTest() : RouterTest(cfg()) {}
};

// Neighbours that never read fill their own bounds until the bound over all peers is
// reached; from then on the one holding most gives way, so the queues together stay within
// it and a neighbour that reads still gets every message.
TEST_F(SharedBoundRouterTest, QueuesOfAllPeersStayWithinOneBound) {
  ASSERT_TRUE(router_->subscribe("t"));
  std::vector<Remote*> stuck;
  for (int i = 0; i < 5; ++i) stuck.push_back(&connect(true, {"t"}));
  auto& reader = connect(true, {"t"});
  drain_all();
  const size_t total = router_->config().send_queue_bytes_total;
  size_t read = 0, most_held = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(router_->publish("t", Bytes(1000, static_cast<uint8_t>(i))));
    read += summarize(reader.drain()).messages;
    most_held = std::max(most_held, router_->send_budget()->held());
    for (auto* r : stuck) ASSERT_LE(router_->queued_bytes(r->id), router_->config().send_queue_bytes);
  }
  EXPECT_EQ(read, 200u);
  EXPECT_LE(most_held, total);
  EXPECT_GT(most_held, total - 2'000);
  // Every stuck peer keeps a share; none is starved by the others.
  for (auto* r : stuck) EXPECT_GT(router_->queued_bytes(r->id), 2'000u);
  tick();
  size_t slow = 0;
  while (auto e = router_->next_event())
    if (auto* s = std::get_if<SlowPeerEvent>(&*e)) slow += s->peer != reader.id && s->dropped_queued > 0;
  EXPECT_EQ(slow, stuck.size());
}

TEST(ValidationReport, FirstVerdictCountsAndAnUnreportedMessageIsIgnored) {
  std::vector<MessageAcceptance> verdicts;
  {
    ValidationReport r([&](MessageAcceptance a) { verdicts.push_back(a); });
    ValidationReport copy = r;
    EXPECT_TRUE(copy.awaited());
    copy.report(MessageAcceptance::Reject);
    r.report(MessageAcceptance::Accept);
    EXPECT_FALSE(r.awaited());
  }
  { ValidationReport dropped([&](MessageAcceptance a) { verdicts.push_back(a); }); }
  ValidationReport none;
  none.report(MessageAcceptance::Accept);
  EXPECT_EQ(verdicts, (std::vector<MessageAcceptance>{MessageAcceptance::Reject, MessageAcceptance::Ignore}));
}

class GraylistingRouterTest : public RouterTest {
 protected:
  static GossipsubConfig cfg() {
    GossipsubConfig c = validating_config();
    c.graylist_threshold = 4;
    c.penalty_decay = 0.5;
    return c;
  }
  GraylistingRouterTest() : RouterTest(cfg()) {}
};

// Forgeries and messages the application rejects count against the neighbour that sent
// them; past the threshold everything it sends is ignored unread, other peers are still
// heard, and once its penalty has decayed it is heard again.
TEST_F(GraylistingRouterTest, AJunkSenderIsIgnoredUntilItsPenaltyDecays) {
  ASSERT_TRUE(router_->subscribe("t"));
  auto& junk = connect(true, {"t"});
  auto& honest = connect(true, {"t"});
  drain_all();

  pb::RPC bad;
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    pb::Message forged = authored(junk, "t", "x", seq);
    forged.set_data("y");
    *bad.add_publish() = forged;
  }
  *bad.add_publish() = authored(junk, "t", "rejected", 4);
  router_->handle_rpc(junk.id, bad);
  auto delivered = messages();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_FALSE(router_->graylisted(junk.id)) << "three forgeries are within the threshold";
  router_->report_validation(delivered[0].message_id, MessageAcceptance::Reject);
  router_->report_validation(delivered[0].message_id, MessageAcceptance::Reject);  // judged once only
  router_->handle_rpc(junk.id, bad);  // forgeries are not remembered: each counts again
  EXPECT_TRUE(router_->graylisted(junk.id));

  pb::RPC later;
  *later.add_publish() = authored(junk, "t", "fine", 10);
  router_->handle_rpc(junk.id, later);
  EXPECT_TRUE(messages().empty()) << "a graylisted peer is not heard";
  EXPECT_GE(router_->ignored_rpcs(), 1u);

  pb::RPC from_honest;
  *from_honest.add_publish() = authored(honest, "t", "news", 1);
  router_->handle_rpc(honest.id, from_honest);
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_FALSE(router_->graylisted(honest.id));

  tick();  // 7 halves to 3.5: heard again
  EXPECT_FALSE(router_->graylisted(junk.id));
  router_->handle_rpc(junk.id, later);
  EXPECT_EQ(messages().size(), 1u);
}

// Junk counts against the IP it came from as well: a fresh identity on the same IP starts
// graylisted, an IP that changes ids sends no more junk than the penalties let decay, and
// other IPs are heard throughout.
TEST_F(GraylistingRouterTest, AFreshIdentityFromAJunkSendersIpDoesNotStartClean) {
  ASSERT_TRUE(router_->subscribe("t"));
  const auto from = [](const char* text) { return *Multiaddr::parse(text); };
  auto forgeries = [&](const Remote& r, uint64_t first, int n) {
    pb::RPC rpc;
    for (int i = 0; i < n; ++i) {
      pb::Message forged = authored(r, "t", "x", first + i);
      forged.set_data("y");
      *rpc.add_publish() = forged;
    }
    router_->handle_rpc(r.id, rpc);
  };
  auto heard = [&](const Remote& r, uint64_t seq) {
    pb::RPC rpc;
    *rpc.add_publish() = authored(r, "t", "news " + std::to_string(seq), seq);
    router_->handle_rpc(r.id, rpc);
    return messages().size() == 1;
  };

  auto& junk = connect(true, {"t"}, from("/ip4/192.0.2.7/tcp/4001"));
  forgeries(junk, 1, 5);  // past the threshold of 4
  ASSERT_TRUE(router_->graylisted(junk.id));
  router_->remove_connection(junk.id, remotes_.size());
  drain_all();

  auto& fresh = connect(true, {"t"}, from("/ip4/192.0.2.7/tcp/5002"));
  auto& other = connect(true, {"t"}, from("/ip4/192.0.2.8/tcp/4001"));
  drain_all();
  EXPECT_TRUE(router_->graylisted(fresh.id)) << "a fresh id on the junk sender's IP started clean";
  EXPECT_FALSE(heard(fresh, 1));
  EXPECT_FALSE(router_->graylisted(other.id));
  EXPECT_TRUE(heard(other, 1));

  // The IP's junk is forgiven as fast as a penalty at the threshold decays (4 x 0.5 a
  // heartbeat here): a second later it is heard, and two more forgeries spend it again,
  // though the fresh id's own penalty is well within the threshold.
  tick(1s);
  EXPECT_FALSE(router_->graylisted(fresh.id));
  EXPECT_TRUE(heard(fresh, 2));
  forgeries(fresh, 10, 2);
  EXPECT_TRUE(router_->graylisted(fresh.id));
  EXPECT_FALSE(router_->graylisted(other.id));
}

// The IP a connection comes from is counted only where it names one of the peer's own: not
// for loopback, unless asked.
TEST(GraylistingPerIp, LoopbackIsCountedOnlyWhenAsked) {
  for (bool covered : {false, true}) {
    SCOPED_TRACE(covered ? "loopback covered" : "loopback exempt");
    GossipsubConfig c = validating_config();
    c.graylist_threshold = 1;
    c.penalty_ips.covers_loopback = covered;
    TimePoint now{std::chrono::hours(1)};
    boost::asio::io_context io;
    GossipsubRouter router(c, MessageAuthor::from_ed25519(keypair(0)), [&] { return now; }, 7);
    auto add = [&](uint32_t n) {
      auto author = MessageAuthor::from_ed25519(keypair(n));
      router.add_connection(author.peer_id, n, true,
                            std::make_shared<RpcQueue>(io.get_executor(), c.send_queue_size, c.send_queue_bytes,
                                                       router.send_budget()),
                            *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(4000 + n)));
      return author;
    };
    auto junk = add(1);
    ASSERT_TRUE(router.subscribe("t"));
    pb::RPC rpc;
    for (uint64_t seq = 1; seq <= 2; ++seq) {
      auto m = build_signed_message(junk, "t", to_bytes("x"), seq);
      ASSERT_TRUE(m);
      m->set_data("y");
      *rpc.add_publish() = *m;
    }
    router.handle_rpc(junk.peer_id, rpc);
    ASSERT_TRUE(router.graylisted(junk.peer_id));
    auto fresh = add(2);
    EXPECT_EQ(router.graylisted(fresh.peer_id), covered);
  }
}

TEST(PeerPenalties, TableStaysBoundedAndKeepsTheWorstOffenders) {
  PeerPenalties off(0, 0.5, 8);
  const PeerId a = PeerId::from_public_key(keypair(1).public_key());
  for (int i = 0; i < 100; ++i) off.penalize(a);
  EXPECT_FALSE(off.graylisted(a));
  EXPECT_EQ(off.size(), 0u);

  PeerPenalties p(2, 0.5, 2);
  const PeerId b = PeerId::from_public_key(keypair(2).public_key());
  const PeerId c = PeerId::from_public_key(keypair(3).public_key());
  for (int i = 0; i < 3; ++i) p.penalize(a);
  p.penalize(b);
  p.penalize(c);  // full: the mildest (b, at 1) makes room
  EXPECT_EQ(p.size(), 2u);
  EXPECT_TRUE(p.graylisted(a));
  p.penalize(c);
  const PeerId d = PeerId::from_public_key(keypair(4).public_key());
  p.penalize(d);  // everyone held is worse than a first offence: the newcomer is not counted
  EXPECT_EQ(p.size(), 2u);
  EXPECT_TRUE(p.graylisted(a));
  p.decay();  // 3 -> 1.5
  EXPECT_FALSE(p.graylisted(a));
  for (int i = 0; i < 6; ++i) p.decay();
  EXPECT_EQ(p.size(), 0u) << "penalties that shrank to nothing are forgotten";
}

class FanoutRouterTest : public RouterTest {
 protected:
  static GossipsubConfig cfg() {
    GossipsubConfig c;
    c.flood_publish = false;
    return c;
  }
  FanoutRouterTest() : RouterTest(cfg()) {}
};

TEST_F(FanoutRouterTest, PublishingWithoutSubscribingUsesAFanoutThatExpires) {
  for (int i = 0; i < 10; ++i) connect(true, {"t"});
  drain_all();
  ASSERT_TRUE(router_->publish("t", to_bytes("a")));
  auto fanout = router_->fanout_peers("t");
  EXPECT_EQ(fanout.size(), 6u);
  size_t received = 0;
  for (auto& r : remotes_) received += summarize(r->drain()).messages;
  EXPECT_EQ(received, 6u);

  tick(30s);
  EXPECT_EQ(router_->fanout_peers("t").size(), 6u);
  tick(31s);
  EXPECT_TRUE(router_->fanout_peers("t").empty());

  // Subscribing later starts the mesh from the fanout peers.
  ASSERT_TRUE(router_->publish("t", to_bytes("b")));
  fanout = router_->fanout_peers("t");
  ASSERT_TRUE(router_->subscribe("t"));
  auto mesh = router_->mesh_peers("t");
  std::sort(fanout.begin(), fanout.end());
  std::sort(mesh.begin(), mesh.end());
  EXPECT_EQ(mesh, fanout);
  EXPECT_TRUE(router_->fanout_peers("t").empty());
}

}  // namespace
}  // namespace libp2p::gossipsub
