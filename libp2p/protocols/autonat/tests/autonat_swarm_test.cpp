// AutoNAT between real swarms on 127.0.0.1: dial-backs that succeed and fail, the server's
// refusals with the global-address rule on, and a switched-off member.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "libp2p/core/varint.hpp"
#include "libp2p/protocols/autonat/autonat_behaviour.hpp"
#include "libp2p/testing/free_port.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace libp2p {
// GoogleTest finds PrintTo by argument-dependent lookup, so these must be in the namespace of the
// types they print. Placed in the test's own namespace they would not be found, and failures would
// not show readable addresses.
inline void PrintTo(const Multiaddr& a, std::ostream* os) { *os << a.to_string(); }
inline void PrintTo(const PeerId& p, std::ostream* os) { *os << p.to_string(); }
}  // namespace libp2p

namespace libp2p::autonat {
namespace {

using namespace std::chrono_literals;

Multiaddr parse_addr(std::string_view s) { return *Multiaddr::parse(s); }

// One peer of the test network together with a record of what it reported. The vectors are filled
// by the fixture's collect(), so they only grow while run_until() or run_for() is running. The
// behaviour is shared with the swarm so that a test can query it directly.
struct Node {
  std::shared_ptr<Behaviour> autonat;
  std::unique_ptr<swarm::Swarm> swarm;
  std::vector<Event> events;
  // Holds every swarm event, including those that also went into events or listen_addrs.
  std::vector<swarm::SwarmEvent> swarm_events;
  std::vector<Multiaddr> listen_addrs;

  PeerId id() const { return swarm->local_peer_id(); }

  template <class T>
  std::vector<T> inbound() const { return of<InboundProbeEvent, T>(); }
  template <class T>
  std::vector<T> outbound() const { return of<OutboundProbeEvent, T>(); }
  // Errors of probes that reached a server: one that fires before the first connection is
  // up finds none ("NoServer"), and may come first.
  std::vector<outbound::Error> server_errors() const {
    std::vector<outbound::Error> out;
    for (auto& e : outbound<outbound::Error>())
      if (e.error.kind != ProbeError::Kind::no_server) out.push_back(e);
    return out;
  }
  std::vector<StatusChanged> changes() const {
    std::vector<StatusChanged> out;
    for (const auto& e : events)
      if (auto* c = std::get_if<StatusChanged>(&e)) out.push_back(*c);
    return out;
  }

 private:
  // An Event is a variant whose probe alternatives are variants themselves, so two get_if steps
  // are needed: first to the inbound or outbound group, then to the concrete type. Matches are
  // returned in the order they were reported.
  template <class Group, class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* g = std::get_if<Group>(&e))
        if (auto* t = std::get_if<T>(g)) out.push_back(*t);
    return out;
  }
};

// Probes start soon and repeat quickly, so a test sees several in well under a second.
Config fast_config() {
  Config c;
  c.boot_delay = 50ms;
  c.retry_interval = 50ms;
  // The nodes here have only loopback addresses, which the global rule would reject on the client
  // as well as on the server.
  c.only_global_ips = false;
  return c;
}

// A client that sends one scripted frame on the AutoNAT protocol and keeps the answer.
class RawClient final : public swarm::NetworkBehaviour {
 public:
  using Outcome = std::shared_ptr<std::optional<Result<Message>>>;
  explicit RawClient(Bytes frame) : frame_(std::move(frame)) {}
  // Empty until the exchange has ended, then either the decoded answer or the error that stopped
  // it. It is shared because the detached coroutine writes it while the test polls it.
  Outcome outcome = std::make_shared<std::optional<Result<Message>>>();

  // Returns no handler, so a connection dialled to this client, such as a dial-back, does not
  // trigger a second scripted request.
  Result<swarm::ConnectionHandlerPtr> handle_established_inbound_connection(const swarm::EstablishedConnection&) override {
    return swarm::ConnectionHandlerPtr{};
  }
  Result<swarm::ConnectionHandlerPtr> handle_established_outbound_connection(const swarm::EstablishedConnection& c) override {
    // The coroutine runs detached, so it gets its own copies of the context, the frame and the
    // outcome pointer and does not rely on this object staying alive.
    boost::asio::co_spawn(c.context->executor(), run(c.context, frame_, outcome), boost::asio::detached);
    return std::make_unique<Idle>(c.context);
  }

 private:
  struct Idle final : swarm::ConnectionHandler {
    explicit Idle(swarm::HandlerContextPtr c) : ctx(std::move(c)) {}
    swarm::HandlerContextPtr ctx;
  };
  // Parameters are taken by value because a coroutine keeps them in its own frame across each
  // co_await; references could dangle.
  static awaitable<void> run(swarm::HandlerContextPtr ctx, Bytes frame, Outcome out) {
    std::vector<std::string> protocols{std::string(kProtocolId)};
    auto s = co_await ctx->open_stream(std::move(protocols));
    if (!s) {
      *out = Result<Message>(fail(std::move(s).error()));
      co_return;
    }
    auto w = co_await s->stream->write_all(frame);
    // Waits for a single answer. A stream that the server drops ends up here as an error, which is
    // how a case without an expected answer is recognised.
    auto body = co_await read_length_prefixed(*s->stream, kMaxMessageSize);
    if (!body) {
      *out = Result<Message>(fail(std::move(body).error()));
      co_return;
    }
    *out = decode_message(*body, kMaxMessageSize);
  }
  Bytes frame_;
};

// Puts the body's length in front as a varint. A body of three bytes becomes four bytes, the first
// of them 0x03.
Bytes length_prefixed(const Bytes& body) {
  Bytes out = varint::encode(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A server that asks nobody itself, so its events are the ones it served.
Config server_config() {
  auto c = fast_config();
  // Without this the server would probe its connected clients in turn, and outbound events would
  // mix with the served ones.
  c.use_connected = false;
  return c;
}

// Runs all nodes of a test on one io_context in the test's own thread. Nothing moves between calls
// to run_until() and run_for(), so a test can read the recorded events without locking.
class AutonatSwarm : public ::testing::Test {
 protected:
  ~AutonatSwarm() override {
    nodes_.clear();  // swarms go before the io_context they run on
    // With the guard gone, the run below can return as soon as the remaining handlers have
    // finished, and takes 200 ms at most.
    work_.reset();
    io_.run_for(200ms);
  }

  Node& add_node(Config config, bool listen = true, std::vector<swarm::NetworkBehaviourPtr> extra = {}) {
    auto key = crypto::Ed25519Keypair::generate();
    auto n = std::make_unique<Node>();
    // The behaviour's peer id and the swarm's identity have to come from the same key.
    n->autonat = std::make_shared<Behaviour>(io_.get_executor(), PeerId::from_public_key(key.public_key()), config);
    std::vector<swarm::NetworkBehaviourPtr> members{n->autonat};
    members.insert(members.end(), extra.begin(), extra.end());
    n->swarm = std::make_unique<swarm::Swarm>(io_.get_executor(), key, std::move(members));
    // Taken before the move, which leaves n empty. Nodes live on the heap, so the reference stays
    // valid when nodes_ grows.
    auto& ref = *n;
    nodes_.push_back(std::move(n));
    if (listen) {
      // Port 0 lets the system choose a free port. The real address is known only once the
      // NewListenAddr event has been collected, hence the wait.
      auto l = ref.swarm->listen_on(parse_addr("/ip4/127.0.0.1/tcp/0"));
      EXPECT_TRUE(l) << l.error().full();
      EXPECT_TRUE(run_until([&] { return !ref.listen_addrs.empty(); }));
    }
    return ref;
  }

  // Returns void because GoogleTest's ASSERT macros require it. The target must be listening,
  // since its first listen address is the one dialled.
  void connect(Node& from, Node& to) {
    ASSERT_TRUE(from.swarm->dial(to.listen_addrs.at(0).with_p2p(to.id())));
    ASSERT_TRUE(run_until([&] { return from.swarm->is_connected(to.id()); }));
  }

  // A safety net only: every wait ends on an event well before this.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Collecting comes before the check, so events already queued count and a condition that
      // already holds succeeds without running the loop.
      collect();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_for(2ms);
    }
  }
  // Runs for the full time whatever happens, for tests that have to show that something does not
  // occur.
  void run_for(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      io_.run_for(2ms);
      collect();
    }
  }

  // A loopback port nobody listens on.
  uint16_t closed_port() { return libp2p::test::closed_port(); }

  boost::asio::io_context io_;

 private:
  void collect() {
    for (auto& n : nodes_)
      while (auto e = n->swarm->try_next_event()) {
        if (auto* l = std::get_if<swarm::NewListenAddr>(&*e)) n->listen_addrs.push_back(l->address);
        if (auto* b = std::get_if<swarm::BehaviourEvent>(&*e)) {
          // Other members may emit behaviour events of their own types; the cast yields null for
          // those and they are left out of events.
          if (auto* ev = std::any_cast<Event>(&b->event)) n->events.push_back(*ev);
        }
        // Must come last, because l, b and ev point into the event that is moved away here.
        n->swarm_events.push_back(std::move(*e));
      }
  }

  // Keeps the context from running out of work. Without it an idle moment would stop the
  // io_context, and later run_for() calls would return at once until it was restarted.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(AutonatSwarm, DialBackMakesClientPublicAndConfidenceGrows) {
  auto server_cfg = server_config();
  server_cfg.max_requests_per_peer_per_period = 100;  // else the fourth probe in a second is refused
  auto& server = add_node(server_cfg);
  auto client_cfg = fast_config();
  client_cfg.server_reask_period = 0ms;  // one server, asked again and again
  auto& client = add_node(client_cfg);
  connect(client, server);

  // The first successful probe sets the status at confidence 0 and three more confirm it, so this
  // waits for four dial-backs.
  ASSERT_TRUE(run_until([&] { return client.autonat->confidence() == 3; }));
  const auto& mine = client.listen_addrs.at(0);
  EXPECT_EQ(client.autonat->nat_status(), NatStatus::public_at(mine));
  auto changes = client.changes();
  // Four verdicts but one change, since the confirming ones report nothing.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].old_status, NatStatus::unknown());
  EXPECT_EQ(changes[0].new_status, NatStatus::public_at(mine));
  for (const auto& r : client.outbound<outbound::Response>()) {
    EXPECT_EQ(r.peer, server.id());
    EXPECT_EQ(r.address, mine);
  }

  // The server saw the request, dialled the client's address on a connection of its own
  // and reported that address.
  auto reqs = server.inbound<inbound::Request>();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].peer, client.id());
  EXPECT_EQ(reqs[0].addresses, std::vector<Multiaddr>{mine.with_p2p(client.id())});
  auto resp = server.inbound<inbound::Response>();
  ASSERT_FALSE(resp.empty());
  EXPECT_EQ(resp[0].address, mine);
  // The client dialled the first connection, so one on which the server is the dialler must be the
  // dial-back.
  bool dialled_back = false;
  for (const auto& e : server.swarm_events)
    if (auto* c = std::get_if<swarm::ConnectionEstablished>(&e))
      dialled_back |= c->peer == client.id() && c->endpoint.is_dialer();
  EXPECT_TRUE(dialled_back);

  // At full confidence the next probe waits for the long refresh interval.
  size_t asked = client.outbound<outbound::Request>().size();
  // 400 ms covers eight retry intervals of 50 ms, so a client still probing at the fast rate would
  // be caught.
  run_for(400ms);
  EXPECT_EQ(client.outbound<outbound::Request>().size(), asked);
}

TEST_F(AutonatSwarm, UndialableClientBecomesPrivate) {
  auto& server = add_node(server_config());
  auto& client = add_node(fast_config(), /*listen=*/false);
  // The client does not listen, so it is given an address to send, on a port where a dial is bound
  // to fail.
  auto unreachable = Multiaddr::from_tcp("127.0.0.1", closed_port());
  client.swarm->add_external_address(unreachable);
  ASSERT_TRUE(client.swarm->dial(server.listen_addrs.at(0).with_p2p(server.id())));

  ASSERT_TRUE(run_until([&] { return !client.changes().empty(); }));
  EXPECT_EQ(client.autonat->nat_status(), NatStatus::private_status());
  auto errs = client.outbound<outbound::Error>();
  ASSERT_FALSE(errs.empty());
  // Looks at the last error because a probe that fired before the connection was up may have left
  // a NoServer error ahead of it.
  EXPECT_EQ(errs.back().error.kind, ProbeError::Kind::response);
  EXPECT_EQ(errs.back().error.status, ResponseStatus::dial_error);
  auto failed = server.inbound<inbound::Error>();
  ASSERT_FALSE(failed.empty());
  // The two sides name the same failure differently: the server records dial_failed, while the
  // client sees a response with status dial_error.
  EXPECT_EQ(failed[0].error.kind, ProbeError::Kind::dial_failed);
  EXPECT_EQ(server.inbound<inbound::Request>().at(0).addresses, std::vector<Multiaddr>{unreachable.with_p2p(client.id())});
}

TEST_F(AutonatSwarm, GlobalRuleRefusesLoopback) {
  // The client is made to send its loopback address; the server, rule on, refuses it.
  auto server_cfg = server_config();
  // The rule is on at the server only. With it on at the client too, no request would be sent and
  // there would be nothing to refuse.
  server_cfg.only_global_ips = true;
  auto& server = add_node(server_cfg);
  auto& client = add_node(fast_config());
  connect(client, server);

  ASSERT_TRUE(run_until([&] { return !client.server_errors().empty(); }));
  auto err = client.server_errors().at(0);
  EXPECT_EQ(err.peer, server.id());
  EXPECT_EQ(err.error.kind, ProbeError::Kind::response);
  EXPECT_EQ(err.error.status, ResponseStatus::dial_refused);
  EXPECT_EQ(client.autonat->nat_status(), NatStatus::unknown());  // a refusal says nothing about us
  auto refused = server.inbound<inbound::Error>();
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0].error.kind, ProbeError::Kind::dial_refused);
  EXPECT_TRUE(server.inbound<inbound::Request>().empty());  // nothing was dialled
}

// The reverse of the previous test: the client's own filter leaves nothing to send, so the probe
// ends before any request. The server's rule is off, so its empty record cannot come from a
// refusal.
TEST_F(AutonatSwarm, GlobalRuleKeepsClientFromSendingLoopback) {
  auto& server = add_node(server_config());
  auto client_cfg = fast_config();
  client_cfg.only_global_ips = true;
  auto& client = add_node(client_cfg);
  connect(client, server);

  ASSERT_TRUE(run_until([&] { return !client.outbound<outbound::Error>().empty(); }));
  EXPECT_EQ(client.outbound<outbound::Error>().at(0).error.kind, ProbeError::Kind::no_addresses);
  EXPECT_TRUE(client.outbound<outbound::Request>().empty());
  EXPECT_TRUE(server.inbound<inbound::Request>().empty());
  EXPECT_TRUE(server.inbound<inbound::Error>().empty());
}

TEST_F(AutonatSwarm, HostileRequestsCostOnlyTheirStream) {
  auto stranger = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
  // Well formed, but it names a different peer from the one on the connection. Answering it with a
  // dial would let a client aim the server at others.
  Message someone_else = DialRequest{stranger, {parse_addr("/ip4/127.0.0.1/tcp/4001")}};
  Message response = DialResponse{ResponseStatus::ok, "OK", parse_addr("/ip4/127.0.0.1/tcp/4001")};
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<ResponseStatus> answer;  // none: the stream is dropped
  };
  // The first three frames can be read in full and get a bad_request answer. The last is only a
  // length prefix announcing 2^30 bytes, with no body behind it, so the stream has to end on the
  // announced length alone.
  const std::vector<Case> cases = {
      {"not protobuf", length_prefixed({0xff, 0xff, 0xff}), ResponseStatus::bad_request},
      {"request for another peer", length_prefixed(encode_message(someone_else)), ResponseStatus::bad_request},
      {"a response instead of a request", length_prefixed(encode_message(response)), ResponseStatus::bad_request},
      {"length beyond the limit", varint::encode(1u << 30), std::nullopt},
  };
  auto& server = add_node(server_config());
  auto off = fast_config();
  // The client's own AutoNAT is off, so the scripted frame is the only request the server gets
  // from it.
  off.enabled = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = std::make_shared<RawClient>(c.frame);
    // Each case brings a new client but meets the same server, so damage left by one frame would
    // show up in a later case.
    auto& client = add_node(off, true, {raw});
    connect(client, server);
    ASSERT_TRUE(run_until([&] { return raw->outcome->has_value(); }));
    // The first star goes through the shared pointer, the second through the optional, which
    // leaves the Result.
    const auto& got = **raw->outcome;
    if (c.answer) {
      ASSERT_TRUE(got) << got.error().full();
      auto* r = std::get_if<DialResponse>(&*got);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, *c.answer);
    } else {
      EXPECT_FALSE(got);
    }
    EXPECT_TRUE(server.inbound<inbound::Request>().empty());  // nothing was dialled
  }
  // The server still serves: an honest client gets its dial-back.
  auto& honest = add_node(fast_config());
  connect(honest, server);
  ASSERT_TRUE(run_until([&] { return honest.autonat->nat_status().is_public(); }));
}

TEST_F(AutonatSwarm, NoConnectedPeerMeansNoServer) {
  auto& client = add_node(fast_config());
  ASSERT_TRUE(run_until([&] { return !client.outbound<outbound::Error>().empty(); }));
  auto err = client.outbound<outbound::Error>().at(0);
  EXPECT_EQ(err.error.kind, ProbeError::Kind::no_server);
  // No server was chosen, so there is no peer to name.
  EXPECT_EQ(err.peer, std::nullopt);
}

TEST_F(AutonatSwarm, SwitchedOffMemberTakesNoPart) {
  auto off = fast_config();
  off.enabled = false;

  // Switched off as server: the client's request finds no one to answer it.
  auto& silent_server = add_node(off);
  auto& client = add_node(fast_config());
  connect(client, silent_server);
  ASSERT_TRUE(run_until([&] { return !client.server_errors().empty(); }));
  auto err = client.server_errors().at(0);
  EXPECT_EQ(err.error.kind, ProbeError::Kind::request);
  ASSERT_TRUE(err.error.error);
  EXPECT_EQ(err.error.error->code(), Errc::unsupported);

  // Switched off as client: it asks a willing server nothing, and reports nothing.
  auto& server = add_node(server_config());
  auto& silent_client = add_node(off);
  connect(silent_client, server);
  // Six times the 50 ms boot delay, enough for several probes had the member been active.
  run_for(300ms);
  EXPECT_TRUE(silent_client.events.empty());
  // Also covers the first half of the test: the unanswered request left no event on the silent
  // server.
  EXPECT_TRUE(silent_server.events.empty());
  EXPECT_TRUE(server.inbound<inbound::Request>().empty());
  EXPECT_TRUE(server.inbound<inbound::Error>().empty());
  EXPECT_EQ(silent_client.autonat->nat_status(), NatStatus::unknown());
}

}  // namespace
}  // namespace libp2p::autonat
