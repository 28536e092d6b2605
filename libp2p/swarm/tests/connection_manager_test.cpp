// The connection manager's rules as a swarm applies them, against hostile raw peers on
// 127.0.0.1: inbound limits at accept, trimming above the high water mark, idle connections
// closed whatever their handlers say.

#include "libp2p/swarm/connection_manager.hpp"

#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <filesystem>

#include "libp2p/protocols/gossipsub/gossipsub_behaviour.hpp"
#include "libp2p/protocols/gossipsub/message_signing.hpp"
#include "libp2p/testing/raw_peer.hpp"
#include "swarm_fixture.hpp"

namespace libp2p::swarm::test {
namespace {

using libp2p::test::RawPeer;
using RawPeerPtr = std::shared_ptr<RawPeer>;

// No rule but the ones a test switches on.
SwarmConfig without_manager_rules() {
  SwarmConfig cfg;
  cfg.manager.max_inbound.reset();
  cfg.manager.max_inbound_per_ip.reset();
  cfg.manager.high_water.reset();
  cfg.manager.unused_connection_timeout.reset();
  return cfg;
}

PeerId peer_of(const crypto::Ed25519Keypair& key) { return PeerId::from_public_key(key.public_key()); }

awaitable<Result<RawPeerPtr>> connect_raw(const Multiaddr& to,
                                          crypto::Ed25519Keypair key = crypto::Ed25519Keypair::generate()) {
  co_return co_await RawPeer::connect(co_await asio::this_coro::executor, to, std::move(key));
}

// Waits until `cond` holds, checking every few milliseconds; false after `limit`.
template <class F>
awaitable<bool> eventually(F cond, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(5ms);
  }
  co_return true;
}

struct InboundLimitCase {
  const char* name;
  std::optional<uint32_t> max_inbound;
  std::optional<uint32_t> per_ip;
  bool per_ip_covers_loopback;
  size_t admitted;  // of four peers from 127.0.0.1
  // New connections a second, in total and per IP; no refill while the test runs.
  std::optional<ConnectionRate> rate = std::nullopt, rate_per_ip = std::nullopt;
};

class InboundLimits : public ::testing::TestWithParam<InboundLimitCase> {};

// A refused peer never gets to the Noise handshake; a closed connection gives its place back.
TEST_P(InboundLimits, PeersBeyondTheLimitAreRefusedAtAccept) {
  const auto& c = GetParam();
  asio::io_context io;
  SwarmConfig cfg = without_manager_rules();
  cfg.manager.max_inbound = c.max_inbound;
  cfg.manager.max_inbound_per_ip = c.per_ip;
  cfg.manager.per_ip_limit_covers_loopback = c.per_ip_covers_loopback;
  cfg.manager.inbound_rate = c.rate;
  cfg.manager.inbound_rate_per_ip = c.rate_per_ip;
  const bool closing_frees = !c.rate && !c.rate_per_ip;
  Peer server(io, {std::make_shared<EchoBehaviour>()}, cfg);
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await server.listen());
    std::vector<RawPeerPtr> in;
    size_t refused = 0;
    for (int i = 0; i < 4; ++i) {
      auto p = co_await connect_raw(server.listen_addr);
      if (p) in.push_back(*p);
      else ++refused;
    }
    EXPECT_EQ(in.size(), c.admitted);
    CO_ASSERT(co_await eventually([&] { return server.swarm->connection_count() == c.admitted; }));
    for (size_t i = 0; i < refused; ++i) {
      auto e = co_await next_of<IncomingConnectionError>(*server.swarm);
      CO_ASSERT(e.has_value());
      EXPECT_EQ(e->error.code(), Errc::limit_reached) << e->error.full();
      EXPECT_FALSE(e->peer.has_value()) << "refused only after the handshake";
    }
    if (refused == 0) co_return;
    in.front()->close();
    CO_ASSERT(co_await eventually([&] { return server.swarm->connection_count() == c.admitted - 1; }));
    auto again = co_await connect_raw(server.listen_addr);
    if (closing_frees) EXPECT_TRUE(again.has_value()) << "a closed connection gives its place back";
    else EXPECT_FALSE(again.has_value()) << "a closed connection gives no rate back";
  });
}

INSTANTIATE_TEST_SUITE_P(
    Swarm, InboundLimits,
    ::testing::Values(InboundLimitCase{"total", 2, std::nullopt, false, 2},
                      InboundLimitCase{"per_ip", std::nullopt, 3, true, 3},
                      InboundLimitCase{"per_ip_spares_loopback", std::nullopt, 1, false, 4},
                      InboundLimitCase{"total_and_per_ip", 2, 3, true, 2},
                      InboundLimitCase{"rate_per_ip", std::nullopt, std::nullopt, true, 3, std::nullopt, ConnectionRate{0.001, 3}},
                      InboundLimitCase{"rate_per_ip_spares_loopback", std::nullopt, std::nullopt, false, 4, std::nullopt,
                                       ConnectionRate{0.001, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Rates without sockets: who is admitted when, from two IPs and a relay.
TEST(ConnectionManager, InboundRatesRefillAndChargeOnlyWhatIsAdmitted) {
  ConnectionManagerConfig cfg;
  cfg.max_inbound.reset();
  cfg.max_inbound_per_ip = 3;
  cfg.inbound_rate = ConnectionRate{2, 4};         // all together: 4 at once, then 2 a second
  cfg.inbound_rate_per_ip = ConnectionRate{1, 2};  // one IP: 2 at once, then 1 a second
  ConnectionManager m(cfg);
  const auto a = *Multiaddr::parse("/ip4/10.0.0.1/tcp/4001");
  const auto b = *Multiaddr::parse("/ip4/10.0.0.2/tcp/4001");
  const auto relayed = *Multiaddr::parse("/ip4/10.0.0.3/tcp/4001/p2p/" +
                                         peer_of(crypto::Ed25519Keypair::generate()).to_string() + "/p2p-circuit");
  const auto t0 = ConnectionManager::Clock::now();
  struct Step {
    const char* what;
    const Multiaddr& from;
    std::chrono::milliseconds at;
    bool admitted;
  } steps[] = {
      {"a's burst", a, 0ms, true},
      {"a's burst", a, 0ms, true},
      {"past a's burst: the total keeps its token", a, 0ms, false},
      {"b has its own bucket", b, 0ms, true},
      {"the last of the total burst", relayed, 0ms, true},
      {"total spent", b, 0ms, false},
      {"half a second: one back in total, none yet for a", a, 500ms, false},
      {"b still had one of its own", b, 500ms, true},
      {"a second: one back for a and for the total", a, 1000ms, true},
      {"a's third at once: the count limit", a, 3000ms, false},
  };
  std::vector<InboundAdmission> held;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.what) + " at " + std::to_string(s.at.count()) + " ms");
    auto r = m.admit_inbound(s.from, t0 + s.at);
    EXPECT_EQ(r.has_value(), s.admitted) << (r ? std::string() : r.error().full());
    if (r) held.push_back(*r);
    else EXPECT_EQ(r.error().code(), Errc::limit_reached);
  }
  for (const auto& h : held) m.release(h);
  EXPECT_EQ(m.inbound(), 0u);
}

// Past the total rate nobody is refused: the swarm stops accepting, and the connections wait
// in the system's backlog until the rate has room for them.
TEST(ConnectionManager, PastTheInboundRateConnectionsWaitInTheBacklog) {
  asio::io_context io;
  SwarmConfig cfg = without_manager_rules();
  constexpr double kPerSecond = 4;
  cfg.manager.inbound_rate = ConnectionRate{kPerSecond, 2};
  Peer server(io, {std::make_shared<EchoBehaviour>()}, cfg);
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await server.listen());
    std::vector<RawPeerPtr> in;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
      auto p = co_await connect_raw(server.listen_addr);
      CO_ASSERT(p.has_value());
      in.push_back(*p);
    }
    // The burst at once, then one each quarter of a second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(2 / kPerSecond) - 50ms);
    CO_ASSERT(co_await eventually([&] { return server.swarm->connection_count() == 4; }));
    while (auto e = server.swarm->try_next_event())
      EXPECT_FALSE(std::holds_alternative<IncomingConnectionError>(*e)) << "a connection was refused";
  });
}

// Handshaking peers count too: silent TCP clients fill the inbound limit before any of
// them has finished Noise.
TEST(ConnectionManager, HandshakingConnectionsCountTowardsTheInboundLimit) {
  asio::io_context io;
  SwarmConfig cfg = without_manager_rules();
  cfg.manager.max_inbound = 2;
  Peer server(io, {std::make_shared<EchoBehaviour>()}, cfg);
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await server.listen());
    auto ep = server.listen_addr.tcp_endpoint();
    asio::ip::tcp::endpoint target(asio::ip::make_address(ep->ip), ep->port);
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s1(ex), s2(ex);
    co_await s1.async_connect(target, asio::use_awaitable);
    co_await s2.async_connect(target, asio::use_awaitable);
    CO_ASSERT(co_await next_of<IncomingConnection>(*server.swarm));
    CO_ASSERT(co_await next_of<IncomingConnection>(*server.swarm));
    auto p = co_await connect_raw(server.listen_addr);
    EXPECT_FALSE(p.has_value());
    auto e = co_await next_of<IncomingConnectionError>(*server.swarm);
    CO_ASSERT(e.has_value());
    EXPECT_EQ(e->error.code(), Errc::limit_reached);
  });
}

// Above the high water mark the idle connections go first; protected peers and connections
// with a stream in use stay, even below the low water mark.
TEST(ConnectionManager, TrimmingKeepsProtectedAndBusyConnections) {
  asio::io_context io;
  SwarmConfig cfg = without_manager_rules();
  cfg.manager.high_water = 3;
  cfg.manager.low_water = 1;
  cfg.manager.grace_period = 0ms;
  auto echo = std::make_shared<EchoBehaviour>("/echo/1.0.0", true);
  Peer server(io, {echo}, cfg);
  auto seed_key = crypto::Ed25519Keypair::generate();
  server.swarm->protect_peer(peer_of(seed_key));
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await server.listen());
    auto seed = co_await connect_raw(server.listen_addr, seed_key);
    CO_ASSERT(seed.has_value());
    auto busy = co_await connect_raw(server.listen_addr);
    CO_ASSERT(busy.has_value());
    auto held = co_await (*busy)->open("/echo/1.0.0");  // kept open: a stream in use
    CO_ASSERT(held.has_value());
    CO_ASSERT(co_await eventually([&] { return echo->inbound_streams() == 1; }));
    auto idle1 = co_await connect_raw(server.listen_addr);
    CO_ASSERT(idle1.has_value());
    CO_ASSERT(co_await eventually([&] { return server.swarm->connection_count() == 3; }));

    // The fourth connection crosses the high water mark.
    auto idle2 = co_await connect_raw(server.listen_addr);
    CO_ASSERT(idle2.has_value());
    CO_ASSERT(co_await eventually([&] { return server.swarm->connection_count() == 2; }));
    EXPECT_TRUE(server.swarm->is_connected(peer_of(seed_key)));
    auto peers = server.swarm->connected_peers();
    EXPECT_EQ(peers.size(), 2u);
    // The busy connection is still there: its stream still echoes.
    const std::string text = "still here";
    CO_ASSERT((co_await (*held)->write_all(as_bytes(text))).has_value());
    std::vector<uint8_t> buf(64);
    auto n = co_await (*held)->read_some(buf);
    CO_ASSERT(n.has_value());
    EXPECT_EQ(as_string(BytesView(buf.data(), *n)), text);
  });
}

// Gossipsub keeps every connection alive; a peer that holds nothing but a gossip stream
// and stays silent is closed after the idle time all the same. Protected peers and peers
// with a stream in use are not.
TEST(ConnectionManager, IdleConnectionsCloseDespiteGossipKeepingThemAlive) {
  asio::io_context io;
  SwarmConfig cfg = without_manager_rules();
  cfg.manager.unused_connection_timeout = 300ms;
  cfg.manager.background_protocols = {std::string(gossipsub::kProtocolV11), std::string(gossipsub::kProtocolV10)};
  auto server_key = crypto::Ed25519Keypair::generate();
  auto gossip = std::make_shared<gossipsub::GossipsubBehaviour>(gossipsub::GossipsubConfig{},
                                                                gossipsub::MessageAuthor::from_ed25519(server_key));
  auto echo = std::make_shared<EchoBehaviour>("/echo/1.0.0", false);
  Peer server(io, {gossip, echo}, cfg);
  auto seed_key = crypto::Ed25519Keypair::generate();
  server.swarm->protect_peer(peer_of(seed_key));
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await server.listen());
    auto seed = co_await connect_raw(server.listen_addr, seed_key);
    CO_ASSERT(seed.has_value());
    auto busy = co_await connect_raw(server.listen_addr);
    CO_ASSERT(busy.has_value());
    auto held = co_await (*busy)->open("/echo/1.0.0");
    CO_ASSERT(held.has_value());
    auto silent_key = crypto::Ed25519Keypair::generate();
    auto silent = co_await connect_raw(server.listen_addr, silent_key);
    CO_ASSERT(silent.has_value());
    auto gossip_stream = co_await (*silent)->open(std::string(gossipsub::kProtocolV11));
    CO_ASSERT(gossip_stream.has_value());

    auto closed = co_await next_of<ConnectionClosed>(*server.swarm, 10s);
    CO_ASSERT(closed.has_value());
    EXPECT_EQ(closed->peer, peer_of(silent_key));
    EXPECT_TRUE(server.swarm->is_connected(peer_of(seed_key)));
    EXPECT_EQ(server.swarm->connection_count(), 2u);
  });
}

// A member that asks the swarm to keep some peers, as Kademlia does its closest ones.
class KeepingMember final : public NetworkBehaviour {
 public:
  std::vector<PeerId> keep;
  std::vector<PeerId> peers_worth_keeping() const override { return keep; }
};

awaitable<bool> echoes(ByteStream& s) {
  const std::string text = "still here";
  if (!co_await s.write_all(as_bytes(text))) co_return false;
  std::vector<uint8_t> buf(64);
  auto n = co_await s.read_some(buf);
  co_return n && as_string(BytesView(buf.data(), *n)) == text;
}

// Above the high water mark trim closes by value: the remote's dials go first, while a
// connection we dialled, a seed and a peer a member keeps stay, though they are the oldest
// and none of them carries a stream.
TEST(ConnectionManager, TrimClosesInboundConnectionsBeforeOwnDialsSeedsAndKeptPeers) {
  asio::io_context io;
  SwarmConfig cfg = without_manager_rules();
  cfg.manager.high_water = 4;
  cfg.manager.low_water = 3;
  cfg.manager.grace_period = 0ms;
  auto keeper = std::make_shared<KeepingMember>();
  Peer server(io, {std::make_shared<EchoBehaviour>(), keeper}, cfg);
  Peer dialled(io, {std::make_shared<EchoBehaviour>()});
  auto seed_key = crypto::Ed25519Keypair::generate();
  auto kept_key = crypto::Ed25519Keypair::generate();
  server.swarm->protect_peer(peer_of(seed_key));
  keeper->keep = {peer_of(kept_key)};
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await server.listen());
    CO_ASSERT(co_await dialled.listen());
    // Oldest first: the one we dialled, then the kept peer and the seed, then two others.
    CO_ASSERT(server.swarm->dial(DialOpts::peer_address(dialled.listen_addr.with_p2p(dialled.id()))).has_value());
    CO_ASSERT(co_await eventually([&] { return server.swarm->connection_count() == 1; }));
    auto kept = co_await connect_raw(server.listen_addr, kept_key);
    CO_ASSERT(kept.has_value());
    auto seed = co_await connect_raw(server.listen_addr, seed_key);
    CO_ASSERT(seed.has_value());
    auto other1 = co_await connect_raw(server.listen_addr);
    CO_ASSERT(other1.has_value());
    CO_ASSERT(co_await eventually([&] { return server.swarm->connection_count() == 4; }));
    auto other2 = co_await connect_raw(server.listen_addr);  // past the high water mark
    CO_ASSERT(other2.has_value());

    CO_ASSERT(co_await eventually([&] { return server.swarm->connection_count() == 3; }));
    EXPECT_TRUE(server.swarm->is_connected(dialled.id()));
    EXPECT_TRUE(server.swarm->is_connected(peer_of(seed_key)));
    EXPECT_TRUE(server.swarm->is_connected(peer_of(kept_key)));
  });
}

struct InboundUseCase {
  const char* name;
  bool per_ip_covers_loopback;
  size_t credited_per_ip;
  size_t remaining;  // of four connections from 127.0.0.1, three holding a stream
};

class InboundUse : public ::testing::TestWithParam<InboundUseCase> {};

// Streams the remote opened and holds keep a connection from trim only within the bound per
// IP, for the connections it used last: four connections from one IP, past a high water
// mark of three, three of them holding an echo stream. Loopback is spared as by the per-IP
// limits, unless they cover it.
TEST_P(InboundUse, StreamsTheRemoteHoldsProtectOnlyABoundedShareFromTrim) {
  const auto& c = GetParam();
  asio::io_context io;
  SwarmConfig cfg = without_manager_rules();
  cfg.manager.high_water = 3;
  cfg.manager.low_water = 2;
  cfg.manager.grace_period = 0ms;
  cfg.manager.per_ip_limit_covers_loopback = c.per_ip_covers_loopback;
  cfg.manager.inbound_use_credited_per_ip = c.credited_per_ip;
  auto echo = std::make_shared<EchoBehaviour>("/echo/1.0.0", true);
  Peer server(io, {echo}, cfg);
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await server.listen());
    std::vector<RawPeerPtr> peers;
    std::vector<ByteStreamPtr> held;
    for (int i = 0; i < 3; ++i) {
      auto p = co_await connect_raw(server.listen_addr);
      CO_ASSERT(p.has_value());
      auto s = co_await (*p)->open("/echo/1.0.0");
      CO_ASSERT(s.has_value());
      CO_ASSERT(co_await echoes(**s));  // the server has it: used in this order
      peers.push_back(*p);
      held.push_back(std::move(*s));
    }
    auto fourth = co_await connect_raw(server.listen_addr);
    CO_ASSERT(fourth.has_value());
    CO_ASSERT(co_await eventually([&] { return server.swarm->connection_count() == c.remaining; }));
    // The one used last is kept in every case, and its stream still works; one trim closed
    // all it closes at once.
    CO_ASSERT(co_await echoes(*held.back()));
    EXPECT_EQ(server.swarm->connection_count(), c.remaining);
  });
}

INSTANTIATE_TEST_SUITE_P(ConnectionManager, InboundUse,
                         ::testing::Values(InboundUseCase{"one_credited", true, 1, 2},
                                           InboundUseCase{"all_three_credited", true, 3, 3},
                                           InboundUseCase{"loopback_spared", false, 1, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The unused rule too: two connections from one IP hold a stream each, and only the one
// used last counts as used, so the other is closed as unused.
TEST(ConnectionManager, StreamsTheRemoteHoldsKeepOnlyABoundedShareFromTheUnusedRule) {
  asio::io_context io;
  SwarmConfig cfg = without_manager_rules();
  cfg.manager.unused_connection_timeout = 300ms;
  cfg.manager.per_ip_limit_covers_loopback = true;
  cfg.manager.inbound_use_credited_per_ip = 1;
  auto echo = std::make_shared<EchoBehaviour>("/echo/1.0.0", true);
  Peer server(io, {echo}, cfg);
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await server.listen());
    auto first_key = crypto::Ed25519Keypair::generate();
    auto first = co_await connect_raw(server.listen_addr, first_key);
    CO_ASSERT(first.has_value());
    auto first_stream = co_await (*first)->open("/echo/1.0.0");
    CO_ASSERT(first_stream.has_value());
    CO_ASSERT(co_await echoes(**first_stream));
    auto second = co_await connect_raw(server.listen_addr);
    CO_ASSERT(second.has_value());
    auto second_stream = co_await (*second)->open("/echo/1.0.0");
    CO_ASSERT(second_stream.has_value());
    CO_ASSERT(co_await echoes(**second_stream));

    auto closed = co_await next_of<ConnectionClosed>(*server.swarm, 10s);
    CO_ASSERT(closed.has_value());
    EXPECT_EQ(closed->peer, peer_of(first_key));
    EXPECT_EQ(server.swarm->connection_count(), 1u);
    EXPECT_TRUE(co_await echoes(**second_stream));
  });
}

awaitable<std::optional<SwarmEvent>> next_any(Swarm& s, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (next_event_opt(s) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sets the soft descriptor limit for one test and puts the old one back.
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit r = saved_;
    r.rlim_cur = std::min(soft, saved_.rlim_max);
    ok_ = setrlimit(RLIMIT_NOFILE, &r) == 0;
  }
  ~SoftDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// A flood of connections that never finish their handshake, in a process with few
// descriptors to spare: the swarm holds no more than its inbound limit, so the process can
// still open files and serve on other sockets, and the swarm takes peers again afterwards.
TEST(ConnectionManager, ConnectionFloodLeavesDescriptorsForTheRestOfTheProcess) {
  constexpr size_t kFlood = 120;
  constexpr uint32_t kMaxInbound = 30;
  asio::io_context io;
  SwarmConfig cfg = without_manager_rules();
  cfg.manager.max_inbound = kMaxInbound;
  cfg.upgrade.timeout = 60s;  // the flood stays handshaking for the whole test
  Peer server(io, {std::make_shared<EchoBehaviour>()}, cfg);
  std::optional<SoftDescriptorLimit> limit;
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await server.listen());
    // The flood's own sockets, the inbound limit and a few more: not enough for the swarm
    // to take the whole flood.
    limit.emplace(open_descriptors() + kFlood + kMaxInbound + 40);
    CO_ASSERT(limit->ok());
    auto ep = server.listen_addr.tcp_endpoint();
    asio::ip::tcp::endpoint target(asio::ip::make_address(ep->ip), ep->port);
    auto ex = co_await asio::this_coro::executor;
    std::vector<asio::ip::tcp::socket> flood;
    for (size_t i = 0; i < kFlood; ++i) {
      flood.emplace_back(ex);
      // A refused one may be reset before its connect is seen to complete.
      co_await flood.back().async_connect(target, asio::as_tuple(asio::use_awaitable));
    }
    size_t taken = 0, refused = 0;
    while (taken + refused < kFlood) {
      auto ev = co_await next_any(*server.swarm, 10s);
      CO_ASSERT(ev.has_value());
      if (std::holds_alternative<IncomingConnection>(*ev)) ++taken;
      if (auto* e = std::get_if<IncomingConnectionError>(&*ev)) {
        EXPECT_EQ(e->error.code(), Errc::limit_reached);
        ++refused;
      }
    }
    EXPECT_EQ(taken, kMaxInbound);

    // The rest of the process still has descriptors: a file, a listener and its client.
    auto f = std::unique_ptr<FILE, int (*)(FILE*)>(std::fopen("/dev/null", "r"), &std::fclose);
    EXPECT_TRUE(f != nullptr);
    asio::ip::tcp::acceptor other(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(other.local_endpoint(), asio::use_awaitable);
    auto [aec, accepted] = co_await other.async_accept(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(aec) << aec.message();

    // Once the flood is gone the swarm takes an honest peer again.
    flood.clear();
    for (size_t ended = 0; ended < taken;) {
      auto e = co_await next_of<IncomingConnectionError>(*server.swarm);
      CO_ASSERT(e.has_value());
      ++ended;
    }
    auto honest = co_await connect_raw(server.listen_addr);
    EXPECT_TRUE(honest.has_value()) << (honest ? "" : honest.error().full());
  }, 60s);
}

}  // namespace
}  // namespace libp2p::swarm::test
