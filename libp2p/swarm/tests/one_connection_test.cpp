// One connection per peer: dials of a peer already being dialled join that dial, and when
// both sides dial each other at once, both end up keeping the same single connection.

#include <boost/asio/ip/tcp.hpp>

#include "libp2p/swarm/tests/swarm_fixture.hpp"

namespace libp2p::swarm::test {
namespace {

uint16_t port_nobody_listens_on(asio::io_context& io) {
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();  // closed again when `a` goes
}

// Waits until `done` holds, looking every few milliseconds; false after `limit`.
template <class F>
awaitable<bool> eventually(F done, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(10ms);
  }
  co_return true;
}

// Every connection the swarm reports, with those since closed marked.
struct ConnectionLog {
  std::vector<ConnectionEstablished> established;
  std::vector<ConnectionId> closed;

  void take(Swarm& s) {
    while (auto ev = s.try_next_event()) {
      if (auto* e = std::get_if<ConnectionEstablished>(&*ev)) established.push_back(*e);
      if (auto* e = std::get_if<ConnectionClosed>(&*ev)) closed.push_back(e->connection_id);
    }
  }
  std::vector<ConnectionEstablished> open() const {
    std::vector<ConnectionEstablished> out;
    for (const auto& e : established)
      if (std::find(closed.begin(), closed.end(), e.connection_id) == closed.end()) out.push_back(e);
    return out;
  }
};

struct JoinCase {
  const char* name;
  bool first_address_dead;  // the first dial's only address refuses; the joiner's works
  bool joiner_names_peer_only;  // the joiner is DialOpts::peer_id with the address, else peer_address
};

class DialsJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(DialsJoin, ASecondDialOfAPeerJoinsTheFirstAndMakesNoSecondConnection) {
  const auto& param = GetParam();
  asio::io_context io;
  Peer a(io, {std::make_shared<EchoBehaviour>()});
  Peer b(io, {std::make_shared<EchoBehaviour>()});
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await b.listen());
    const Multiaddr dead = addr("/ip4/127.0.0.1/tcp/" + std::to_string(port_nobody_listens_on(io)));
    const Multiaddr first_addr = param.first_address_dead ? dead : b.listen_addr;
    auto first = a.swarm->dial(DialOpts::peer_address(first_addr.with_p2p(b.id())));
    CO_ASSERT(first.has_value());
    auto second = param.joiner_names_peer_only ? a.swarm->dial(DialOpts::peer_id(b.id(), {b.listen_addr}))
                                               : a.swarm->dial(DialOpts::peer_address(b.listen_addr.with_p2p(b.id())));
    CO_ASSERT(second.has_value());
    EXPECT_EQ(*second, *first) << "the joiner shares the dial's id";

    auto est = co_await next_of<ConnectionEstablished>(*a.swarm);
    CO_ASSERT(est.has_value());
    EXPECT_EQ(est->connection_id, *first);
    EXPECT_EQ(est->peer, b.id());
    // Connected: a further dial is refused, not made.
    EXPECT_FALSE(a.swarm->dial(DialOpts::peer_address(b.listen_addr.with_p2p(b.id()))).has_value());

    // A round trip over the connection: b has heard of everything a dialled by then.
    auto& echo = static_cast<EchoBehaviour&>(a.swarm->member(0));
    echo.send(b.id(), "ping");
    auto reply = co_await next_of<BehaviourEvent>(*a.swarm);
    CO_ASSERT(reply.has_value());
    EXPECT_EQ(a.swarm->connection_count(), 1u);
    EXPECT_EQ(b.swarm->connection_count(), 1u);
  });
}

INSTANTIATE_TEST_SUITE_P(Swarm, DialsJoin,
                         ::testing::Values(JoinCase{"SameAddress", false, false},
                                           JoinCase{"JoinerBringsTheWorkingAddress", true, false},
                                           JoinCase{"JoinerByPeerId", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Swarm, DialsFromBothSidesAtOnceEndWithTheSameSingleConnection) {
  asio::io_context io;
  SwarmConfig config;
  config.redundant_connection_grace = 100ms;
  // Each dial from a port of its own: two TCP connections, not one simultaneous open.
  config.tcp.port_reuse = false;
  Peer a(io, {std::make_shared<EchoBehaviour>()}, config);
  Peer b(io, {std::make_shared<EchoBehaviour>()}, config);
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await a.listen());
    CO_ASSERT(co_await b.listen());
    CO_ASSERT(a.swarm->dial(DialOpts::peer_address(b.listen_addr.with_p2p(b.id()))).has_value());
    CO_ASSERT(b.swarm->dial(DialOpts::peer_address(a.listen_addr.with_p2p(a.id()))).has_value());

    ConnectionLog at_a, at_b;
    bool settled = co_await eventually([&] {
      at_a.take(*a.swarm);
      at_b.take(*b.swarm);
      return at_a.established.size() == 2 && at_b.established.size() == 2 && at_a.open().size() == 1 &&
             at_b.open().size() == 1;
    });
    CO_ASSERT(settled);
    auto kept_a = at_a.open()[0], kept_b = at_b.open()[0];
    // The same connection, seen from its two ends: dialled by one, accepted by the other.
    EXPECT_NE(kept_a.endpoint.role, kept_b.endpoint.role);
    // The one kept is the one the side with the smaller peer id dialled: both sides can tell
    // which that is, whatever order each saw the two connections in.
    const bool a_smaller = a.id() < b.id();
    EXPECT_EQ((a_smaller ? kept_a : kept_b).endpoint.role, Role::dialer);
    EXPECT_EQ(a.swarm->connection_count(), 1u);
    EXPECT_EQ(b.swarm->connection_count(), 1u);

    // And it works.
    auto& echo = static_cast<EchoBehaviour&>(a.swarm->member(0));
    echo.send(b.id(), "still there");
    auto reply = co_await next_of<BehaviourEvent>(*a.swarm);
    CO_ASSERT(reply.has_value());
    auto* r = std::any_cast<EchoReply>(&reply->event);
    CO_ASSERT(r != nullptr);
    CO_ASSERT(r->reply.has_value());
    EXPECT_EQ(*r->reply, "still there");
  });
}

// Both sides dial at once while each keeps requests going to the other, from before the
// second connection is up until long after the duplicate is gone. Each side sees its own
// dial first, so "the older one" names a different connection at each end: the one closed
// must be one neither side still uses. No request fails, and both end on the same
// connection.
TEST(Swarm, DialsFromBothSidesAtOnceKeepRequestsInFlightWorking) {
  asio::io_context io;
  SwarmConfig config;
  config.redundant_connection_grace = 100ms;
  config.tcp.port_reuse = false;
  auto echo_a = std::make_shared<EchoBehaviour>();
  auto echo_b = std::make_shared<EchoBehaviour>();
  Peer a(io, {echo_a}, config);
  Peer b(io, {echo_b}, config);

  struct Side {
    Peer& self;
    EchoBehaviour& echo;
    PeerId other;
    ConnectionLog log;
    int in_flight = 0, answered = 0, answered_since_settled = 0;
    std::vector<std::string> failures;
    bool sending = true;

    void pump(bool settled) {
      while (auto ev = self.swarm->try_next_event()) {
        if (auto* e = std::get_if<ConnectionEstablished>(&*ev)) log.established.push_back(*e);
        if (auto* e = std::get_if<ConnectionClosed>(&*ev)) log.closed.push_back(e->connection_id);
        if (auto* e = std::get_if<BehaviourEvent>(&*ev)) {
          auto* r = std::any_cast<EchoReply>(&e->event);
          if (!r) continue;
          --in_flight;
          if (!r->reply) failures.push_back(r->reply.error().full());
          else if (*r->reply != "ping") failures.push_back("answered " + *r->reply);
          ++answered;
          answered_since_settled += settled;
        }
      }
      // Three requests under way at any time once there is a connection.
      while (sending && !log.open().empty() && in_flight < 3) {
        echo.send(other, "ping");
        ++in_flight;
      }
    }
  };
  Side at_a{a, *echo_a, b.id()}, at_b{b, *echo_b, a.id()};

  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await a.listen());
    CO_ASSERT(co_await b.listen());
    CO_ASSERT(a.swarm->dial(DialOpts::peer_address(b.listen_addr.with_p2p(b.id()))).has_value());
    CO_ASSERT(b.swarm->dial(DialOpts::peer_address(a.listen_addr.with_p2p(a.id()))).has_value());

    bool settled = false;
    auto settled_and_used = co_await eventually([&] {
      at_a.pump(settled);
      at_b.pump(settled);
      settled = settled || (at_a.log.established.size() == 2 && at_b.log.established.size() == 2 &&
                            at_a.log.open().size() == 1 && at_b.log.open().size() == 1);
      return settled && at_a.answered_since_settled >= 20 && at_b.answered_since_settled >= 20;
    });
    EXPECT_TRUE(settled_and_used) << "settled " << settled << ", connections open " << at_a.log.open().size()
                                  << " and " << at_b.log.open().size();
    at_a.sending = at_b.sending = false;
    CO_ASSERT(co_await eventually([&] {
      at_a.pump(true);
      at_b.pump(true);
      return at_a.in_flight == 0 && at_b.in_flight == 0;
    }));
    EXPECT_TRUE(at_a.failures.empty()) << at_a.failures.front();
    EXPECT_TRUE(at_b.failures.empty()) << at_b.failures.front();
    CO_ASSERT(settled_and_used);
    EXPECT_NE(at_a.log.open()[0].endpoint.role, at_b.log.open()[0].endpoint.role);
    EXPECT_EQ(a.swarm->connection_count(), 1u);
    EXPECT_EQ(b.swarm->connection_count(), 1u);
  }, 40s);
}

}  // namespace
}  // namespace libp2p::swarm::test
