// DCUtR between real swarms on 127.0.0.1; the relayed connection is a TCP connection that
// RelayedTestTransport marks limited.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libp2p/core/varint.hpp"
#include "libp2p/protocols/dcutr/dcutr_behaviour.hpp"
#include "libp2p/testing/free_port.hpp"
#include "libp2p/protocols/dcutr/hole_punch_message.hpp"
#include "libp2p/protocols/dcutr/tests/dcutr_fixture.hpp"
#include "libp2p/protocols/ping/ping_behaviour.hpp"

namespace libp2p::test {
namespace {

using namespace std::chrono_literals;
using dcutr::Event;

constexpr size_t kDcutr = 0;
constexpr size_t kPing = 1;

std::shared_ptr<dcutr::Behaviour> make_dcutr(const crypto::Ed25519Keypair& key, dcutr::Config cfg = {}) {
  return std::make_shared<dcutr::Behaviour>(PeerId::from_public_key(key.public_key()), cfg);
}

awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

awaitable<bool> send_message(ByteStream& s, dcutr::MessageType type, std::vector<Multiaddr> addrs) {
  dcutr::HolePunchMessage m{type, std::move(addrs)};
  auto body = dcutr::encode_hole_punch(m);
  auto w = co_await write_length_prefixed(s, body);
  co_return w.has_value();
}

// What a scripted remote does with the initiator's exchange.
enum class Misbehaviour { none, sync_first, no_addresses, oversized, silent };

struct ScriptState {
  Misbehaviour how = Misbehaviour::none;
  std::vector<Multiaddr> offer;
  std::chrono::milliseconds delay{0};  // before answering CONNECT
  std::vector<Clock::time_point> sync_seen;
};

awaitable<void> scripted_answer(std::shared_ptr<ScriptState> st, ByteStream& s) {
  auto first = co_await read_length_prefixed(s, 4096);
  if (!first) co_return;
  if (st->delay.count()) co_await pause(st->delay);
  switch (st->how) {
    case Misbehaviour::none: {
      if (!co_await send_message(s, dcutr::MessageType::connect, st->offer)) co_return;
      auto sync = co_await read_length_prefixed(s, 4096);
      if (sync) st->sync_seen.push_back(Clock::now());
      break;
    }
    case Misbehaviour::sync_first:
      (void)co_await send_message(s, dcutr::MessageType::sync, st->offer);
      break;
    case Misbehaviour::no_addresses:
      (void)co_await send_message(s, dcutr::MessageType::connect, {});
      break;
    case Misbehaviour::oversized: {
      Bytes prefix = varint::encode(4097);
      (void)co_await s.write_all(prefix);
      break;
    }
    case Misbehaviour::silent:
      co_await pause(2s);
      break;
  }
  (void)co_await read_length_prefixed(s, 4096);  // hold the stream until the initiator is done
}

std::shared_ptr<ScriptedPeer> scripted(std::shared_ptr<ScriptState> st) {
  return std::make_shared<ScriptedPeer>(std::string(dcutr::kProtocolId),
                                        [st](ByteStream& s, int) { return scripted_answer(st, s); });
}

// A port on 127.0.0.1 where nothing listens.
Multiaddr closed_port() { return Multiaddr::from_tcp("127.0.0.1", libp2p::test::closed_port()); }

class DcutrSwarmTest : public DcutrFixture {};

TEST_F(DcutrSwarmTest, BothSidesUpgradeAndTheDirectConnectionCarriesData) {
  auto ka = crypto::Ed25519Keypair::generate(), kb = crypto::Ed25519Keypair::generate();
  ping::Config fast{.interval = 100ms, .timeout = 5s};
  auto& a = add_peer({make_dcutr(ka), std::make_shared<ping::Behaviour>(fast)}, ka);
  auto& b = add_peer({make_dcutr(kb), std::make_shared<ping::Behaviour>(fast)}, kb);
  dial_relayed(a, b);  // b was dialled over the relay: b starts the hole punch

  ASSERT_TRUE(run_until([&] {
    return !a.member_events<Event>(kDcutr).empty() && !b.member_events<Event>(kDcutr).empty();
  }));
  for (Peer* p : {&a, &b}) {
    auto events = p->member_events<Event>(kDcutr);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].result) << events[0].result.error().full();
    EXPECT_EQ(events[0].remote_peer, p == &a ? b.id() : a.id());
    EXPECT_TRUE(p->is_direct(*events[0].result));
  }
  // A ping round trip on the direct connection.
  auto direct = *a.member_events<Event>(kDcutr)[0].result;
  ASSERT_TRUE(run_until([&] {
    for (const auto& e : a.member_events<ping::Event>(kPing))
      if (e.connection == direct && e.result) return true;
    return false;
  }));
  run_for(300ms);
  EXPECT_EQ(a.member_events<Event>(kDcutr).size(), 1u);
  EXPECT_EQ(b.member_events<Event>(kDcutr).size(), 1u);
}

TEST_F(DcutrSwarmTest, DialsHalfARoundTripAfterSync) {
  auto st = std::make_shared<ScriptState>();
  st->offer = {closed_port()};
  st->delay = 200ms;
  auto kb = crypto::Ed25519Keypair::generate();
  dcutr::Config one{.max_attempts = 1};
  auto& a = add_peer({scripted(st)});
  auto& b = add_peer({make_dcutr(kb, one)}, kb);
  dial_relayed(a, b);
  ASSERT_TRUE(run_until([&] { return !b.member_events<Event>(kDcutr).empty(); }));
  ASSERT_EQ(st->sync_seen.size(), 1u);
  Clock::time_point dialled{};
  for (const auto& [t, d] : b.swarm_events<swarm::Dialing>())
    if (d.peer == a.id()) dialled = t;  // the hole punch dial is the last one to a
  // The round trip took at least the remote's delay, so the dial waited at least half of it.
  EXPECT_GE(dialled - st->sync_seen[0], 100ms);
}

TEST_F(DcutrSwarmTest, FailedDialsAreRetriedTwiceWithAnEventEach) {
  auto st = std::make_shared<ScriptState>();
  st->offer = {closed_port()};
  auto kb = crypto::Ed25519Keypair::generate();
  auto& a = add_peer({scripted(st)});
  auto& b = add_peer({make_dcutr(kb)}, kb);
  dial_relayed(a, b);
  ASSERT_TRUE(run_until([&] { return b.member_events<Event>(kDcutr).size() >= 3; }));
  run_for(300ms);
  auto events = b.member_events<Event>(kDcutr);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.remote_peer, a.id());
    ASSERT_FALSE(e.result);
    EXPECT_NE(e.result.error().full().find("hole punch dial failed"), std::string::npos) << e.result.error().full();
  }
  EXPECT_EQ(st->sync_seen.size(), 3u);  // a fresh exchange for every attempt
}

struct BadPeerCase {
  const char* name;
  Misbehaviour how;
  Errc expected;
};

class DcutrBadPeerTest : public DcutrFixture, public ::testing::WithParamInterface<BadPeerCase> {};

TEST_P(DcutrBadPeerTest, EveryAttemptFailsCleanly) {
  auto st = std::make_shared<ScriptState>();
  st->how = GetParam().how;
  st->offer = {closed_port()};
  auto kb = crypto::Ed25519Keypair::generate();
  dcutr::Config cfg{.exchange_timeout = 300ms};
  auto& a = add_peer({scripted(st)});
  auto& b = add_peer({make_dcutr(kb, cfg)}, kb);
  dial_relayed(a, b);
  ASSERT_TRUE(run_until([&] { return b.member_events<Event>(kDcutr).size() >= 3; }));
  for (const auto& e : b.member_events<Event>(kDcutr)) {
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().code(), GetParam().expected) << e.result.error().full();
  }
  EXPECT_TRUE(b.swarm->is_connected(a.id()));  // the relayed connection survives
  EXPECT_TRUE(b.swarm_events<swarm::Dialing>().empty());
}

INSTANTIATE_TEST_SUITE_P(, DcutrBadPeerTest,
                         ::testing::Values(BadPeerCase{"SyncBeforeConnect", Misbehaviour::sync_first, Errc::protocol_violation},
                                           BadPeerCase{"NoAddresses", Misbehaviour::no_addresses, Errc::invalid_input},
                                           BadPeerCase{"OversizedMessage", Misbehaviour::oversized, Errc::frame_too_large},
                                           BadPeerCase{"Silent", Misbehaviour::silent, Errc::timeout}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DcutrSwarmTest, PeerWithoutTheProtocolGetsOneAttempt) {
  auto kb = crypto::Ed25519Keypair::generate();
  auto& a = add_peer({std::make_shared<ping::Behaviour>()});
  auto& b = add_peer({make_dcutr(kb)}, kb);
  dial_relayed(a, b);
  ASSERT_TRUE(run_until([&] { return !b.member_events<Event>(kDcutr).empty(); }));
  run_for(300ms);
  auto events = b.member_events<Event>(kDcutr);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_FALSE(events[0].result);
  EXPECT_EQ(events[0].result.error().code(), Errc::unsupported);
}

// One connection per peer counts a relayed connection only against relayed dials: beside it
// a dial of the peer's direct address goes ahead, and the hole punch still gives both sides
// their direct connection; once that is made, neither kind of dial is.
TEST_F(DcutrSwarmTest, ARelayedConnectionStopsNoDirectDialNorTheHolePunch) {
  auto count_direct = [](const Peer& p) {
    size_t n = 0;
    for (const auto& [t, e] : p.swarm_events<swarm::ConnectionEstablished>()) n += !e.limited;
    return n;
  };
  {
    SCOPED_TRACE("a direct dial beside the relayed connection");
    auto& a = add_peer({std::make_shared<ping::Behaviour>()});
    auto& b = add_peer({std::make_shared<ping::Behaviour>()});
    const Multiaddr relayed = b.relayed_addr->with_p2p(b.id());
    ASSERT_TRUE(a.swarm->dial(swarm::DialOpts::peer_address(relayed)));
    ASSERT_TRUE(run_until([&] { return a.swarm->is_connected(b.id()); }));
    EXPECT_FALSE(a.swarm->dial(swarm::DialOpts::peer_address(relayed))) << "a second relayed connection";
    ASSERT_TRUE(a.swarm->dial(swarm::DialOpts::peer_address(b.direct_addr->with_p2p(b.id()))));
    ASSERT_TRUE(run_until([&] { return count_direct(a) == 1 && count_direct(b) == 1; }));
  }
  {
    SCOPED_TRACE("the hole punch beside the relayed connection");
    auto ka = crypto::Ed25519Keypair::generate(), kb = crypto::Ed25519Keypair::generate();
    auto& a = add_peer({make_dcutr(ka)}, ka);
    auto& b = add_peer({make_dcutr(kb)}, kb);
    ASSERT_TRUE(a.swarm->dial(swarm::DialOpts::peer_address(b.relayed_addr->with_p2p(b.id()))));
    ASSERT_TRUE(run_until([&] {
      return !a.member_events<Event>(kDcutr).empty() && !b.member_events<Event>(kDcutr).empty();
    }));
    for (Peer* p : {&a, &b}) {
      auto events = p->member_events<Event>(kDcutr);
      ASSERT_EQ(events.size(), 1u);
      ASSERT_TRUE(events[0].result) << events[0].result.error().full();
      EXPECT_TRUE(p->is_direct(*events[0].result));
    }
    EXPECT_FALSE(a.swarm->dial(swarm::DialOpts::peer_address(b.direct_addr->with_p2p(b.id()))));
    EXPECT_FALSE(a.swarm->dial(swarm::DialOpts::peer_address(b.relayed_addr->with_p2p(b.id()))));
  }
}

TEST_F(DcutrSwarmTest, DirectConnectionsAreLeftAlone) {
  auto ka = crypto::Ed25519Keypair::generate(), kb = crypto::Ed25519Keypair::generate();
  auto& a = add_peer({make_dcutr(ka)}, ka);
  auto& b = add_peer({make_dcutr(kb)}, kb);
  ASSERT_TRUE(a.swarm->dial(b.direct_addr->with_p2p(b.id())));
  ASSERT_TRUE(run_until([&] { return b.swarm->is_connected(a.id()); }));
  run_for(300ms);
  EXPECT_TRUE(a.member_events<Event>(kDcutr).empty());
  EXPECT_TRUE(b.member_events<Event>(kDcutr).empty());
}

}  // namespace
}  // namespace libp2p::test

namespace libp2p::test {
namespace {

// A member switched off takes no part on either side of a relayed connection: it starts no
// exchange and offers no protocol, so the remote's attempt fails to negotiate, and it never
// dials.
TEST_F(DcutrSwarmTest, SwitchedOffTakesNoPartOnEitherSide) {
  dcutr::Config off;
  off.enabled = false;
  ping::Config fast{.interval = 100ms, .timeout = 5s};
  for (bool off_side_dials : {true, false}) {
    SCOPED_TRACE(off_side_dials ? "the switched-off side dials over the relay" : "the switched-off side is dialled");
    auto ko = crypto::Ed25519Keypair::generate();
    auto st = std::make_shared<ScriptState>();
    st->offer = {closed_port()};
    auto remote_dcutr = scripted(st);
    auto kr = crypto::Ed25519Keypair::generate();
    auto& hidden = add_peer({make_dcutr(ko, off), std::make_shared<ping::Behaviour>(fast)}, ko);
    // As the side that was dialled the remote runs a real member (which starts the exchange);
    // as the dialling side a scripted one that counts the exchanges started with it.
    auto& remote = off_side_dials ? add_peer({make_dcutr(kr), std::make_shared<ping::Behaviour>(fast)}, kr)
                                  : add_peer({remote_dcutr, std::make_shared<ping::Behaviour>(fast)}, kr);
    if (off_side_dials) dial_relayed(hidden, remote);
    else dial_relayed(remote, hidden);

    // A ping on the relayed connection, both ways: an exchange would have started by then.
    auto pinged = [](const Peer& p) {
      for (const auto& e : p.member_events<ping::Event>(kPing))
        if (e.result) return true;
      return false;
    };
    ASSERT_TRUE(run_until([&] { return pinged(hidden) && pinged(remote); }));
    if (off_side_dials) {
      ASSERT_TRUE(run_until([&] { return !remote.member_events<Event>(kDcutr).empty(); }));
      auto events = remote.member_events<Event>(kDcutr);
      ASSERT_FALSE(events[0].result);
      EXPECT_EQ(events[0].result.error().code(), Errc::unsupported) << events[0].result.error().full();
    }
    run_for(300ms);
    EXPECT_EQ(remote_dcutr->streams(), 0);
    EXPECT_TRUE(hidden.member_events<Event>(kDcutr).empty());
    EXPECT_EQ(hidden.swarm_events<swarm::Dialing>().size(), off_side_dials ? 1u : 0u);  // the relayed dial only
    // The only connection between them is the relayed one.
    for (const auto& [t, e] : hidden.swarm_events<swarm::ConnectionEstablished>()) EXPECT_TRUE(e.limited);
    for (const auto& [t, e] : remote.swarm_events<swarm::ConnectionEstablished>()) EXPECT_TRUE(e.limited);
  }
}

}  // namespace
}  // namespace libp2p::test
