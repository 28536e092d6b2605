// Relay client nodes against the js bootstrap peer's circuit relay, on 127.0.0.1.
#include <gtest/gtest.h>

#include <random>

#include "libp2p/protocols/relay/relay_behaviour.hpp"
#include "libp2p/protocols/relay/relay_transport.hpp"
#include "libp2p/swarm/tests/swarm_fixture.hpp"
#include "tests/bootstrap/bootstrap_peer.hpp"

namespace libp2p::relay {
namespace {

using namespace swarm::test;
using swarm::SwarmEvent;

// One chunk answer frame: larger than a js relay's default circuit data limit.
constexpr size_t kFrameSize = 262'173;

// These indexes follow the order of the members vector in RelayNode's constructor, {relay, echo}.
// Reordering it means changing them too, or events are matched to the wrong member.
constexpr size_t kRelayMember = 0;
constexpr size_t kEchoMember = 1;

// The same seed gives the same bytes, and the two directions use seeds 1 and 2, so one side's
// frame can't pass for the other's.
std::string random_frame(uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(kFrameSize, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Unwraps in three steps: the swarm event must come from a behaviour, that behaviour must be the
// relay member, and its payload must hold an E. A mismatch at any step gives nullptr. The pointer
// points into `ev`, so it is valid only while that event lives.
template <class E>
const E* relay_event(const SwarmEvent& ev) {
  auto* b = std::get_if<swarm::BehaviourEvent>(&ev);
  if (!b || b->member != kRelayMember) return nullptr;
  auto* e = std::any_cast<Event>(&b->event);
  return e ? std::get_if<E>(e) : nullptr;
}

// A swarm with the relay client (both halves) and an echo member. Events are kept, so
// a wait finds one that came while the test waited for another.
struct RelayNode {
  // Must outlive the node, because the destructor still runs handlers on it.
  asio::io_context& io;
  // Declared before `relay`, whose initialiser derives the peer id from this key; members are
  // initialised in declaration order.
  crypto::Ed25519Keypair key = crypto::Ed25519Keypair::generate();
  std::shared_ptr<Behaviour> relay;
  std::shared_ptr<EchoBehaviour> echo = std::make_shared<EchoBehaviour>();
  std::unique_ptr<swarm::Swarm> swarm;
  // Events that earlier waits received but did not match, in order of arrival.
  std::vector<SwarmEvent> seen;

  // The relay member and the swarm use the same key, so both go by one peer id. The transport is
  // added last because it needs the swarm's executor.
  RelayNode(asio::io_context& io_, Config config = {}, swarm::SwarmConfig swarm_config = {})
      : io(io_), relay(std::make_shared<Behaviour>(PeerId::from_public_key(key.public_key()), config)) {
    std::vector<swarm::NetworkBehaviourPtr> members{relay, echo};
    swarm = std::make_unique<swarm::Swarm>(io.get_executor(), key, std::move(members), swarm_config);
    swarm->add_transport(std::make_shared<Transport>(relay, swarm->executor()));
  }
  ~RelayNode() {
    // The swarm goes first, so that the handlers its teardown leaves behind are run by the loop
    // below while the context and the members still exist.
    swarm.reset();
    // A context that has stopped runs nothing until it is restarted, and poll() would return 0 at
    // once.
    io.restart();
    // poll() runs what is ready without waiting for more; the loop ends once a pass runs nothing.
    while (io.poll() > 0) {
    }
  }
  PeerId id() const { return swarm->local_peer_id(); }

  // Looks through the kept events first, oldest first, and then reads new ones from the swarm for
  // up to `limit`. A match is taken out, so a second wait with the same predicate needs another
  // event. Gives nullopt on time-out.
  template <class Pred>
  awaitable<std::optional<SwarmEvent>> wait(Pred pred, std::chrono::milliseconds limit = 20s) {
    for (auto it = seen.begin(); it != seen.end(); ++it)
      if (pred(*it)) {
        // Moved out before the erase, which invalidates the iterator.
        auto ev = std::move(*it);
        seen.erase(it);
        co_return ev;
      }
    auto events = co_await events_until(pred, limit);
    co_return events;
  }

 private:
  // Reads events until one matches, and keeps the others in `seen`. `pred` is a reference into the
  // frame of wait(), which stays suspended until this finishes.
  template <class Pred>
  awaitable<std::optional<SwarmEvent>> events_until(Pred& pred, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // Set once, outside the loop, so the limit covers the whole wait and a stream of unrelated
    // events can't extend it.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    for (;;) {
      // Whichever finishes first cancels the other, and index 1 means the timer won. as_tuple
      // hands over the timer's error code as a value, so a cancelled wait does not throw.
      auto r = co_await (next_event_opt(*swarm) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) co_return std::nullopt;
      auto& ev = *std::get<0>(r);
      if (pred(ev)) co_return std::move(ev);
      seen.push_back(std::move(ev));
    }
  }
};

// Builds a predicate for wait(). An empty `match` accepts any E; otherwise `match` must accept it
// too. It is captured by copy, so the predicate stays usable after this call returns.
template <class E>
auto is_relay_event(std::function<bool(const E&)> match = {}) {
  return [match](const SwarmEvent& ev) {
    auto* e = relay_event<E>(ev);
    return e && (!match || match(*e));
  };
}

template <class E>
auto is_swarm_event() {
  return [](const SwarmEvent& ev) { return std::holds_alternative<E>(ev); };
}

std::unique_ptr<bootstrap::BootstrapPeer> start_relay(bootstrap::BootstrapOptions options = {}) {
  auto peer = bootstrap::BootstrapPeer::start(std::move(options));
  // A failed start is recorded here and reported to the caller as nullptr. ASSERT_TRUE can't be
  // used, as it returns no value; the tests assert on the pointer instead.
  EXPECT_TRUE(peer) << peer.error().full();
  return peer ? std::move(*peer) : nullptr;
}

// Walks one circuit through its life: reserve, announce the relayed address, dial it, echo a frame
// each way, then see the reservation renewed. Waits may name events in another order than they
// arrive, because RelayNode keeps what it passes over.
TEST(RelayClient, ReservesRenewsAndCarriesFramesBothWays) {
  auto js = start_relay();
  ASSERT_TRUE(js);
  const Multiaddr relay_addr = addr(js->addrs().front());
  asio::io_context io;
  Config quick;
  quick.renewal_margin = std::chrono::hours(3);  // beyond the relay's TTL: renew at the floor
  // A reservation must keep its relay connection open however short the idle time-out.
  swarm::SwarmConfig impatient;
  impatient.idle_connection_timeout = 300ms;
  RelayNode listener(io, quick, impatient);
  RelayNode dialer(io);

  run_test(io, [&]() -> awaitable<void> {
    auto circuit_listen = relay_addr;
    circuit_listen.push(Proto::p2p_circuit);
    CO_ASSERT(listener.swarm->listen_on(circuit_listen).has_value());

    auto accepted = co_await listener.wait(is_relay_event<ReservationAccepted>());
    CO_ASSERT(accepted);
    // The first reservation on a new listener is not a renewal; the wait near the end asks for one
    // that is.
    EXPECT_FALSE(relay_event<ReservationAccepted>(*accepted)->renewal);
    EXPECT_EQ(relay_event<ReservationAccepted>(*accepted)->relay.to_string(), js->peer_id());
    auto new_addr = co_await listener.wait(is_swarm_event<swarm::NewListenAddr>());
    CO_ASSERT(new_addr);
    const Multiaddr relayed = std::get<swarm::NewListenAddr>(*new_addr).address;
    // The announced address is the listen address plus the listener's own id,
    // \".../p2p/RELAY/p2p-circuit/p2p/LISTENER\", so the dialer can use it unchanged.
    EXPECT_EQ(relayed, circuit_listen.with_p2p(listener.id()));

    CO_ASSERT(dialer.swarm->dial(relayed).has_value());
    auto out = co_await dialer.wait([&](const SwarmEvent& ev) {
      auto* e = std::get_if<swarm::ConnectionEstablished>(&ev);
      return e && e->peer == listener.id();
    });
    CO_ASSERT(out);
    // A connection over the relay is marked limited on both sides; the listener's end is checked
    // below.
    EXPECT_TRUE(std::get<swarm::ConnectionEstablished>(*out).limited);
    CO_ASSERT(co_await dialer.wait(is_relay_event<OutboundCircuitEstablished>()));
    auto in = co_await listener.wait(is_relay_event<InboundCircuitEstablished>());
    CO_ASSERT(in);
    EXPECT_EQ(relay_event<InboundCircuitEstablished>(*in)->src, dialer.id());
    // The listener reports the circuit twice: once from the relay member, above, and once as a
    // swarm connection, here.
    auto in_conn = co_await listener.wait([&](const SwarmEvent& ev) {
      auto* e = std::get_if<swarm::ConnectionEstablished>(&ev);
      return e && e->peer == dialer.id();
    });
    CO_ASSERT(in_conn);
    EXPECT_TRUE(std::get<swarm::ConnectionEstablished>(*in_conn).limited);

    // Each side sends a frame and gets it echoed back over the circuit.
    for (auto* from : {&dialer, &listener}) {
      // The first pass sends from the dialer, the second from the listener, so the side that
      // accepted the circuit also has to open requests over it.
      auto* to = from == &dialer ? &listener : &dialer;
      const std::string frame = random_frame(from == &dialer ? 1 : 2);
      from->echo->send(to->id(), frame);
      // Takes the echo member's next event whatever its outcome; has_value() below tells a reply
      // from a failure.
      auto reply = co_await from->wait([](const SwarmEvent& ev) {
        auto* b = std::get_if<swarm::BehaviourEvent>(&ev);
        return b && b->member == kEchoMember;
      });
      CO_ASSERT(reply);
      auto& r = std::any_cast<EchoReply&>(std::get<swarm::BehaviourEvent>(*reply).event);
      CO_ASSERT(r.reply.has_value());
      EXPECT_EQ(r.reply->size(), kFrameSize);
      // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both frames, some 262 kB each, on a
      // mismatch.
      EXPECT_TRUE(*r.reply == frame) << "the frame changed on the way";
    }

    auto renewed = co_await listener.wait(is_relay_event<ReservationAccepted>(
        std::function<bool(const ReservationAccepted&)>([](const ReservationAccepted& e) { return e.renewal; })));
    CO_ASSERT(renewed);
    // Still connected after the renewal, although the listener's idle time-out is only 300 ms.
    EXPECT_TRUE(listener.swarm->is_connected(relay_event<ReservationAccepted>(*renewed)->relay));
    // No wait above asks for ListenerClosed, so one that came in the meantime would still be in
    // `seen`. Finding none shows that the renewal kept the listener open.
    for (const auto& ev : listener.seen) EXPECT_FALSE(std::holds_alternative<swarm::ListenerClosed>(ev));
  }, 60s);
  js->stop();
}

// A peer that is dialled through relays only is reached over the circuit, never directly:
// neither a dial naming only its direct address nor one that joins the relayed dial with it
// opens a direct connection.
TEST(RelayClient, APeerDialledOnlyThroughRelaysGetsNoDirectConnection) {
  auto js = start_relay();
  ASSERT_TRUE(js);
  const Multiaddr relay_addr = addr(js->addrs().front());
  asio::io_context io;
  RelayNode listener(io);
  RelayNode dialer(io);

  run_test(io, [&]() -> awaitable<void> {
    // The listener also takes plain TCP, so a direct path exists and the absence of a direct
    // connection means something.
    CO_ASSERT(listener.swarm->listen_on(addr("/ip4/127.0.0.1/tcp/0")).has_value());
    auto direct_listen = co_await listener.wait([](const SwarmEvent& ev) {
      auto* e = std::get_if<swarm::NewListenAddr>(&ev);
      return e && !e->address.is_circuit();
    });
    CO_ASSERT(direct_listen);
    const Multiaddr direct = std::get<swarm::NewListenAddr>(*direct_listen).address;
    auto circuit_listen = relay_addr;
    circuit_listen.push(Proto::p2p_circuit);
    CO_ASSERT(listener.swarm->listen_on(circuit_listen).has_value());
    auto relayed_listen = co_await listener.wait([](const SwarmEvent& ev) {
      auto* e = std::get_if<swarm::NewListenAddr>(&ev);
      return e && e->address.is_circuit();
    });
    CO_ASSERT(relayed_listen);
    const Multiaddr relayed = std::get<swarm::NewListenAddr>(*relayed_listen).address;

    // Has to come before the first dial, as the refusal below depends on it.
    dialer.swarm->dial_only_through_relays(listener.id());
    // Refused by the call itself, not by a later event, because no usable address is left and no
    // dial to the peer is under way.
    auto refused = dialer.swarm->dial(swarm::DialOpts::peer_id(listener.id(), {direct}));
    EXPECT_FALSE(refused.has_value()) << "a dial of the direct address alone went ahead";
    auto through_relay = dialer.swarm->dial(swarm::DialOpts::peer_address(relayed));
    CO_ASSERT(through_relay.has_value());
    // The same options as the refused dial, but now a relayed dial to the peer is under way. The
    // call succeeds by joining it, which the equal ids show.
    auto joined = dialer.swarm->dial(swarm::DialOpts::peer_id(listener.id(), {direct}));
    CO_ASSERT(joined.has_value());
    EXPECT_EQ(*joined, *through_relay) << "the second dial did not join the relayed one";

    auto out = co_await dialer.wait([&](const SwarmEvent& ev) {
      auto* e = std::get_if<swarm::ConnectionEstablished>(&ev);
      return e && e->peer == listener.id();
    });
    CO_ASSERT(out);
    EXPECT_TRUE(std::get<swarm::ConnectionEstablished>(*out).limited);
    // Waits for a limited connection only, so a direct one from the dialer would be passed over
    // and kept in `seen`, where the scan below finds it.
    auto in = co_await listener.wait([&](const SwarmEvent& ev) {
      auto* e = std::get_if<swarm::ConnectionEstablished>(&ev);
      return e && e->peer == dialer.id() && e->limited;
    });
    CO_ASSERT(in);
    for (const auto& ev : listener.seen) {
      auto* e = std::get_if<swarm::ConnectionEstablished>(&ev);
      EXPECT_FALSE(e && e->peer == dialer.id() && !e->limited) << "a direct connection was made";
    }
    for (const auto& ev : dialer.seen) {
      auto* e = std::get_if<swarm::ConnectionEstablished>(&ev);
      EXPECT_FALSE(e && e->peer == listener.id() && !e->limited) << "a direct connection was made";
    }
  }, 60s);
  js->stop();
}

// Takes one node through three failures in turn: a relay with no room, a target with no
// reservation, and a peer that is no relay. Each must arrive as an event with a telling error.
TEST(RelayClient, RefusalsAreCleanErrors) {
  auto js = start_relay({.max_reservations = 0});
  ASSERT_TRUE(js);
  const Multiaddr relay_addr = addr(js->addrs().front());
  asio::io_context io;
  RelayNode node(io);
  RelayNode other(io);

  run_test(io, [&]() -> awaitable<void> {
    // A relay with no room for reservations: the listener reports the refusal and closes.
    auto circuit_listen = relay_addr;
    circuit_listen.push(Proto::p2p_circuit);
    CO_ASSERT(node.swarm->listen_on(circuit_listen).has_value());
    // One refusal shows up three times: as the relay member's ReservationFailed, as the swarm's
    // ListenerError, and as ListenerClosed.
    auto failed = co_await node.wait(is_relay_event<ReservationFailed>());
    CO_ASSERT(failed);
    EXPECT_NE(relay_event<ReservationFailed>(*failed)->error.full().find("refused by relay"), std::string::npos)
        << relay_event<ReservationFailed>(*failed)->error.full();
    auto err = co_await node.wait(is_swarm_event<swarm::ListenerError>());
    CO_ASSERT(err);
    EXPECT_NE(std::get<swarm::ListenerError>(*err).error.full().find("refused by relay"), std::string::npos);
    CO_ASSERT(co_await node.wait(is_swarm_event<swarm::ListenerClosed>()));

    // A target without a reservation there.
    auto to_other = circuit_listen.with_p2p(other.id());
    // The dial itself is accepted; the relay's refusal arrives later as OutgoingConnectionError.
    CO_ASSERT(node.swarm->dial(to_other).has_value());
    auto dial_err = co_await node.wait(is_swarm_event<swarm::OutgoingConnectionError>());
    CO_ASSERT(dial_err);
    const auto& tried = std::get<swarm::OutgoingConnectionError>(*dial_err).attempts;
    // One address was dialled, so there is one attempt; checked before tried[0] is read.
    CO_ASSERT(tried.size() == 1);
    EXPECT_NE(tried[0].error.full().find("NO_RESERVATION"), std::string::npos) << tried[0].error.full();

    // A "relay" that does not speak the hop protocol at all.
    CO_ASSERT(other.swarm->listen_on(addr("/ip4/127.0.0.1/tcp/0")).has_value());
    auto other_listen = co_await other.wait(is_swarm_event<swarm::NewListenAddr>());
    CO_ASSERT(other_listen);
    // Names `other`, an ordinary node, in the relay's place. The target is a random id, which is
    // enough because the dial fails at the relay step.
    auto not_relay = std::get<swarm::NewListenAddr>(*other_listen).address.with_p2p(other.id());
    not_relay.push(Proto::p2p_circuit);
    not_relay = not_relay.with_p2p(PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key()));
    CO_ASSERT(node.swarm->dial(not_relay).has_value());
    // The earlier OutgoingConnectionError was taken out by its wait, so this one belongs to the
    // second dial.
    auto hop_err = co_await node.wait(is_swarm_event<swarm::OutgoingConnectionError>());
    CO_ASSERT(hop_err);
    const auto& attempts = std::get<swarm::OutgoingConnectionError>(*hop_err).attempts;
    CO_ASSERT(attempts.size() == 1);
    EXPECT_TRUE(attempts[0].error.is(Errc::unsupported)) << attempts[0].error.full();
  }, 60s);
  js->stop();
}

}  // namespace
}  // namespace libp2p::relay
