// Request-response between real swarms on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/request_response/bytes_codec.hpp"
#include "libp2p/protocols/request_response/request_response_behaviour.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/testing/blackhole_listener.hpp"

#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

namespace libp2p::request_response {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using RR = Behaviour<Bytes, Bytes>;
using RREvent = RR::EventType;

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds limit = 15s) {
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (cond()) co_return true;
    co_await sleep_for(10ms);
  }
  co_return cond();
}

RequestResponseConfig config(std::chrono::milliseconds timeout = 10s, size_t streams = 100,
                             std::string protocol = "/test/echo/1.0.0", InboundBudgetLimits budget = {}) {
  RequestResponseConfig c;
  c.inbound_budget = budget;
  c.protocols.push_back({std::move(protocol), ProtocolSupport::Full});
  c.request_timeout = timeout;
  c.max_concurrent_streams = streams;
  return c;
}

// A swarm whose only member is request-response over BytesCodec. By default it answers
// every request with the request reversed; tests replace `on_request`.
struct Node {
  crypto::Ed25519Keypair key = crypto::Ed25519Keypair::generate();
  std::shared_ptr<RR> rr;
  std::unique_ptr<swarm::Swarm> swarm;
  Multiaddr addr;
  std::vector<RREvent> events;
  std::function<void(InboundRequest<Bytes, Bytes>&)> on_request;
  bool stopped = false;

  Node(asio::io_context& io, RequestResponseConfig cfg, size_t max_response = 1024,
       std::optional<Bytes> busy_response = std::nullopt) {
    rr = std::make_shared<RR>(std::make_shared<BytesCodec>(1024, max_response), std::move(cfg), std::move(busy_response));
    swarm = std::make_unique<swarm::Swarm>(io.get_executor(), key, std::vector<swarm::NetworkBehaviourPtr>{rr});
    on_request = [this](InboundRequest<Bytes, Bytes>& r) {
      Bytes reply(r.request.rbegin(), r.request.rend());
      EXPECT_FALSE(rr->send_response(*r.channel, std::move(reply)));
    };
  }
  PeerId id() const { return swarm->local_peer_id(); }

  awaitable<bool> start() {
    if (!swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) co_return false;
    for (;;) {
      auto ev = co_await swarm->next_event();
      if (auto* a = std::get_if<swarm::NewListenAddr>(&ev)) {
        addr = a->address;
        break;
      }
    }
    asio::co_spawn(swarm->executor(), pump(), asio::detached);
    co_return true;
  }

  awaitable<void> pump() {
    while (!stopped) {
      auto ev = co_await swarm->next_event();
      auto* b = std::get_if<swarm::BehaviourEvent>(&ev);
      if (!b) continue;
      auto e = std::any_cast<RREvent>(b->event);
      if (auto* r = std::get_if<InboundRequest<Bytes, Bytes>>(&e)) on_request(*r);
      events.push_back(std::move(e));
    }
  }

  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : events)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  template <class E>
  awaitable<std::optional<E>> wait_for(size_t n = 1) {
    if (!co_await eventually([&] { return all<E>().size() >= n; })) co_return std::nullopt;
    co_return all<E>().at(n - 1);
  }
};

class RequestResponseNetwork : public ::testing::Test {
 protected:
  template <class F>
  void run(F body) {
    bool done = false;
    auto wrapped = [&]() -> awaitable<void> {
      co_await body();
      // Close every connection and let them wind down, so nothing is left parked.
      for (auto& n : nodes_) {
        n->stopped = true;
        for (const auto& p : n->swarm->connected_peers()) n->swarm->disconnect_peer(p);
      }
      co_await sleep_for(200ms);
    };
    asio::co_spawn(io_, wrapped(), [&](std::exception_ptr e) {
      done = true;
      if (e) ADD_FAILURE() << "test body threw";
      io_.stop();
    });
    io_.run_for(60s);
    EXPECT_TRUE(done) << "network test did not finish";
  }
  Node& node(RequestResponseConfig cfg, size_t max_response = 1024, std::optional<Bytes> busy_response = std::nullopt) {
    nodes_.push_back(std::make_unique<Node>(io_, std::move(cfg), max_response, std::move(busy_response)));
    return *nodes_.back();
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(RequestResponseNetwork, ExchangeDialsThePeerAndReportsBothSides) {
  auto& a = node(config());
  auto& b = node(config());
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await a.start());
    CO_ASSERT(co_await b.start());
    a.rr->add_address(b.id(), b.addr);
    EXPECT_FALSE(a.rr->is_connected(b.id()));
    auto id1 = a.rr->send_request(b.id(), to_bytes("abc"));
    auto id2 = a.rr->send_request(b.id(), to_bytes("xyz"));  // both wait for the one dial
    EXPECT_EQ(id1.debug(), "OutboundRequestId(1)");
    EXPECT_EQ(id2.debug(), "OutboundRequestId(2)");

    CO_ASSERT(co_await a.wait_for<ResponseReceived<Bytes>>(2));
    std::map<uint64_t, Bytes> got;
    for (auto& r : a.all<ResponseReceived<Bytes>>()) {
      EXPECT_EQ(r.peer, b.id());
      got[r.request_id.value] = r.response;
    }
    EXPECT_EQ(got[1], to_bytes("cba"));
    EXPECT_EQ(got[2], to_bytes("zyx"));
    EXPECT_FALSE(a.rr->is_pending_outbound(id1));

    CO_ASSERT(co_await b.wait_for<ResponseSentEvent>(2));
    auto inbound = b.all<InboundRequest<Bytes, Bytes>>();
    CO_ASSERT(inbound.size() == 2);
    EXPECT_EQ(inbound[0].peer, a.id());
    EXPECT_TRUE(a.all<OutboundFailureEvent>().empty());
    EXPECT_TRUE(b.all<InboundFailureEvent>().empty());
  });
}

// The time-out counts from send_request, so the connection is set up first by one answered
// exchange: the unanswered request then reaches the other side well before its deadline,
// however loaded the machine, and both sides see it time out.
TEST_F(RequestResponseNetwork, UnansweredRequestTimesOutOnBothSides) {
  auto& a = node(config(1s));
  auto& b = node(config(1s));
  std::vector<std::shared_ptr<ResponseChannel<Bytes>>> held;
  auto answer = b.on_request;
  b.on_request = [&](InboundRequest<Bytes, Bytes>& r) {
    if (r.request == to_bytes("warm up")) return answer(r);
    held.push_back(r.channel);
  };
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await a.start());
    CO_ASSERT(co_await b.start());
    a.rr->add_address(b.id(), b.addr);
    a.rr->send_request(b.id(), to_bytes("warm up"));
    CO_ASSERT(co_await a.wait_for<ResponseReceived<Bytes>>());
    auto id = a.rr->send_request(b.id(), to_bytes("hello?"));
    auto f = co_await a.wait_for<OutboundFailureEvent>();
    CO_ASSERT(f);
    EXPECT_EQ(f->request_id, id);
    EXPECT_EQ(f->error.debug(), "Timeout");
    auto g = co_await b.wait_for<InboundFailureEvent>();
    CO_ASSERT(g);
    EXPECT_EQ(g->error.debug(), "Timeout");
    // Too late: the channel refuses and gives the response back.
    CO_ASSERT(held.size() == 1);
    EXPECT_FALSE(held[0]->is_open());
    EXPECT_TRUE(b.rr->send_response(*held[0], to_bytes("late")));
    co_await sleep_for(100ms);
    EXPECT_EQ(a.all<ResponseReceived<Bytes>>().size(), 1u);
    EXPECT_EQ(b.all<ResponseSentEvent>().size(), 1u);
  });
}

// The request time-out counts from send_request: a request whose dial never completes (a
// host that drops every packet; the swarm's own dial time-out is far longer) fails as timed
// out at its deadline.
TEST_F(RequestResponseNetwork, RequestWaitingForADialEndsAtItsDeadline) {
  auto& a = node(config(300ms));
  libp2p::test::BlackholeListener hole;
  const auto target = PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await a.start());
    a.rr->add_address(target, hole.address());
    auto first = a.rr->send_request(target, to_bytes("anyone?"));
    auto second = a.rr->send_request(target, to_bytes("still?"));
    CO_ASSERT(co_await a.wait_for<OutboundFailureEvent>(2));
    for (const auto& f : a.all<OutboundFailureEvent>()) {
      EXPECT_EQ(f.peer, target);
      EXPECT_EQ(f.error.debug(), "Timeout");
    }
    EXPECT_FALSE(a.rr->is_pending_outbound(first));
    EXPECT_FALSE(a.rr->is_pending_outbound(second));
  });
}

TEST_F(RequestResponseNetwork, FailuresCarryTheirNames) {
  auto& a = node(config(), /*max_response=*/4);
  auto& other_protocol = node(config(10s, 100, "/test/other/1.0.0"));
  auto& b = node(config());
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await a.start());
    CO_ASSERT(co_await other_protocol.start());
    CO_ASSERT(co_await b.start());

    // The peer speaks none of our protocols.
    a.rr->add_address(other_protocol.id(), other_protocol.addr);
    a.rr->send_request(other_protocol.id(), to_bytes("x"));
    auto f = co_await a.wait_for<OutboundFailureEvent>(1);
    CO_ASSERT(f);
    EXPECT_EQ(f->error.debug(), "UnsupportedProtocols");

    // The answer is larger than we accept: our codec's own error, with its message.
    a.rr->add_address(b.id(), b.addr);
    a.rr->send_request(b.id(), to_bytes("longer than four"));
    f = co_await a.wait_for<OutboundFailureEvent>(2);
    CO_ASSERT(f);
    EXPECT_EQ(f->error.debug(), "Io(Custom { kind: InvalidData, error: \"response too large: 16 > 4\" })");

    // Nobody listens at the only address we know.
    auto ghost = crypto::Ed25519Keypair::generate();
    auto ghost_id = PeerId::from_public_key(ghost.public_key());
    a.rr->add_address(ghost_id, *Multiaddr::parse("/ip4/127.0.0.1/tcp/1"));
    a.rr->send_request(ghost_id, to_bytes("x"));
    f = co_await a.wait_for<OutboundFailureEvent>(3);
    CO_ASSERT(f);
    EXPECT_EQ(f->error.debug(), "DialFailure");
    EXPECT_FALSE(f->connection_id.has_value());
  });
}

TEST_F(RequestResponseNetwork, DroppedChannelIsAResponseOmission) {
  auto& a = node(config());
  auto& b = node(config());
  b.on_request = [](InboundRequest<Bytes, Bytes>& r) { r.channel.reset(); };
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await a.start());
    CO_ASSERT(co_await b.start());
    a.rr->add_address(b.id(), b.addr);
    a.rr->send_request(b.id(), to_bytes("q"));
    auto g = co_await b.wait_for<InboundFailureEvent>();
    CO_ASSERT(g);
    EXPECT_EQ(g->error.debug(), "ResponseOmission");
    auto f = co_await a.wait_for<OutboundFailureEvent>();
    CO_ASSERT(f);
    EXPECT_EQ(f->error.kind, OutboundFailure::Kind::Io);  // the stream ended without an answer
  });
}

TEST_F(RequestResponseNetwork, ConcurrentStreamsAreCappedAndTheRestWait) {
  auto& a = node(config(10s, 2));
  auto& b = node(config(10s, 2));
  std::vector<std::shared_ptr<ResponseChannel<Bytes>>> held;
  size_t most_outstanding = 0;
  b.on_request = [&](InboundRequest<Bytes, Bytes>& r) {
    held.push_back(r.channel);
    most_outstanding = std::max(most_outstanding, held.size());
  };
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await a.start());
    CO_ASSERT(co_await b.start());
    a.rr->add_address(b.id(), b.addr);
    for (int i = 0; i < 5; ++i) a.rr->send_request(b.id(), Bytes{static_cast<uint8_t>(i)});
    size_t answered = 0;
    while (answered < 5) {
      CO_ASSERT(co_await eventually([&] { return !held.empty(); }));
      co_await sleep_for(50ms);  // give a third stream the chance to show up if the cap leaked
      auto batch = std::move(held);
      held.clear();
      for (auto& ch : batch) {
        EXPECT_FALSE(b.rr->send_response(*ch, Bytes{0xaa}));
        ++answered;
      }
    }
    CO_ASSERT(co_await a.wait_for<ResponseReceived<Bytes>>(5));
    EXPECT_LE(most_outstanding, 2u);
    EXPECT_TRUE(a.all<OutboundFailureEvent>().empty());
  });
}

// One answer under way per connection, and budget room for four: the requests behind the held
// one wait their turn, and the four fill the connection's share. Their requester gives up on
// all of them (its time-out resets the streams): the waiting ones end then, unseen by the
// application, and give their room back, so a request asked afterwards is accepted (not
// answered busy) and is the next one the application gets.
TEST_F(RequestResponseNetwork, RequestsWaitingTheirTurnEndWhenTheRequesterResetsThem) {
  auto& a = node(config(1500ms));
  auto responder = config(60s, 100, "/test/echo/1.0.0",
                          {.bytes_per_exchange = 1024, .max_bytes_per_connection = 4 * 1024, .max_bytes_total = 64 * 1024});
  responder.max_answers_per_connection = 1;
  auto& b = node(responder, 1024, to_bytes("busy"));
  std::vector<Bytes> seen;
  std::shared_ptr<ResponseChannel<Bytes>> held;
  auto answer = b.on_request;
  b.on_request = [&](InboundRequest<Bytes, Bytes>& r) {
    seen.push_back(r.request);
    if (!held) held = r.channel;
    else answer(r);
  };
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await a.start());
    CO_ASSERT(co_await b.start());
    a.rr->add_address(b.id(), b.addr);
    for (uint8_t i = 0; i < 4; ++i) a.rr->send_request(b.id(), Bytes{i});
    CO_ASSERT(co_await a.wait_for<OutboundFailureEvent>(4));
    CO_ASSERT(held);
    // Its stream opens after the resets went out, so the responder has them first.
    a.rr->send_request(b.id(), Bytes{9});
    (void)b.rr->send_response(*held, Bytes{0xaa});  // its write finds the reset
    auto r = co_await a.wait_for<ResponseReceived<Bytes>>();
    CO_ASSERT(r);
    EXPECT_EQ(r->response, Bytes{9});
    CO_ASSERT(seen.size() == 2);
    EXPECT_EQ(seen[1], Bytes{9});
    // Only the held one, which the application had, is reported as failed.
    EXPECT_EQ(b.all<InboundFailureEvent>().size(), 1u);
  });
}

TEST_F(RequestResponseNetwork, ClosedConnectionFailsWhatIsInFlight) {
  auto& a = node(config());
  auto& b = node(config());
  std::vector<std::shared_ptr<ResponseChannel<Bytes>>> held;
  b.on_request = [&](InboundRequest<Bytes, Bytes>& r) { held.push_back(r.channel); };
  run([&]() -> awaitable<void> {
    CO_ASSERT(co_await a.start());
    CO_ASSERT(co_await b.start());
    a.rr->add_address(b.id(), b.addr);
    a.rr->send_request(b.id(), to_bytes("wait"));
    CO_ASSERT(co_await eventually([&] { return held.size() == 1; }));
    CO_ASSERT(a.swarm->disconnect_peer(b.id()));
    auto f = co_await a.wait_for<OutboundFailureEvent>();
    CO_ASSERT(f);
    EXPECT_EQ(f->error.debug(), "ConnectionClosed");
    auto g = co_await b.wait_for<InboundFailureEvent>();
    CO_ASSERT(g);
    EXPECT_EQ(g->error.debug(), "ConnectionClosed");
    EXPECT_FALSE(held[0]->is_open());
  });
}

// Two exchanges fit a connection's share, three the whole member's. Requests past either
// limit are refused while the held ones still wait, and the application never sees them;
// answering gives the bytes back. `refusal` is what the requester of a refused request sees.
class InboundBudgetNetwork : public RequestResponseNetwork {
 protected:
  void refuses_past_either_limit(std::optional<Bytes> busy, const std::string& refusal) {
    const InboundBudgetLimits budget{.bytes_per_exchange = 100, .max_bytes_per_connection = 250, .max_bytes_total = 300};
    auto& server = node(config(30s, 100, "/test/echo/1.0.0", budget), 1024, std::move(busy));
    auto& a = node(config());
    auto& b = node(config());
    std::vector<std::shared_ptr<ResponseChannel<Bytes>>> held;
    server.on_request = [&](InboundRequest<Bytes, Bytes>& r) { held.push_back(r.channel); };
    auto outcome = [&](Node& client, OutboundRequestId id) -> std::string {
      for (auto& r : client.all<ResponseReceived<Bytes>>())
        if (r.request_id == id) return "answer " + std::string(as_string(r.response));
      for (auto& f : client.all<OutboundFailureEvent>())
        if (f.request_id == id) return f.error.debug();
      return "";
    };
    run([&]() -> awaitable<void> {
      CO_ASSERT(co_await server.start());
      CO_ASSERT(co_await a.start());
      CO_ASSERT(co_await b.start());
      a.rr->add_address(server.id(), server.addr);
      b.rr->add_address(server.id(), server.addr);
      const InboundBudget& used = server.rr->inbound_budget();

      a.rr->send_request(server.id(), to_bytes("a1"));
      a.rr->send_request(server.id(), to_bytes("a2"));
      CO_ASSERT(co_await eventually([&] { return held.size() == 2; }));
      auto a3 = a.rr->send_request(server.id(), to_bytes("a3"));  // past the connection's share
      CO_ASSERT(co_await eventually([&] { return !outcome(a, a3).empty(); }));
      EXPECT_EQ(outcome(a, a3), refusal);

      b.rr->send_request(server.id(), to_bytes("b1"));
      CO_ASSERT(co_await eventually([&] { return held.size() == 3; }));
      auto b2 = b.rr->send_request(server.id(), to_bytes("b2"));  // past the member's total
      CO_ASSERT(co_await eventually([&] { return !outcome(b, b2).empty(); }));
      EXPECT_EQ(outcome(b, b2), refusal);

      EXPECT_EQ(held.size(), 3u);
      EXPECT_EQ(used.refused(), 2u);
      EXPECT_EQ(used.reserved(), 300u);
      EXPECT_EQ(used.peak_reserved_per_connection(), 200u);
      EXPECT_TRUE(server.all<InboundFailureEvent>().empty());

      for (auto& ch : held) EXPECT_FALSE(server.rr->send_response(*ch, to_bytes("ok")));
      held.clear();
      CO_ASSERT(co_await server.wait_for<ResponseSentEvent>(3));
      CO_ASSERT(co_await eventually([&] { return used.reserved() == 0; }));
      auto a4 = a.rr->send_request(server.id(), to_bytes("a4"));
      CO_ASSERT(co_await eventually([&] { return held.size() == 1; }));
      EXPECT_FALSE(server.rr->send_response(*held[0], to_bytes("ok")));
      CO_ASSERT(co_await eventually([&] { return !outcome(a, a4).empty(); }));
      EXPECT_EQ(outcome(a, a4), "answer ok");
      EXPECT_EQ(used.peak_reserved(), 300u);
      EXPECT_EQ(used.refused(), 2u);
    });
  }
};

TEST_F(InboundBudgetNetwork, RequestPastItGetsTheBusyResponse) { refuses_past_either_limit(to_bytes("busy"), "answer busy"); }

TEST_F(InboundBudgetNetwork, RequestPastItHasItsStreamResetWithoutABusyResponse) {
  refuses_past_either_limit(std::nullopt, "Io(Kind(ConnectionReset))");
}

}  // namespace
}  // namespace libp2p::request_response
