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
    // The one kept is the older one at the side that chose.
    const bool a_chose = b.id() < a.id();
    const auto& chooser = a_chose ? at_a : at_b;
    EXPECT_EQ((a_chose ? kept_a : kept_b).connection_id, chooser.established[0].connection_id);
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

}  // namespace
}  // namespace libp2p::swarm::test
