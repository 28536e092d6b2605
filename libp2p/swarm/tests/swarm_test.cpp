// Several swarms in one process, talking over 127.0.0.1.

#include "libp2p/swarm/swarm.hpp"
#include "libp2p/testing/free_port.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "libp2p/transport/tcp_stream.hpp"
#include "libp2p/transport/tcp_transport.hpp"
#include "libp2p/transport/upgrader.hpp"

#include "libp2p/testing/blackhole_listener.hpp"
#include "swarm_fixture.hpp"

namespace libp2p::swarm::test {
namespace {

using Members = std::vector<NetworkBehaviourPtr>;

// A member with no protocol of its own; tests script what it does.
class ScriptedMember : public NetworkBehaviour {
 public:
  // Asked for inbound and outbound connections alike; returning an error refuses the connection.
  std::function<Result<void>(const EstablishedConnection&)> on_established = [](auto&) { return Result<void>{}; };
  std::function<void(const FromSwarm&)> on_event = [](auto&) {};
  // Given out for every pending dial, whatever peer it is for; empty means this member adds no
  // address.
  std::vector<Multiaddr> addresses_for_dial;

  Result<ConnectionHandlerPtr> handle_established_inbound_connection(const EstablishedConnection& c) override {
    return established(c);
  }
  Result<ConnectionHandlerPtr> handle_established_outbound_connection(const EstablishedConnection& c) override {
    return established(c);
  }
  Result<std::vector<Multiaddr>> handle_pending_outbound_connection(ConnectionId id, const std::optional<PeerId>&,
                                                                    std::span<const Multiaddr>) override {
    pending_ids.push_back(id);
    return addresses_for_dial;
  }
  std::vector<ConnectionId> pending_ids;  // as handle_pending_outbound_connection heard them
  void on_swarm_event(const FromSwarm& e) override { on_event(e); }

  using NetworkBehaviour::dial;
  using NetworkBehaviour::emit_event;

 private:
  Result<ConnectionHandlerPtr> established(const EstablishedConnection& c) {
    // Counted before the script runs, so a refusal counts too, and 0 means the member was not
    // asked at all.
    ++asked;
    if (auto r = on_established(c); !r) return fail(std::move(r).error());
    // An accepted connection gets a null handler pointer, since this member has no protocol to
    // serve on it.
    return ConnectionHandlerPtr{};
  }

 public:
  int asked = 0;
};

// Counts IPv4 addresses rather than interfaces: getifaddrs lists one entry per address, so an
// interface with two IPv4 addresses adds 2. On failure the result is 0, which makes the listen
// test below collect nothing and fail on its empty list.
size_t ipv4_interface_count() {
  size_t n = 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) ++n;
  freeifaddrs(list);
  return n;
}

uint16_t closed_port(asio::io_context&) { return libp2p::test::closed_port(); }

// Follows num_established at the dialer through 1, 2 and back to 1. The count in an event includes
// the connection just opened and leaves out the one just closed.
TEST(Swarm, DialByAddressBothSidesSeeTheConnection) {
  asio::io_context io;
  Peer a(io, {std::make_shared<EchoBehaviour>()});
  Peer b(io, {std::make_shared<EchoBehaviour>()});
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await a.listen());
    CO_ASSERT(co_await b.listen());
    auto id = a.swarm->dial(b.listen_addr);
    CO_ASSERT(id.has_value());

    auto at_a = co_await next_of<ConnectionEstablished>(*a.swarm);
    // Each swarm queues its own events, so waiting at `a` first loses nothing that `b` has raised
    // in the meantime.
    auto at_b = co_await next_of<ConnectionEstablished>(*b.swarm);
    CO_ASSERT(at_a && at_b);
    EXPECT_EQ(at_a->peer, b.id());
    EXPECT_EQ(at_a->connection_id, *id);
    EXPECT_EQ(at_a->endpoint.role, Role::dialer);
    EXPECT_EQ(at_a->endpoint.remote_addr, b.listen_addr);
    EXPECT_EQ(at_a->num_established, 1u);
    EXPECT_FALSE(at_a->limited);

    EXPECT_EQ(at_b->peer, a.id());
    EXPECT_EQ(at_b->endpoint.role, Role::listener);
    EXPECT_EQ(at_b->endpoint.local_addr, b.listen_addr);
    // The dialer's socket shares its listen port, so the send-back address is dialable.
    EXPECT_EQ(at_b->endpoint.remote_addr, a.listen_addr);
    EXPECT_TRUE(a.swarm->is_connected(b.id()));
    EXPECT_TRUE(b.swarm->is_connected(a.id()));

    // A second connection to the same peer counts up; closing one counts down.
    auto second = a.swarm->dial(b.listen_addr);
    CO_ASSERT(second.has_value());
    auto again = co_await next_of<ConnectionEstablished>(*a.swarm);
    CO_ASSERT(again.has_value());
    EXPECT_EQ(again->num_established, 2u);
    EXPECT_TRUE(a.swarm->close_connection(*second));
    auto closed = co_await next_of<ConnectionClosed>(*a.swarm);
    CO_ASSERT(closed.has_value());
    EXPECT_EQ(closed->connection_id, *second);
    EXPECT_EQ(closed->num_established, 1u);
    // A close asked for on this side carries no cause.
    EXPECT_FALSE(closed->cause.has_value());
    // The event of the second connection is still queued at `b`; next_of skips it on the way to
    // the close.
    auto closed_at_b = co_await next_of<ConnectionClosed>(*b.swarm);
    CO_ASSERT(closed_at_b.has_value());
    EXPECT_EQ(closed_at_b->num_established, 1u);
  });
}

TEST(Swarm, DialByPeerIdUsesMemberAddressesInMemberOrder) {
  asio::io_context io;
  auto first = std::make_shared<ScriptedMember>();
  auto second = std::make_shared<ScriptedMember>();
  Peer a(io, {first, second});
  Peer b(io, {std::make_shared<EchoBehaviour>()});
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await b.listen());
    auto dead = addr("/ip4/127.0.0.1/tcp/" + std::to_string(closed_port(io)));
    // The first member's address refuses the connection and the second's accepts, so the dial
    // succeeds only if it uses the addresses of both members.
    first->addresses_for_dial = {dead};
    second->addresses_for_dial = {b.listen_addr};

    auto id = a.swarm->dial(b.id());
    // Having an id means only that the dial has started; its outcome comes later as an event.
    CO_ASSERT(id.has_value());
    auto est = co_await next_of<ConnectionEstablished>(*a.swarm);
    CO_ASSERT(est.has_value());
    EXPECT_EQ(est->peer, b.id());
    EXPECT_EQ(est->endpoint.remote_addr, b.listen_addr);

    // Connected now: the default condition refuses a second dial of the peer.
    auto again = a.swarm->dial(b.id());
    // A connection to `b` is open and a dial by plain peer id carries the default condition, so it
    // is turned down in the call itself.
    EXPECT_FALSE(again.has_value());

    // All addresses failing: one error naming each attempt, first member's first.
    auto c_first = std::make_shared<ScriptedMember>();
    auto c_second = std::make_shared<ScriptedMember>();
    Peer c(io, {c_first, c_second});
    auto dead2 = addr("/ip4/127.0.0.1/tcp/" + std::to_string(closed_port(io)));
    c_first->addresses_for_dial = {dead};
    c_second->addresses_for_dial = {dead2};
    auto stranger = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
    auto id2 = c.swarm->dial(stranger);
    CO_ASSERT(id2.has_value());
    auto err = co_await next_of<OutgoingConnectionError>(*c.swarm);
    CO_ASSERT(err.has_value());
    EXPECT_EQ(err->connection_id, *id2);
    EXPECT_EQ(err->peer, stranger);
    // Checked with CO_ASSERT because the lines below index the list; a shorter one must end the
    // body here.
    CO_ASSERT(err->attempts.size() == 2);
    EXPECT_EQ(err->attempts[0].address, dead);
    EXPECT_EQ(err->attempts[1].address, dead2);
    EXPECT_NE(err->error.full().find("all 2 addresses failed"), std::string::npos) << err->error.full();
  });
}

// The io_context is never run here, so what is checked has to happen inside the dial() call
// itself: the returned error and the member's notification.
TEST(Swarm, DialsThatCannotStartFailAtOnce) {
  asio::io_context io;
  auto member = std::make_shared<ScriptedMember>();
  // Declared before the Peer, so it is destroyed after the swarm that reports into it.
  std::vector<FromSwarm> seen;
  member->on_event = [&](const FromSwarm& e) { seen.push_back(e); };
  Peer a(io, {member});
  auto nobody = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());

  // Neither the call nor the member supplies an address, so there is nothing to try.
  auto no_addresses = a.swarm->dial(nobody);
  ASSERT_FALSE(no_addresses.has_value());
  EXPECT_NE(no_addresses.error().full().find("no addresses known"), std::string::npos);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<OutgoingConnectionError>(seen[0]));  // members hear of it

  // An address is given, so it is the swarm's own id that makes the input invalid, not a lack of
  // addresses.
  auto self = a.swarm->dial(DialOpts::peer_id(a.id(), {addr("/ip4/127.0.0.1/tcp/1")}));
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().code(), Errc::invalid_input);
}

TEST(Swarm, WrongPeerIdFailsWithMismatchAndLeavesNothingOpen) {
  asio::io_context io;
  Peer a(io, {std::make_shared<EchoBehaviour>()});
  Peer b(io, {std::make_shared<EchoBehaviour>()});
  auto other = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await b.listen());
    // The /p2p part of the address sets the identity the dial expects, and `b` proves a different
    // one.
    auto id = a.swarm->dial(b.listen_addr.with_p2p(other));
    CO_ASSERT(id.has_value());
    auto err = co_await next_of<OutgoingConnectionError>(*a.swarm);
    CO_ASSERT(err.has_value());
    EXPECT_EQ(err->error.code(), Errc::peer_id_mismatch) << err->error.full();
    // The error names the peer that was asked for, not the one that answered.
    EXPECT_EQ(err->peer, other);
    // The listening side reports a failure of its own. Waiting for both errors before reading the
    // counts lets each swarm finish with the attempt.
    auto in_err = co_await next_of<IncomingConnectionError>(*b.swarm);
    CO_ASSERT(in_err.has_value());
    EXPECT_EQ(a.swarm->connection_count(), 0u);
    EXPECT_EQ(b.swarm->connection_count(), 0u);

    // The right id in the address works.
    CO_ASSERT(a.swarm->dial(b.listen_addr.with_p2p(b.id())).has_value());
    auto est = co_await next_of<ConnectionEstablished>(*a.swarm);
    CO_ASSERT(est.has_value());
    EXPECT_EQ(est->peer, b.id());
  });
}

// A hole punch is a TCP simultaneous open: both ends dialled, and one of them upgrades in
// the listener's part. Here the remote end is a raw socket upgraded as the dialler.
TEST(Swarm, DialUpgradedAsListenerMeetsADiallerAndStillChecksTheIdentity) {
  asio::io_context io;
  Peer a(io, {std::make_shared<EchoBehaviour>()});
  auto remote_key = crypto::Ed25519Keypair::generate();
  auto remote_id = PeerId::from_public_key(remote_key.public_key());
  Upgrader remote(remote_key);
  // Port 0 lets the system choose; the target address below is built from the port actually bound.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto target = Multiaddr::from_tcp("127.0.0.1", acceptor.local_endpoint().port());

  auto dial_as_listener = [&](PeerId expected) {
    DialOpts o = DialOpts::peer_id(expected, {target});
    // Keeps the dial to `target` alone, with no addresses added by members.
    o.extend_addresses_through_behaviour = false;
    o.condition = PeerCondition::always;
    // Swaps only the part played in the upgrade; `a` still makes the TCP connection, and the raw
    // end accepts it.
    o.upgrade_as_listener = true;
    return a.swarm->dial(std::move(o));
  };
  // Accepts the TCP connection but upgrades it as the dialling part, the counterpart of
  // upgrade_as_listener. If both ends took the same part, the handshake could not complete.
  auto remote_side = [&]() -> awaitable<Result<MuxedConnection>> {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Errc::io, ec.message());
    RawConnection raw{std::make_unique<TcpStream>(std::move(sock)), Multiaddr{}, Multiaddr{}};
    co_return co_await remote.upgrade_outbound(std::move(raw), a.id(), co_await asio::this_coro::executor);
  };

  run_test(io, [&]() -> awaitable<void> {
    // The dial only starts here. It moves on while the body is suspended in remote_side(), as both
    // run on the same io_context.
    CO_ASSERT(dial_as_listener(remote_id).has_value());
    auto up = co_await remote_side();
    CO_ASSERT(up.has_value());
    EXPECT_EQ(up->remote_peer, a.id());
    auto est = co_await next_of<ConnectionEstablished>(*a.swarm);
    CO_ASSERT(est.has_value());
    EXPECT_EQ(est->peer, remote_id);
    // Streams work in both directions: the two ends took different yamux parts.
    auto s = co_await up->session->open_stream();
    EXPECT_TRUE(s.has_value());
    up->session->close();

    // A remote with another identity is refused, as on an ordinary dial.
    auto other = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
    CO_ASSERT(dial_as_listener(other).has_value());
    // Whether the remote's own upgrade succeeds is left open: it is `a` that finds the wrong
    // identity, perhaps after the remote has finished its part. Hence the check before closing
    // below.
    auto second = co_await remote_side();
    auto err = co_await next_of<OutgoingConnectionError>(*a.swarm);
    CO_ASSERT(err.has_value());
    EXPECT_EQ(err->error.code(), Errc::peer_id_mismatch) << err->error.full();
    EXPECT_NE(err->error.full().find("peer id mismatch: expected " + other.to_string()), std::string::npos)
        << err->error.full();
    if (second) second->session->close();
  });
}

// A refused TCP connect is not an error of the dial() call: the call returns an id, and the
// failure arrives as an event under the same id.
TEST(Swarm, DialToClosedPortReportsTheError) {
  asio::io_context io;
  Peer a(io, {std::make_shared<EchoBehaviour>()});
  auto dead = addr("/ip4/127.0.0.1/tcp/" + std::to_string(closed_port(io)));
  run_test(io, [&]() -> awaitable<void> {
    auto id = a.swarm->dial(dead);
    CO_ASSERT(id.has_value());
    auto err = co_await next_of<OutgoingConnectionError>(*a.swarm);
    CO_ASSERT(err.has_value());
    EXPECT_EQ(err->connection_id, *id);
    // The address has no /p2p part and no handshake took place, so there is no peer to name.
    EXPECT_FALSE(err->peer.has_value());
    EXPECT_EQ(err->error.code(), Errc::io);
    EXPECT_NE(err->error.full().find("tcp connect to " + dead.to_string()), std::string::npos) << err->error.full();
  });
}

// Both members have a handler on the one connection, so only the negotiated protocol can decide
// which of them gets the stream.
TEST(Swarm, InboundStreamsReachTheHandlerOfTheirProtocol) {
  asio::io_context io;
  auto a_one = std::make_shared<EchoBehaviour>("/one/1.0.0");
  auto a_two = std::make_shared<EchoBehaviour>("/two/1.0.0");
  auto b_one = std::make_shared<EchoBehaviour>("/one/1.0.0");
  auto b_two = std::make_shared<EchoBehaviour>("/two/1.0.0");
  Peer a(io, {a_one, a_two});
  Peer b(io, {b_one, b_two});
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await b.listen());
    CO_ASSERT(a.swarm->dial(b.listen_addr).has_value());
    CO_ASSERT(co_await next_of<ConnectionEstablished>(*a.swarm));

    a_two->send(b.id(), "over two");
    auto ev = co_await next_of<BehaviourEvent>(*a.swarm);
    CO_ASSERT(ev.has_value());
    // Members are numbered from zero in the order the swarm received them, so a_two is 1.
    EXPECT_EQ(ev->member, 1u);
    auto reply = std::any_cast<EchoReply>(ev->event);
    CO_ASSERT(reply.reply.has_value());
    EXPECT_EQ(*reply.reply, "over two");
    EXPECT_EQ(reply.peer, b.id());
    // The answer has already come back, so the handler that echoed it has counted its stream by
    // now.
    EXPECT_EQ(b_two->inbound_streams(), 1);
    EXPECT_EQ(b_one->inbound_streams(), 0);
  });
}

TEST(Swarm, UnsupportedOutboundProtocolIsAnError) {
  asio::io_context io;
  auto a_echo = std::make_shared<EchoBehaviour>("/only-here/1.0.0");
  Peer a(io, {a_echo});
  Peer b(io, {std::make_shared<EchoBehaviour>("/elsewhere/1.0.0")});
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await b.listen());
    CO_ASSERT(a.swarm->dial(b.listen_addr).has_value());
    CO_ASSERT(co_await next_of<ConnectionEstablished>(*a.swarm));
    // The connection is made without comparing protocols; the mismatch shows only when the handler
    // opens its stream, and it travels back as the reply's error.
    a_echo->send(b.id(), "x");
    auto ev = co_await next_of<BehaviourEvent>(*a.swarm);
    CO_ASSERT(ev.has_value());
    auto reply = std::any_cast<EchoReply>(ev->event);
    CO_ASSERT(!reply.reply.has_value());
    EXPECT_EQ(reply.reply.error().code(), Errc::unsupported) << reply.reply.error().full();
    EXPECT_TRUE(a.swarm->is_connected(b.id()));  // a refused protocol costs only the stream
  });
}

TEST(Swarm, LaterMemberNeverOvertakesAnEarlierOne) {
  asio::io_context io;
  auto first = std::make_shared<ScriptedMember>();
  auto second = std::make_shared<ScriptedMember>();
  // The second member's first item is a dial that fails at once; the first member
  // reacts with an event, which must come out before the second member's own event.
  first->on_event = [&](const FromSwarm& e) {
    if (std::holds_alternative<OutgoingConnectionError>(e)) first->emit_event(std::string("first: dial failed"));
  };
  // The scripts capture the members by reference. A copied shared_ptr would make a member own
  // itself through its own function, and it would never be freed.
  second->on_event = [&](const FromSwarm& e) {
    // The external address added in the body is used merely as a trigger, to make this member
    // queue a dial followed by an event.
    if (std::holds_alternative<ExternalAddrConfirmed>(e)) {
      // No address comes with the dial and neither member offers one, so it fails as soon as the
      // swarm takes it up.
      second->dial(DialOpts::peer_id(PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key())));
      second->emit_event(std::string("second: after dial"));
    }
  };
  Peer a(io, {first, second});
  run_test(io, [&]() -> awaitable<void> {
    // Both members queue events outside any input; drained in member order.
    second->emit_event(std::string("second: queued"));
    first->emit_event(std::string("first: queued"));
    a.swarm->add_external_address(addr("/ip4/192.0.2.1/tcp/4001"));

    std::vector<std::string> order;
    auto events = co_await events_within(*a.swarm, 200ms);
    // Other events, such as the confirmed address, arrive in the same window and are left out of
    // the comparison.
    for (auto& e : events)
      if (auto* be = std::get_if<BehaviourEvent>(&e)) order.push_back(std::any_cast<std::string>(be->event));
    // The last two entries are the point: the failed dial reaches the first member, and its
    // reaction comes out before the item that the second member had queued right behind the dial.
    std::vector<std::string> expected = {"first: queued", "second: queued", "first: dial failed",
                                         "second: after dial"};
    EXPECT_EQ(order, expected);
  });
}

TEST(Swarm, RefusingMemberRefusesTheConnection) {
  asio::io_context io;
  auto refuser = std::make_shared<ScriptedMember>();
  refuser->on_established = [](const EstablishedConnection&) -> Result<void> {
    return fail(Errc::failed, "not today");
  };
  auto after = std::make_shared<ScriptedMember>();
  auto echo = std::make_shared<EchoBehaviour>();
  Peer a(io, {std::make_shared<EchoBehaviour>()});
  // Member order matters here: `echo` accepts, `refuser` turns the connection down, and `after`
  // stands behind it to show that the asking stops there.
  Peer b(io, {echo, refuser, after});
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await b.listen());
    CO_ASSERT(a.swarm->dial(b.listen_addr).has_value());
    auto err = co_await next_of<IncomingConnectionError>(*b.swarm);
    CO_ASSERT(err.has_value());
    EXPECT_NE(err->error.full().find("not today"), std::string::npos) << err->error.full();
    // The refusal comes after the handshake, so the error can name the remote peer.
    EXPECT_EQ(err->peer, a.id());
    EXPECT_EQ(after->asked, 0);  // the first refusal decides
    EXPECT_EQ(b.swarm->connection_count(), 0u);
    // The dialer's side is torn down by the remote close.
    auto closed = co_await next_of<ConnectionClosed>(*a.swarm);
    // The dialer's own members accepted, so its connection was established; the refusal therefore
    // reaches it as a closed connection and not as a failed dial.
    CO_ASSERT(closed.has_value());
    EXPECT_EQ(closed->peer, b.id());
    EXPECT_EQ(a.swarm->connection_count(), 0u);
  });
}

TEST(Swarm, IdleConnectionsCloseAfterTheIdleTime) {
  asio::io_context io;
  SwarmConfig cfg;
  cfg.idle_connection_timeout = 200ms;
  Peer a(io, {std::make_shared<EchoBehaviour>("/echo/1.0.0", false)}, cfg);
  Peer b(io, {std::make_shared<EchoBehaviour>("/echo/1.0.0", false)}, cfg);
  // Both ends of this pair keep the connection alive. With the same short idle time on both sides,
  // an end whose handler did not would close it.
  Peer kept(io, {std::make_shared<EchoBehaviour>("/echo/1.0.0", true)}, cfg);
  Peer keeper(io, {std::make_shared<EchoBehaviour>("/echo/1.0.0", true)}, cfg);
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await b.listen());
    CO_ASSERT(co_await kept.listen());
    CO_ASSERT(a.swarm->dial(b.listen_addr).has_value());
    CO_ASSERT(co_await next_of<ConnectionEstablished>(*a.swarm));
    // Five seconds is only a ceiling for slow machines; the close is due after about 200 ms
    // without use.
    auto closed = co_await next_of<ConnectionClosed>(*a.swarm, 5s);
    CO_ASSERT(closed.has_value());
    EXPECT_EQ(closed->peer, b.id());
    EXPECT_EQ(closed->num_established, 0u);
    // The remote end must see the connection go as well, whichever side closed it first.
    CO_ASSERT(co_await next_of<ConnectionClosed>(*b.swarm, 5s));

    // Handlers that keep the connection alive hold it open.
    CO_ASSERT(keeper.swarm->dial(kept.listen_addr).has_value());
    CO_ASSERT(co_await next_of<ConnectionEstablished>(*kept.swarm));
    // Four times the idle time of 200 ms, so a connection that was not being held would be gone by
    // now.
    co_await sleep_for(800ms);
    EXPECT_TRUE(kept.swarm->is_connected(keeper.id()));
    EXPECT_TRUE(keeper.swarm->is_connected(kept.id()));
  });
}

// Raw TCP clients that never speak, or speak nonsense, to a swarm.
TEST(Swarm, StalledOrGarbagePeersAreDroppedWithoutHarmingOthers) {
  asio::io_context io;
  SwarmConfig cfg;
  // Short enough for the silent client to run into it within the 5 s waits below.
  cfg.upgrade.timeout = 1s;
  auto echo = std::make_shared<EchoBehaviour>();
  Peer server(io, {std::make_shared<EchoBehaviour>()}, cfg);
  Peer good(io, {echo}, cfg);
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await server.listen());
    auto ep = server.listen_addr.tcp_endpoint();
    asio::ip::tcp::endpoint target(asio::ip::make_address(ep->ip), ep->port);
    auto ex = co_await asio::this_coro::executor;

    // One client connects and sends nothing, so only a time-out can end it. The other sends 200
    // bytes that are no valid handshake.
    asio::ip::tcp::socket stalled(ex), garbage(ex);
    co_await stalled.async_connect(target, asio::use_awaitable);
    co_await garbage.async_connect(target, asio::use_awaitable);
    std::string junk(200, '\x7f');
    co_await asio::async_write(garbage, asio::buffer(junk), asio::use_awaitable);

    // A well-behaved peer meanwhile connects and talks.
    CO_ASSERT(good.swarm->dial(server.listen_addr).has_value());
    CO_ASSERT(co_await next_of<ConnectionEstablished>(*good.swarm));
    echo->send(server.id(), "still fine");
    auto reply = co_await next_of<BehaviourEvent>(*good.swarm);
    CO_ASSERT(reply.has_value());
    // A failed reply turns into "<error>", so the comparison fails with a readable text instead of
    // value access on an error.
    EXPECT_EQ(std::any_cast<EchoReply>(reply->event).reply.value_or("<error>"), "still fine");

    std::vector<Error> errors;
    // The two failures may come in either order, and next_of passes over the events of the good
    // connection between them.
    while (errors.size() < 2) {
      auto e = co_await next_of<IncomingConnectionError>(*server.swarm, 5s);
      CO_ASSERT(e.has_value());
      errors.push_back(e->error);
    }
    // Only the silent client is bound to end by time-out; which error the garbage leads to is left
    // open.
    bool saw_timeout = std::any_of(errors.begin(), errors.end(), [](auto& e) { return e.is(Errc::timeout); });
    EXPECT_TRUE(saw_timeout);
    // Both raw sockets were closed by the server.
    for (auto* s : {&stalled, &garbage}) {
      char buf[512];
      boost::system::error_code ec;
      // The server may have sent bytes before closing, so the loop reads them away until the
      // socket reports its end.
      for (;;) {
        auto [e, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (e) {
          ec = e;
          break;
        }
      }
      // A socket closed with unread input is answered with a TCP reset rather than an orderly end,
      // so both count as closed.
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
    EXPECT_EQ(server.swarm->connection_count(), 1u);
    EXPECT_TRUE(server.swarm->is_connected(good.id()));
  });
}

// A peer that opens streams and never negotiates on them.
TEST(Swarm, StreamFloodIsCutOffWithoutHarmingOthers) {
  asio::io_context io;
  SwarmConfig cfg;
  // The flood below opens 32 streams, eight times this bound.
  cfg.max_negotiating_inbound_streams = 4;
  cfg.stream_negotiation_timeout = 1s;
  auto echo = std::make_shared<EchoBehaviour>();
  Peer server(io, {std::make_shared<EchoBehaviour>()}, cfg);
  Peer good(io, {echo});
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await server.listen());
    auto ex = co_await asio::this_coro::executor;
    // The flooding client is built from transport and upgrader alone, so there is no swarm on its
    // side to negotiate the streams.
    TcpTransport tcp(ex);
    auto raw = co_await tcp.dial(server.listen_addr, ex);
    CO_ASSERT(raw.has_value());
    Upgrader upgrader(crypto::Ed25519Keypair::generate());
    auto conn = co_await upgrader.upgrade_outbound(std::move(*raw), server.id(), ex);
    CO_ASSERT(conn.has_value());
    // The streams are held here so that they stay open on this side; an end seen below then comes
    // from the server.
    std::vector<ByteStreamPtr> flood;
    for (int i = 0; i < 32; ++i) {
      auto s = co_await conn->session->open_stream();
      CO_ASSERT(s.has_value());
      flood.push_back(std::move(*s));
    }

    CO_ASSERT(good.swarm->dial(server.listen_addr).has_value());
    CO_ASSERT(co_await next_of<ConnectionEstablished>(*good.swarm));
    echo->send(server.id(), "served");
    auto reply = co_await next_of<BehaviourEvent>(*good.swarm);
    CO_ASSERT(reply.has_value());
    EXPECT_EQ(std::any_cast<EchoReply>(reply->event).reply.value_or("<error>"), "served");

    // Every flooding stream ends: refused at once, or reset when its negotiation times out.
    for (auto& s : flood) {
      std::vector<uint8_t> buf(64);
      // Starts as a success so that the loop is entered. It leaves on the first error, end of
      // stream included; a stream the server never ended would keep it waiting until run_test's
      // limit fails the test.
      Result<size_t> r = size_t{0};
      while (r) r = co_await s->read_some(buf);
      EXPECT_FALSE(r.has_value());
    }
    conn->session->close();
  });
}

awaitable<void> listen_and_tell(Peer& p, std::promise<Multiaddr>& out) {
  bool ok = co_await p.listen();
  // A failure is passed on as an empty address, so the waiting thread can tell it from a peer that
  // is stuck and sets nothing.
  out.set_value(ok ? p.listen_addr : Multiaddr{});
}

awaitable<void> dial_and_echo(Peer& p, EchoBehaviour& echo, PeerId remote, Multiaddr target, int count,
                              std::promise<std::string>& out) {
  std::string got;
  bool connected = false;
  if (p.swarm->dial(target)) connected = (co_await next_of<ConnectionEstablished>(*p.swarm)).has_value();
  if (connected) {
    // All requests go out before an answer is awaited, so up to `count` streams are under way at
    // once and the answers may come back in another order.
    for (int i = 0; i < count; ++i) echo.send(remote, "ping " + std::to_string(i));
    for (int i = 0; i < count; ++i) {
      auto ev = co_await next_of<BehaviourEvent>(*p.swarm);
      // next_of gave up, so the remaining answers are not waited for; the caller gets what has
      // been gathered.
      if (!ev) break;
      got += std::any_cast<EchoReply>(ev->event).reply.value_or("<error>") + ";";
    }
  }
  // Reached without a connection too, with an empty text, so the waiting thread is released in
  // that case as well.
  out.set_value(got);
}

// The engine runs the swarm on a thread pool: each swarm is touched only on its strand.
TEST(Swarm, WorksOnAThreadPool) {
  asio::io_context io;
  auto echo = std::make_shared<EchoBehaviour>();
  Peer a(io, {echo});
  Peer b(io, {std::make_shared<EchoBehaviour>()});
  std::promise<Multiaddr> listening;
  std::promise<std::string> replies;
  // Spawned on the strand of `b`, like the later work on `a`; with four threads running the
  // io_context, a plain spawn on `io` could touch the swarm from two threads at once.
  asio::co_spawn(b.swarm->executor(), listen_and_tell(b, listening), asio::detached);
  std::vector<std::thread> pool;
  // Keeps run() from returning in a thread while there is nothing to do, for instance between the
  // two exchanges.
  auto guard = asio::make_work_guard(io);
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  // A stuck peer must fail the test, not hang it: stop the pool and bail out.
  auto stop_pool = [&] {
    io.stop();
    // The threads must be joined on the failure paths too: destroying a joinable std::thread
    // terminates the process.
    for (auto& t : pool) t.join();
  };
  auto listened = listening.get_future();
  if (listened.wait_for(20s) != std::future_status::ready) {
    stop_pool();
    FAIL() << "listening timed out";
  }
  auto target = listened.get();
  if (target.empty()) {
    stop_pool();
    FAIL() << "listen failed";
  }
  constexpr int kCount = 20;
  asio::co_spawn(a.swarm->executor(), dial_and_echo(a, *echo, b.id(), target, kCount, replies), asio::detached);
  auto replied = replies.get_future();
  if (replied.wait_for(20s) != std::future_status::ready) {
    stop_pool();
    FAIL() << "echo exchange timed out";
  }
  auto got = replied.get();
  size_t answered = 0;
  // Each find adds 0 or 1, so the order of the answers does not matter. The semicolon keeps the
  // numbers apart: "ping 1" would also be found in "ping 10;", while "ping 1;" is not.
  for (int i = 0; i < kCount; ++i) answered += got.find("ping " + std::to_string(i) + ";") != std::string::npos;
  EXPECT_EQ(answered, size_t{kCount}) << got;
  // Tear down on the strands, then let the pool drain.
  std::promise<void> a_gone, b_gone;
  // The promise is set after the reset, so the main thread passes the get() below only once the
  // swarm is gone.
  asio::post(a.swarm->executor(), [&] { a.swarm.reset(); a_gone.set_value(); });
  asio::post(b.swarm->executor(), [&] { b.swarm.reset(); b_gone.set_value(); });
  a_gone.get_future().get();
  b_gone.get_future().get();
  // With the guard gone, run() returns in each thread when the handlers left over from the swarms
  // have finished. Released earlier, it could let the threads end too soon.
  guard.reset();
  for (auto& t : pool) t.join();
}

TEST(Swarm, ListenOnAllInterfacesReportsTheRealPortPerAddress) {
  asio::io_context io;
  Peer a(io, {std::make_shared<EchoBehaviour>()});
  Peer b(io, {std::make_shared<EchoBehaviour>()});
  run_test(io, [&]() -> awaitable<void> {
    auto l = a.swarm->listen_on(addr("/ip4/0.0.0.0/tcp/0"));
    CO_ASSERT(l.has_value());
    std::vector<Multiaddr> addrs;
    // One event is expected for each IPv4 address of the machine, so the loop ends when that many
    // have come; a missing one fails through next_of's limit.
    while (addrs.size() < ipv4_interface_count()) {
      auto n = co_await next_of<NewListenAddr>(*a.swarm);
      CO_ASSERT(n.has_value());
      EXPECT_EQ(n->listener_id, *l);
      addrs.push_back(n->address);
    }
    CO_ASSERT(!addrs.empty());
    // The list has to match in order as well as content, as the vectors are compared element by
    // element.
    EXPECT_EQ(a.swarm->listen_addresses(), addrs);
    Multiaddr loopback;
    for (auto& m : addrs) {
      auto ep = m.tcp_endpoint();
      CO_ASSERT(ep.has_value());
      EXPECT_NE(ep->port, 0);
      // One socket serves all the interfaces, so the port chosen for 0 is the same in each
      // address.
      EXPECT_EQ(ep->port, addrs[0].tcp_endpoint()->port);
      if (ep->ip == "127.0.0.1") loopback = m;
    }
    // The reported address is really reachable.
    CO_ASSERT(!loopback.empty());
    CO_ASSERT(b.swarm->dial(loopback).has_value());
    CO_ASSERT(co_await next_of<ConnectionEstablished>(*b.swarm));

    // Removing the listener expires its addresses.
    EXPECT_TRUE(a.swarm->remove_listener(*l));
    auto closed = co_await next_of<ListenerClosed>(*a.swarm);
    CO_ASSERT(closed.has_value());
    EXPECT_EQ(closed->addresses, addrs);
    EXPECT_TRUE(a.swarm->listen_addresses().empty());
  });
}

TEST(Swarm, ConnectionLimitPerPeerRefusesExtraConnections) {
  asio::io_context io;
  SwarmConfig cfg;
  // Set for `b` alone: `a` may start its second dial, and the refusal shows up at the listening
  // end.
  cfg.limits.max_established_per_peer = 1;
  Peer a(io, {std::make_shared<EchoBehaviour>()});
  Peer b(io, {std::make_shared<EchoBehaviour>()}, cfg);
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await b.listen());
    CO_ASSERT(a.swarm->dial(b.listen_addr).has_value());
    // `b` must have counted the first connection before the second dial starts, or the two would
    // race for the single place.
    CO_ASSERT(co_await next_of<ConnectionEstablished>(*b.swarm));
    CO_ASSERT(a.swarm->dial(b.listen_addr).has_value());
    auto err = co_await next_of<IncomingConnectionError>(*b.swarm);
    CO_ASSERT(err.has_value());
    EXPECT_EQ(err->error.code(), Errc::limit_reached);
    EXPECT_EQ(b.swarm->connection_count(), 1u);
  });
}

// Works without running the io_context: the member hears of the address inside
// add_external_address, and the owner's event is already there for try_next_event.
TEST(Swarm, ExternalAddressesReachMembersAndOwner) {
  asio::io_context io;
  auto member = std::make_shared<ScriptedMember>();
  std::vector<Multiaddr> confirmed;
  member->on_event = [&](const FromSwarm& e) {
    if (auto* c = std::get_if<ExternalAddrConfirmed>(&e)) confirmed.push_back(c->address);
  };
  Peer a(io, {member});
  auto ext = addr("/ip4/198.51.100.7/tcp/4001");
  a.swarm->add_external_address(ext);
  a.swarm->add_external_address(ext);  // already known: nothing new
  // The address was added twice, yet the member heard of it once; the second try_next_event below
  // shows the same for the owner.
  EXPECT_EQ(confirmed, std::vector<Multiaddr>{ext});
  EXPECT_EQ(a.swarm->external_addresses(), std::vector<Multiaddr>{ext});
  auto ev = a.swarm->try_next_event();
  ASSERT_TRUE(ev.has_value());
  ASSERT_TRUE(std::holds_alternative<ExternalAddrConfirmed>(*ev));
  EXPECT_FALSE(a.swarm->try_next_event().has_value());
}

// A dial that joins another keeps its own time: its addresses are tried after the first
// dial's, even once the first dial's time is up.
TEST(Swarm, AJoiningDialKeepsItsOwnDeadline) {
  asio::io_context io;
  SwarmConfig cfg;
  cfg.dial_timeout = 3s;
  cfg.dial_concurrency = 1;  // the joiner's address waits for the first dial's to fail
  Peer a(io, {std::make_shared<EchoBehaviour>()}, cfg);
  Peer b(io, {std::make_shared<EchoBehaviour>()});
  libp2p::test::BlackholeListener hole;
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await b.listen());
    auto first = a.swarm->dial(DialOpts::peer_id(b.id(), {hole.address()}));
    CO_ASSERT(first.has_value());
    // The first dial's time runs from second 0 to 3, the joiner's from 2 to 5. The address of `b`
    // has to wait behind the silent one, so a deadline shared with the first dial would leave it
    // no time once second 3 is reached.
    co_await sleep_for(2s);  // the joiner's time ends two seconds after the first's
    auto joiner = a.swarm->dial(DialOpts::peer_id(b.id(), {b.listen_addr}));
    CO_ASSERT(joiner.has_value());
    // Joining shows in the id: the caller gets that of the dial already running.
    EXPECT_EQ(*joiner, *first);
    for (;;) {
      // Takes the events one by one instead of using next_of, because a failed dial must end the
      // test at once and next_of would skip it.
      auto ev = co_await next_event_opt(*a.swarm);
      CO_ASSERT(ev.has_value());
      if (auto* e = std::get_if<OutgoingConnectionError>(&*ev)) {
        ADD_FAILURE() << "the joiner's address was not tried in its time: " << e->error.full();
        co_return;
      }
      if (auto* e = std::get_if<ConnectionEstablished>(&*ev)) {
        EXPECT_EQ(e->peer, b.id());
        EXPECT_EQ(e->endpoint.remote_addr, b.listen_addr);
        co_return;
      }
    }
  }, 30s);
}

// A dial refused because another dial of the peer runs that it may not join is no failed
// connection: members are told so, and the running dial's outcome still comes.
TEST(Swarm, ADialLeftToAnotherUnderWayIsNoFailedConnection) {
  asio::io_context io;
  auto member = std::make_shared<ScriptedMember>();
  std::vector<FromSwarm> seen;
  member->on_event = [&](const FromSwarm& e) { seen.push_back(e); };
  Peer a(io, {member});
  Peer b(io, {std::make_shared<EchoBehaviour>()});
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await b.listen());
    // Of its own kind, like a hole punch: nobody joins it.
    auto own_kind = DialOpts::peer_id(b.id(), {b.listen_addr});
    own_kind.condition = PeerCondition::always;
    auto running = a.swarm->dial(own_kind);
    CO_ASSERT(running.has_value());
    auto left = a.swarm->dial(DialOpts::peer_id(b.id(), {b.listen_addr}));
    // Turned down within the call, so the members have been told by the time it returns and `seen`
    // can be searched without waiting.
    CO_ASSERT(!left.has_value());
    // Points into `seen`, so it may be read only until the vector grows or is cleared; it is used
    // up before the next co_await.
    const OutgoingConnectionError* told = nullptr;
    for (const auto& e : seen)
      if (auto* o = std::get_if<OutgoingConnectionError>(&e)) told = o;
    CO_ASSERT(told != nullptr);
    EXPECT_TRUE(told->deferred) << told->error.full();
    auto up = co_await next_of<ConnectionEstablished>(*a.swarm);
    CO_ASSERT(up.has_value());
    // The refused dial did not disturb the one under way, which still connects under its own id.
    EXPECT_EQ(up->connection_id, *running);

    // A dial that fails is no deferred one.
    seen.clear();
    auto nobody = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
    // A peer without known addresses: the call fails just as the one above did, but no other dial
    // is there to take over, so the flag must be unset.
    EXPECT_FALSE(a.swarm->dial(nobody).has_value());
    CO_ASSERT(!seen.empty());
    auto* failed = std::get_if<OutgoingConnectionError>(&seen.back());
    CO_ASSERT(failed != nullptr);
    EXPECT_FALSE(failed->deferred);
  });
}

// A dial joins another of the peer that may be failing right then, its record not yet gone.
// Whichever way it goes, the members hear the id of the dial that runs, and that is the id
// the caller gets and the connection comes with. The join comes at many points of the first
// dial's end, by yielding to the io_context a different number of times.
TEST(Swarm, AJoinerWhoseDialHasJustFailedRunsUnderTheIdItsMembersHeard) {
  asio::io_context io;
  auto member = std::make_shared<ScriptedMember>();
  Peer a(io, {member});
  Peer b(io, {std::make_shared<EchoBehaviour>()});
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(co_await b.listen());
    auto ex = co_await asio::this_coro::executor;
    const auto dead = addr("/ip4/127.0.0.1/tcp/" + std::to_string(closed_port(io)));
    // The number of yields is round % 12, so 60 rounds try each count from 0 to 11 five times.
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      auto first = a.swarm->dial(DialOpts::peer_id(b.id(), {dead}));
      CO_ASSERT(first.has_value());
      for (int i = 0; i < round % 12; ++i) co_await asio::post(ex, asio::use_awaitable);
      // Drops the id heard for the first dial, so that the single entry checked below belongs to
      // the joining call.
      member->pending_ids.clear();
      auto joiner = a.swarm->dial(DialOpts::peer_id(b.id(), {b.listen_addr}));
      CO_ASSERT(joiner.has_value());
      CO_ASSERT(member->pending_ids.size() == 1);
      // Holds in both cases: if the call joined, this is the id of the first dial; if that dial
      // was already over, it is a new one.
      EXPECT_EQ(member->pending_ids[0], *joiner) << "members heard another dial's id";
      // When the first dial ended on its own, its error comes before the connection and is skipped
      // here.
      auto up = co_await next_of<ConnectionEstablished>(*a.swarm);
      CO_ASSERT(up.has_value());
      EXPECT_EQ(up->connection_id, *joiner);
      a.swarm->disconnect_peer(b.id());
      // The next round has to start unconnected, or the default condition would refuse its first
      // dial.
      CO_ASSERT(co_await next_of<ConnectionClosed>(*a.swarm));
    }
  }, 60s);
}

// A member that raises events faster than the owner reads them is held back at the bound:
// the rest wait in its outbox, and the owner still gets every one, in order.
TEST(Swarm, EventsPastTheBoundWaitInTheMembersOutbox) {
  asio::io_context io;
  SwarmConfig cfg;
  cfg.max_pending_events = 100;
  auto member = std::make_shared<ScriptedMember>();
  Peer a(io, {member}, cfg);
  constexpr int kEvents = 10'000;
  for (int i = 0; i < kEvents; ++i) member->emit_event(i);
  // Runs whatever is ready without blocking, so the swarm has taken in as many events as it will
  // before the outbox is looked at.
  while (io.poll() > 0) {
  }
  // An io_context that has run out of work counts as stopped, and later polls would do nothing
  // without a restart.
  io.restart();
  EXPECT_TRUE(member->has_pending()) << "the swarm took every event into its own queue";
  int next = 0;
  // Each pass takes one event and then lets the swarm run, so the room it made can be filled again
  // from the outbox. The loop ends when a full round of polling leaves nothing to take.
  for (;;) {
    while (io.poll() > 0) {
    }
    io.restart();
    auto ev = a.swarm->try_next_event();
    if (!ev) break;
    auto* b = std::get_if<BehaviourEvent>(&*ev);
    ASSERT_NE(b, nullptr);
    // The events carry their own number, so one comparison catches a lost, a doubled and a swapped
    // event.
    ASSERT_EQ(std::any_cast<int>(b->event), next);
    ++next;
  }
  EXPECT_EQ(next, kEvents);
  EXPECT_FALSE(member->has_pending());
}

// Hosts that drop every packet: the dial ends by the connect time-out per address, or by the
// dial time-out across all of them, instead of the system's two minutes per address.
struct DialLimitCase {
  const char* name;
  // Limits a single address, while dial_timeout covers the dial as a whole; nullopt leaves that
  // limit unset.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> dial_timeout;
  size_t addresses_tried;
};

class DialTimeLimits : public ::testing::TestWithParam<DialLimitCase> {};

TEST_P(DialTimeLimits, DialToAHostThatNeverAnswersEndsInTime) {
  const auto& c = GetParam();
  asio::io_context io;
  SwarmConfig cfg;
  cfg.tcp.connect_timeout = c.connect_timeout;
  cfg.dial_timeout = c.dial_timeout;
  Peer a(io, {std::make_shared<EchoBehaviour>()}, cfg);
  libp2p::test::BlackholeListener hole1, hole2;
  auto target = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
  run_test(io, [&]() -> awaitable<void> {
    CO_ASSERT(a.swarm->dial(DialOpts::peer_id(target, {hole1.address(), hole2.address()})).has_value());
    // Far above the limits in the cases and far below the system's own, so a dial that ignored its
    // limit would fail here.
    auto err = co_await next_of<OutgoingConnectionError>(*a.swarm, 15s);
    CO_ASSERT(err.has_value());
    // The code is the same whichever of the two limits ended the dial.
    EXPECT_EQ(err->error.code(), Errc::timeout) << err->error.full();
    size_t tried = 0;
    // Counts just the attempts made at one of the two silent hosts; each comparison adds 0 or 1.
    for (const auto& at : err->attempts) tried += at.address == hole1.address() || at.address == hole2.address();
    EXPECT_EQ(tried, c.addresses_tried) << err->error.full();
  });
}

// The third case sets both limits with the dial's being shorter, 300 ms against 2 s, so the dial
// has to end while its connects still have time left.
INSTANTIATE_TEST_SUITE_P(Swarm, DialTimeLimits,
                         ::testing::Values(DialLimitCase{"connect_timeout", 200ms, std::nullopt, 2},
                                           DialLimitCase{"dial_timeout", std::nullopt, 300ms, 2},
                                           DialLimitCase{"dial_timeout_first", 2s, 300ms, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace libp2p::swarm::test
