// TcpTransport on real sockets.

#include "libp2p/transport/tcp_transport.hpp"
#include "libp2p/testing/free_port.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/ip/tcp.hpp>

#include "swarm_fixture.hpp"

namespace libp2p::swarm::test {
namespace {

// Keeps the order of the events and drops every other kind, so a result shorter than its input
// shows that something besides a new address was reported.
std::vector<Multiaddr> collect_addresses(std::vector<ListenerEvent>& events) {
  std::vector<Multiaddr> out;
  for (auto& e : events)
    if (auto* a = std::get_if<ListenerNewAddress>(&e)) out.push_back(a->address);
  return out;
}

// Counts AF_INET entries, and getifaddrs gives one entry per address: an interface with two IPv4
// addresses adds 2. An entry may have a null ifa_addr, hence the check before the family is read.
// A failed call yields 0.
size_t count_ipv4_interfaces() {
  size_t n = 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) ++n;
  freeifaddrs(list);
  return n;
}

// can_handle judges the form of the address, not whether a dial would work: the dns4 form is
// accepted here, while DialFailuresAreClearErrors expects dialling such a name to fail as
// unsupported.
TEST(TcpTransport, HandlesIpAndNameAddressesButNotCircuits) {
  asio::io_context io;
  TcpTransport t(io.get_executor());
  EXPECT_TRUE(t.can_handle(addr("/ip4/1.2.3.4/tcp/5")));
  EXPECT_TRUE(t.can_handle(addr("/ip6/::1/tcp/5")));
  EXPECT_TRUE(t.can_handle(addr("/ip4/1.2.3.4/tcp/5/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA")));
  EXPECT_TRUE(t.can_handle(addr("/dns4/example.com/tcp/5")));
  EXPECT_FALSE(t.can_handle(addr("/ip4/1.2.3.4/udp/5")));
  EXPECT_FALSE(t.can_handle(addr(
      "/ip4/1.2.3.4/tcp/5/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit")));
}

TEST(TcpTransport, ListenReportsRealPortAndDialConnectsFromTheListenPort) {
  asio::io_context io;
  auto dialer = std::make_shared<TcpTransport>(io.get_executor());
  auto listener = std::make_shared<TcpTransport>(io.get_executor());
  run_test(io, [&]() -> awaitable<void> {
    auto first_address = [](Listener& l) -> awaitable<Multiaddr> {
      auto e = co_await l.next();
      if (!e || !std::holds_alternative<ListenerNewAddress>(*e)) co_return Multiaddr{};
      co_return std::get<ListenerNewAddress>(*e).address;
    };
    auto l = listener->listen(addr("/ip4/127.0.0.1/tcp/0"));
    // The dialer listens as well, and before it dials, because the port of this listener is the
    // one its outbound socket is expected to use.
    auto own = dialer->listen(addr("/ip4/127.0.0.1/tcp/0"));
    CO_ASSERT(l.has_value() && own.has_value());
    // Taking the address event first does two jobs: it turns port 0 into the port really bound,
    // and it leaves the connection as the event that the later next() returns.
    auto target = co_await first_address(**l);
    auto own_addr = co_await first_address(**own);
    auto ep = target.tcp_endpoint();
    CO_ASSERT(ep.has_value());
    EXPECT_EQ(ep->ip, "127.0.0.1");
    EXPECT_NE(ep->port, 0);

    auto dialed = co_await dialer->dial(target, co_await asio::this_coro::executor);
    CO_ASSERT(dialed.has_value());
    // The dial can finish before this call, since the kernel completes the TCP handshake for a
    // listening socket without waiting for an accept.
    auto accepted = co_await (*l)->next();
    CO_ASSERT(accepted.has_value());
    // Points into `accepted`, which must therefore outlive every use of `raw`.
    auto* raw = std::get_if<RawConnection>(&*accepted);
    CO_ASSERT(raw != nullptr);
    // Port reuse: the outbound socket was bound to the dialer's listen port.
    EXPECT_EQ(dialed->local_addr, own_addr);
    EXPECT_EQ(raw->remote_addr, own_addr);
    EXPECT_EQ(raw->local_addr, target);
    EXPECT_EQ(dialed->remote_addr, target);

    CO_ASSERT((co_await dialed->stream->write_all(as_bytes("hi"))).has_value());
    uint8_t buf[2];
    // TCP may deliver the two bytes separately, so the read has to go on until the buffer is full.
    CO_ASSERT((co_await read_exact(*raw->stream, buf)).has_value());
    EXPECT_EQ(as_string(BytesView(buf, 2)), "hi");
  });
}

TEST(TcpTransport, ListenOnAllInterfacesReportsOneAddressPerIpv4Interface) {
  asio::io_context io;
  TcpTransport t(io.get_executor());
  auto l = t.listen(addr("/ip4/0.0.0.0/tcp/0"));
  ASSERT_TRUE(l.has_value()) << l.error().full();
  std::vector<ListenerEvent> events;
  run_test(io, [&]() -> awaitable<void> {
    // Asks for exactly one event per counted address. Nothing dials this listener, so one more
    // next() would have no connection to return.
    for (size_t i = 0; i < count_ipv4_interfaces(); ++i) {
      auto e = co_await (*l)->next();
      CO_ASSERT(e.has_value());
      events.push_back(std::move(*e));
    }
  });
  auto addrs = collect_addresses(events);
  ASSERT_EQ(addrs.size(), count_ipv4_interfaces());
  // Guards addrs[0] below; if the count were 0, the size comparison alone would pass with an empty
  // list.
  ASSERT_FALSE(addrs.empty());
  uint16_t port = addrs[0].tcp_endpoint()->port;
  EXPECT_NE(port, 0);
  bool has_loopback = false;
  for (auto& a : addrs) {
    auto ep = a.tcp_endpoint();
    ASSERT_TRUE(ep.has_value());
    // A single listen on port 0 must give one port shared by all reported addresses, so the first
    // one serves as the reference.
    EXPECT_EQ(ep->port, port);
    EXPECT_FALSE(ep->v6);
    has_loopback |= ep->ip == "127.0.0.1";
  }
  EXPECT_TRUE(has_loopback);
}

TEST(TcpTransport, DialFailuresAreClearErrors) {
  asio::io_context io;
  auto t = std::make_shared<TcpTransport>(io.get_executor());
  const uint16_t closed_port = libp2p::test::closed_port();
  struct Case {
    std::string address;
    Errc code;
    // A fragment that must occur somewhere in the full error text, so the rest of the message can
    // vary.
    std::string words;
  };
  std::vector<Case> cases = {
      {"/dns4/localhost/tcp/4001", Errc::unsupported, "name resolution is not supported"},
      {"/ip4/127.0.0.1/tcp/" + std::to_string(closed_port), Errc::io, "tcp connect"},
      {"/ip4/127.0.0.1/udp/4001", Errc::invalid_input, "not a tcp address"},
  };
  run_test(io, [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto r = co_await t->dial(addr(c.address), co_await asio::this_coro::executor);
      EXPECT_FALSE(r.has_value()) << c.address;
      // EXPECT_FALSE records a failure but does not stop, and a successful result has no error()
      // to read, so the loop moves on to the next case.
      if (r) continue;
      EXPECT_EQ(r.error().code(), c.code) << c.address << ": " << r.error().full();
      EXPECT_NE(r.error().full().find(c.words), std::string::npos) << r.error().full();
    }
  });
}

TEST(TcpTransport, ListenOnAPortInUseFails) {
  asio::io_context io;
  TcpTransport a(io.get_executor()), b(io.get_executor());
  auto first = a.listen(addr("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(first.has_value());
  Multiaddr bound;
  run_test(io, [&]() -> awaitable<void> {
    auto e = co_await (*first)->next();
    CO_ASSERT(e.has_value());
    bound = std::get<ListenerNewAddress>(*e).address;
  });
  // `first` is still in scope and holds the port. `bound` carries the real port number; repeating
  // the port 0 address would just get another free port.
  auto second = b.listen(bound);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().full().find("tcp listen on"), std::string::npos) << second.error().full();
}

}  // namespace
}  // namespace libp2p::swarm::test
