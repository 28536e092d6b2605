/*
 * Runs whole swarms against each other over loopback TCP and checks what identify makes known
 * between them: answers, periodic repeats, pushes, address filtering and failed exchanges. A test
 * builds its nodes, dials one from the other and drives the io_context with run_until until the
 * expected events are in. Events are read back by member index, so the order of behaviours handed
 * to add_peer has to match kIdentify and kPing. The swarms advance only inside the fixture's run
 * calls, which lets a test read events and caches directly in between.
 */
#include <algorithm>

#include "libp2p/core/varint.hpp"
#include "libp2p/protocols/identify/identify_behaviour.hpp"
#include "libp2p/protocols/identify/identify_codec.hpp"
#include "libp2p/protocols/ping/ping_behaviour.hpp"
#include "swarm_fixture.hpp"

namespace libp2p::identify {
namespace {

using namespace std::chrono_literals;
using test::ScriptedResponder;
using test::TestPeer;

constexpr size_t kIdentify = 0;
constexpr size_t kPing = 1;

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::ranges::find(v, s) != v.end(); }

// A member whose handlers accept one protocol only once it is switched on, on connections
// that already exist too.
class Switchable final : public swarm::NetworkBehaviour {
 public:
  static constexpr std::string_view kProtocol = "/switchable/1.0.0";

  // The flag is set before any handler is notified, because a handler asked for its protocols
  // earlier would still return the empty list. The event's content is unused, so an empty std::any
  // will do.
  void switch_on() {
    *on_ = true;
    for (auto& [peer, id] : connections_) notify_handler(peer, id, std::any{});
  }
  Result<swarm::ConnectionHandlerPtr> handle_established_inbound_connection(const swarm::EstablishedConnection& c) override {
    return make(c);
  }
  Result<swarm::ConnectionHandlerPtr> handle_established_outbound_connection(const swarm::EstablishedConnection& c) override {
    return make(c);
  }

 private:
  struct H final : swarm::ConnectionHandler {
    H(std::shared_ptr<bool> o, swarm::HandlerContextPtr c) : on(std::move(o)), ctx(std::move(c)) {}
    std::vector<std::string> inbound_protocols() const override {
      if (!*on) return {};
      return {std::string(kProtocol)};
    }
    // Any event means the flag may have changed; telling the context is what makes the new
    // inbound_protocols list count on a connection that is already open.
    void on_behaviour_event(std::any) override { ctx->inbound_protocols_changed(); }
    std::shared_ptr<bool> on;
    swarm::HandlerContextPtr ctx;
  };
  // Serves both directions, so that switch_on reaches a handler whichever side dialled.
  Result<swarm::ConnectionHandlerPtr> make(const swarm::EstablishedConnection& c) {
    connections_.emplace_back(c.peer, c.connection_id);
    return swarm::ConnectionHandlerPtr(std::make_unique<H>(on_, c.context));
  }
  // Shared with the handlers, so one write is seen by all of them and the flag stays valid for a
  // handler that outlives this object.
  std::shared_ptr<bool> on_ = std::make_shared<bool>(false);
  std::vector<std::pair<PeerId, swarm::ConnectionId>> connections_;
};

class IdentifySwarm : public test::SwarmFixture {
 protected:
  struct Node {
    TestPeer* peer;
    std::shared_ptr<Behaviour> identify;
  };

  // The behaviour and the swarm must get the same key: identify sends the public key, and the
  // remote refuses one that does not match the peer id of the connection. The member order here is
  // what kIdentify and kPing index.
  Node add_node(Config config, crypto::Ed25519Keypair key = crypto::Ed25519Keypair::generate()) {
    auto id = std::make_shared<Behaviour>(key.public_key(), config);
    auto pg = std::make_shared<ping::Behaviour>();
    auto& p = add_peer({id, pg}, key);
    return {&p, id};
  }

  // Returns copies in arrival order, so front is the first answer and back the latest news from
  // that peer. Filtering by sender keeps other nodes of the same test out of the count.
  static std::vector<Received> received_from(const TestPeer& p, const PeerId& from) {
    std::vector<Received> out;
    for (auto& r : p.member_events<Event>(kIdentify))
      if (auto* x = std::get_if<Received>(&r); x && x->peer == from) out.push_back(*x);
    return out;
  }
  template <class T>
  static size_t count(const TestPeer& p) {
    size_t n = 0;
    for (auto& e : p.member_events<Event>(kIdentify)) n += std::holds_alternative<T>(e);
    return n;
  }
};

TEST_F(IdentifySwarm, BothSidesLearnEachOther) {
  Config ca;
  ca.protocol_version = "/test/1.0.0";
  ca.agent_version = "agent-a/1";
  Config cb;
  cb.protocol_version = "/test/2.0.0";
  cb.agent_version = "agent-b/2";
  auto a = add_node(ca);
  auto b = add_node(cb);

  ASSERT_TRUE(a.peer->swarm->dial(b.peer->dial_addr()));
  ASSERT_TRUE(run_until([&] {
    return !received_from(*a.peer, b.peer->id()).empty() && !received_from(*b.peer, a.peer->id()).empty();
  }));

  // Both exchanges are complete, so each side has already recorded its connection and at(0) finds
  // it.
  auto a_conn = a.peer->swarm_events<swarm::ConnectionEstablished>().at(0);
  auto b_conn = b.peer->swarm_events<swarm::ConnectionEstablished>().at(0);

  // One row per direction. What a node is told as its observed address is the remote end as the
  // other side recorded it. The dialler recorded the address it dialled, which ends in the peer id
  // added by dial_addr, so that row strips the trailing p2p part before comparing.
  struct Side {
    const char* name;
    Node self, remote;
    const Config& remote_config;
    // How the remote sees our end of the connection.
    Multiaddr seen_by_remote;
  } sides[] = {
      {"a learns b", a, b, cb, b_conn.endpoint.remote_addr},
      {"b learns a", b, a, ca, a_conn.endpoint.remote_addr.without_trailing_p2p()},
  };
  for (auto& s : sides) {
    SCOPED_TRACE(s.name);
    auto got = received_from(*s.self.peer, s.remote.peer->id()).at(0);
    EXPECT_EQ(PeerId::from_public_key(got.info.public_key), s.remote.peer->id());
    EXPECT_EQ(got.info.protocol_version, s.remote_config.protocol_version);
    EXPECT_EQ(got.info.agent_version, s.remote_config.agent_version);
    EXPECT_EQ(got.info.listen_addrs, s.remote.peer->listen_addrs);
    for (auto p : {kProtocolId, kPushProtocolId, ping::kProtocolId}) EXPECT_TRUE(contains(got.info.protocols, p)) << p;
    ASSERT_TRUE(got.info.observed_addr);
    EXPECT_EQ(*got.info.observed_addr, s.seen_by_remote);
    EXPECT_EQ(s.self.identify->cached_addresses(s.remote.peer->id()), s.remote.peer->listen_addrs);
  }
  // Sent is reported by the answering side, separately from the Received checked above, so it gets
  // its own wait.
  EXPECT_TRUE(run_until([&] { return count<Sent>(*a.peer) >= 1 && count<Sent>(*b.peer) >= 1; }));

  // The cache alone is enough to dial the peer again by id.
  ASSERT_TRUE(a.peer->swarm->disconnect_peer(b.peer->id()));
  // Without waiting for the old connection to go, the last check of this test could pass on it and
  // prove nothing about the redial.
  ASSERT_TRUE(run_until([&] { return !a.peer->swarm->is_connected(b.peer->id()); }));
  // Only the peer id is given, so the address has to come from what identify learned.
  auto redial = a.peer->swarm->dial(swarm::DialOpts::peer_id(b.peer->id()));
  ASSERT_TRUE(redial) << redial.error().full();
  EXPECT_TRUE(run_until([&] { return a.peer->swarm->is_connected(b.peer->id()); }));
}

TEST_F(IdentifySwarm, RepeatsAtTheInterval) {
  Config fast;
  fast.interval = 50ms;
  auto a = add_node(fast);
  auto b = add_node({});
  ASSERT_TRUE(a.peer->swarm->dial(b.peer->dial_addr()));
  // Three results need at least two repeats after the first request, which a single exchange on
  // connecting could not give.
  EXPECT_TRUE(run_until([&] { return received_from(*a.peer, b.peer->id()).size() >= 3; }));
  // b keeps the default interval of minutes, so it asked once.
  run_for(100ms);
  EXPECT_EQ(received_from(*b.peer, a.peer->id()).size(), 1u);
}

TEST_F(IdentifySwarm, PushUpdatesWhatIsKnown) {
  Config pushing;
  pushing.push_listen_addr_updates = true;
  auto a = add_node({});
  auto b = add_node(pushing);
  ASSERT_TRUE(a.peer->swarm->dial(b.peer->dial_addr()));
  ASSERT_TRUE(run_until([&] { return !received_from(*a.peer, b.peer->id()).empty(); }));

  ASSERT_TRUE(b.peer->swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
  // The fixture appends to listen_addrs as events arrive: one address from add_peer, one from the
  // call above. The list is the expected value below, so it must be complete first.
  ASSERT_TRUE(run_until([&] { return b.peer->listen_addrs.size() == 2; }));
  // Node a keeps the default interval of minutes, so a second result this soon is the push and not
  // a repeated request.
  ASSERT_TRUE(run_until([&] { return received_from(*a.peer, b.peer->id()).size() >= 2; }));

  auto update = received_from(*a.peer, b.peer->id()).back();
  EXPECT_EQ(update.info.listen_addrs, b.peer->listen_addrs);
  // A push may leave the key out, yet the reported info still has to name its sender.
  EXPECT_EQ(PeerId::from_public_key(update.info.public_key), b.peer->id());
  EXPECT_EQ(a.identify->cached_addresses(b.peer->id()), b.peer->listen_addrs);
  EXPECT_TRUE(run_until([&] { return count<Pushed>(*b.peer) >= 1; }));
}

// What a peer hears are the protocols the connection's handlers accept, kept current with a
// push when they change, and the ones the owner adds.
TEST_F(IdentifySwarm, AdvertisesWhatTheHandlersAcceptAndPushesChanges) {
  // Nodes of the first pass stay alive until the test ends. The second pass makes new ones with
  // fresh keys, so counts by peer id do not mix.
  for (bool pushing : {true, false}) {
    SCOPED_TRACE(pushing ? "push on" : "push off");
    Config config;
    // The same switch also governs pushes for protocol changes, as the two branches below show.
    config.push_listen_addr_updates = pushing;
    auto a = add_node({});
    auto switchable = std::make_shared<Switchable>();
    auto key = crypto::Ed25519Keypair::generate();
    auto id = std::make_shared<Behaviour>(key.public_key(), config);
    // No handler in this swarm accepts this protocol; it is advertised only because the owner
    // names it, and it must still be there in the later push.
    id->set_local_protocols({"/served/elsewhere/1.0.0"});
    auto& b = add_peer({id, std::make_shared<ping::Behaviour>(), switchable}, key);

    ASSERT_TRUE(a.peer->swarm->dial(b.dial_addr()));
    ASSERT_TRUE(run_until([&] { return !received_from(*a.peer, b.id()).empty(); }));
    auto first = received_from(*a.peer, b.id()).front().info.protocols;
    for (auto p : {kProtocolId, kPushProtocolId, ping::kProtocolId, std::string_view("/served/elsewhere/1.0.0")})
      EXPECT_TRUE(contains(first, p)) << p;
    // The handler already exists on this connection but returns an empty list while its flag is
    // off.
    EXPECT_FALSE(contains(first, Switchable::kProtocol));

    switchable->switch_on();
    if (pushing) {
      ASSERT_TRUE(run_until([&] { return received_from(*a.peer, b.id()).size() >= 2; }));
      auto pushed = received_from(*a.peer, b.id()).back().info.protocols;
      EXPECT_TRUE(contains(pushed, Switchable::kProtocol));
      EXPECT_TRUE(contains(pushed, "/served/elsewhere/1.0.0"));
    } else {
      // The absence of a push cannot be waited for as a condition, so the swarms run for a fixed
      // time and the count must still be one.
      run_for(200ms);
      EXPECT_EQ(received_from(*a.peer, b.id()).size(), 1u);
    }
  }
}

// The policy decides which of our listen and external addresses an answer and a push carry;
// a node that hides where it runs names only the relays it is reachable through.
TEST_F(IdentifySwarm, AddressPolicyFiltersWhatPeersHearOfUs) {
  // No relay runs here: a peer id is enough to form a circuit address, and nothing dials it.
  const auto relay = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
  const Multiaddr relayed = Multiaddr::from_tcp("127.0.0.9", 4001).with_p2p(relay).push(Proto::p2p_circuit);
  const Multiaddr public_addr = Multiaddr::from_tcp("203.0.113.7", 4001);
  for (auto policy : {AddressPolicy::all, AddressPolicy::relayed_only}) {
    SCOPED_TRACE(policy == AddressPolicy::all ? "all" : "relayed only");
    Config config;
    config.address_policy = policy;
    auto a = add_node({});
    auto b = add_node(config);
    b.peer->swarm->add_external_address(public_addr);
    b.peer->swarm->add_external_address(relayed);
    // Lets the swarms run once between adding the addresses and the first exchange.
    run_for(10ms);

    // The comparison is exact, order included: under "all" the listen address comes first, then
    // the external ones as they were added, three in total. Under "relayed only" the loopback and
    // public addresses both drop out and one remains.
    std::vector<Multiaddr> expected{relayed};
    if (policy == AddressPolicy::all) {
      expected = b.peer->listen_addrs;
      expected.push_back(public_addr);
      expected.push_back(relayed);
    }
    ASSERT_TRUE(a.peer->swarm->dial(b.peer->dial_addr()));
    ASSERT_TRUE(run_until([&] { return !received_from(*a.peer, b.peer->id()).empty(); }));
    EXPECT_EQ(received_from(*a.peer, b.peer->id()).at(0).info.listen_addrs, expected);

    // The answer has been checked; this forces a push so that the filter is checked on that path
    // too.
    b.identify->push_to_all();
    ASSERT_TRUE(run_until([&] { return received_from(*a.peer, b.peer->id()).size() >= 2; }));
    EXPECT_EQ(received_from(*a.peer, b.peer->id()).back().info.listen_addrs, expected);
  }
}

// A peer that answers identify requests with bytes of its choosing; it also pings, so we
// can see that the connection survives.
TEST_F(IdentifySwarm, BadAnswersFailOnlyTheExchange) {
  auto impostor = crypto::Ed25519Keypair::generate();
  struct Case {
    const char* name;
    // Each answer is a complete wire frame, a varint length and then the body. The oversized one
    // announces 1 << 30 bytes but carries 64, so the length alone must get it refused. The garbage
    // one announces 8 and carries 8, so the framing holds and the parser has to reject it.
    std::function<Bytes()> answer;
    std::string_view error;
  } cases[] = {
      {"key of another peer",
       [&] {
         Bytes framed;
         auto body = encode_identify(IdentifyInfo{.public_key = impostor.public_key(), .agent_version = "liar"});
         varint::append(framed, body.size());
         framed.insert(framed.end(), body.begin(), body.end());
         return framed;
       },
       "does not match peer id"},
      {"oversized", [] { auto b = varint::encode(1u << 30); b.resize(b.size() + 64, 0x0a); return b; },
       "identify message too large"},
      {"garbage", [] { Bytes b{8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}; return b; },
       "invalid identify message"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = add_node({});
    auto answer = c.answer();
    // The bytes are captured by value because the coroutine reads them through the lambda object,
    // a copy of which the responder keeps for as long as the script runs.
    auto liar = std::make_shared<ScriptedResponder>(std::string(kProtocolId), [answer](ByteStream& s) -> awaitable<void> {
      (void)co_await s.write_all(answer);
      (void)co_await s.close_write();
    });
    // The responder stands in for identify on this side, so b never asks anything itself and a's
    // identify events concern a's own request only.
    auto& b = add_peer({liar, std::make_shared<ping::Behaviour>()});
    ASSERT_TRUE(a.peer->swarm->dial(b.dial_addr()));
    ASSERT_TRUE(run_until([&] { return count<Failed>(*a.peer) == 1; }));
    // std::get throws on another alternative, so this also requires the failure to be the first
    // identify event on a.
    auto failed = std::get<Failed>(a.peer->member_events<Event>(kIdentify).at(0));
    EXPECT_EQ(failed.peer, b.id());
    EXPECT_NE(failed.error.find(c.error), std::string::npos) << failed.error;
    EXPECT_EQ(count<Received>(*a.peer), 0u);
    EXPECT_TRUE(a.identify->cached_addresses(b.id()).empty());

    // The connection is still there and still carries pings.
    EXPECT_TRUE(run_until([&] { return !a.peer->member_events<ping::Event>(kPing).empty(); }));
    auto pinged = a.peer->member_events<ping::Event>(kPing).at(0);
    EXPECT_TRUE(pinged.result) << pinged.result.error().full();
    EXPECT_TRUE(a.peer->swarm->is_connected(b.id()));
  }
}

}  // namespace
}  // namespace libp2p::identify
