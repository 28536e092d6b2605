// Request-response answers towards a requester that stops reading its socket (small receive
// buffer, no recv) while its kernel keeps the connection up: every answer ends by its stall
// timer, those whose bytes sit in a socket write that never finishes included, and the
// connection ends after the muxer's write stall time.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>

#include "libp2p/protocols/request_response/bytes_codec.hpp"
#include "libp2p/protocols/request_response/request_response_behaviour.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/testing/raw_peer.hpp"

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

constexpr std::string_view kProtocol = "/test/answer/1.0.0";
constexpr int kRequests = 32;             // 32 windows of 256 KiB: more than the kernels hold
constexpr size_t kAnswer = 256 * 1024;

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (cond()) co_return true;
    co_await sleep_for(10ms);
  }
  co_return cond();
}

// Runs a test's body on `io` until it ends (90 s at most).
void run_body(asio::io_context& io, awaitable<void> body) {
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    if (e) ADD_FAILURE() << "test body threw";
    io.stop();
  });
  io.run_for(90s);
  EXPECT_TRUE(done) << "network test did not finish";
}

// Listens on a loopback port; the address once the swarm reports it.
awaitable<std::optional<Multiaddr>> listen_on_loopback(swarm::Swarm& node) {
  if (!node.listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) co_return std::nullopt;
  for (;;) {
    auto ev = co_await node.next_event();
    if (auto* a = std::get_if<swarm::NewListenAddr>(&ev)) co_return a->address;
  }
}

// Opens `count` streams of the test protocol on `peer`, a request written on each; none if
// any of that fails.
awaitable<std::vector<ByteStreamPtr>> send_requests(test::RawPeer& peer, size_t count) {
  const uint8_t request[] = {0, 0, 0, 1, 'q'};
  std::vector<ByteStreamPtr> streams;
  for (size_t k = 0; k < count; ++k) {
    auto s = co_await peer.open(std::string(kProtocol));
    if (!s || !co_await (*s)->write_all(request)) co_return std::vector<ByteStreamPtr>{};
    streams.push_back(std::move(*s));
  }
  co_return streams;
}

// A raw peer of `key` connected to `addr` and the streams of the `count` requests it sent;
// nullopt if any of that failed.
struct AskingPeer {
  std::shared_ptr<test::RawPeer> peer;
  std::vector<ByteStreamPtr> streams;
};
awaitable<std::optional<AskingPeer>> connect_and_ask(const Multiaddr& addr, size_t count,
                                                     crypto::Ed25519Keypair key = crypto::Ed25519Keypair::generate()) {
  auto peer = co_await test::RawPeer::connect(co_await asio::this_coro::executor, addr, std::move(key));
  if (!peer) co_return std::nullopt;
  auto streams = co_await send_requests(**peer, count);
  if (streams.size() != count) co_return std::nullopt;
  co_return AskingPeer{std::move(*peer), std::move(streams)};
}

// Reads `stream` to its end, keeping at most `limit` bytes: how many came.
awaitable<size_t> read_to_end(ByteStream& stream, size_t limit) {
  Bytes buffer(limit);
  size_t got = 0;
  for (;;) {
    auto n = co_await stream.read_some(MutableBytesView(buffer).subspan(got));
    if (!n || *n == 0) co_return got;
    got += *n;
  }
}

TEST(StalledRequesterNetwork, AnswersToAPeerThatStopsReadingEndAndSoDoesTheConnection) {
  asio::io_context io;
  RequestResponseConfig cfg;
  cfg.protocols.push_back({std::string(kProtocol), ProtocolSupport::Full});
  cfg.request_timeout = 60s;  // the stall timer, not the time-out, is what must end the answers
  cfg.response_stall_timeout = 500ms;
  cfg.inbound_budget = InboundBudgetLimits{.bytes_per_exchange = 0};
  auto rr = std::make_shared<RR>(std::make_shared<BytesCodec>(1024, kAnswer), cfg);
  swarm::SwarmConfig swarm_cfg;
  swarm_cfg.upgrade.yamux.write_stall_timeout = 2s;
  swarm::Swarm node(io.get_executor(), crypto::Ed25519Keypair::generate(),
                    std::vector<swarm::NetworkBehaviourPtr>{rr}, swarm_cfg);

  size_t sent = 0, failed = 0;
  bool stopped = false;
  auto pump = [&]() -> awaitable<void> {
    while (!stopped) {
      auto ev = co_await node.next_event();
      auto* b = std::get_if<swarm::BehaviourEvent>(&ev);
      if (!b) continue;
      auto e = std::any_cast<RREvent>(b->event);
      if (auto* r = std::get_if<InboundRequest<Bytes, Bytes>>(&e)) (void)rr->send_response(*r->channel, Bytes(kAnswer, 0x61));
      if (std::holds_alternative<ResponseSentEvent>(e)) ++sent;
      if (std::holds_alternative<InboundFailureEvent>(e)) ++failed;
    }
  };

  auto body = [&]() -> awaitable<void> {
    auto addr = co_await listen_on_loopback(node);
    CO_ASSERT(addr);
    asio::co_spawn(node.executor(), pump(), asio::detached);

    auto ex = co_await asio::this_coro::executor;
    auto peer = co_await test::RawPeer::connect(ex, *addr, crypto::Ed25519Keypair::generate(), {},
                                                test::RawPeerSocket{.receive_buffer = 4096});
    CO_ASSERT(peer);
    std::vector<ByteStreamPtr> streams;
    for (int k = 0; k < kRequests; ++k) {
      auto s = co_await (*peer)->open(std::string(kProtocol));
      CO_ASSERT(s);
      streams.push_back(std::move(*s));
    }
    // From here the peer reads nothing: the answers pile up until the node's socket write
    // blocks.
    (*peer)->stop_reading();
    const uint8_t request[] = {0, 0, 0, 1, 'q'};
    for (auto& s : streams) CO_ASSERT(co_await s->write_all(request));

    const bool all_ended = co_await eventually([&] { return sent + failed >= kRequests; }, 20s);
    EXPECT_TRUE(all_ended) << sent << " answers sent, " << failed << " failed, of " << kRequests;
    EXPECT_GT(failed, 0u) << "the peer's kernel took every answer: the test did not stall the socket";

    // The node's socket write never finishes: the muxer's stall time ends the connection.
    EXPECT_TRUE(co_await eventually([&] { return node.connected_peers().empty(); }, 20s));
    (*peer)->resume_reading();
    EXPECT_TRUE(co_await eventually([&] { return (*peer)->session().is_closed(); }, 20s));
    stopped = true;
  };
  run_body(io, body());
}

// One connection asks for many answers and takes none (it reads its socket, so each answer
// fills its stream's window and stops 4 bytes short); another asks afterwards for small
// answers, which need no window of it and so end however slowly it reads.
// The first connection's requests reach the application a few at a time, as earlier answers
// end by the stall timer, and the second's are answered meanwhile.
TEST(StalledRequesterNetwork, AConnectionThatTakesNoAnswerHasOnlyAFewUnderWayAndOthersAreAnsweredMeanwhile) {
  constexpr size_t kAtOnce = 4;
  constexpr int kHeavyRequests = 12, kHonestRequests = 6;
  constexpr size_t kSmallAnswer = 1024;
  asio::io_context io;
  RequestResponseConfig cfg;
  cfg.protocols.push_back({std::string(kProtocol), ProtocolSupport::Full});
  cfg.request_timeout = 60s;
  cfg.response_stall_timeout = 300ms;
  cfg.max_answers_per_connection = kAtOnce;
  cfg.inbound_budget = InboundBudgetLimits{.bytes_per_exchange = 0};
  auto rr = std::make_shared<RR>(std::make_shared<BytesCodec>(1024, kAnswer), cfg);
  swarm::Swarm node(io.get_executor(), crypto::Ed25519Keypair::generate(),
                    std::vector<swarm::NetworkBehaviourPtr>{rr}, swarm::SwarmConfig{});

  const auto heavy_key = crypto::Ed25519Keypair::generate();
  const PeerId heavy_id = PeerId::from_public_key(heavy_key.public_key());
  size_t heavy_seen = 0, heavy_failed = 0, honest_seen = 0;
  bool stopped = false;
  auto pump = [&]() -> awaitable<void> {
    while (!stopped) {
      auto ev = co_await node.next_event();
      auto* b = std::get_if<swarm::BehaviourEvent>(&ev);
      if (!b) continue;
      auto e = std::any_cast<RREvent>(b->event);
      if (auto* r = std::get_if<InboundRequest<Bytes, Bytes>>(&e)) {
        const bool heavy = r->peer == heavy_id;
        ++(heavy ? heavy_seen : honest_seen);
        (void)rr->send_response(*r->channel, Bytes(heavy ? kAnswer : kSmallAnswer, 0x61));
      }
      if (auto* f = std::get_if<InboundFailureEvent>(&e); f && f->peer == heavy_id) ++heavy_failed;
    }
  };

  auto body = [&]() -> awaitable<void> {
    auto addr = co_await listen_on_loopback(node);
    CO_ASSERT(addr);
    asio::co_spawn(node.executor(), pump(), asio::detached);
    auto heavy = co_await connect_and_ask(*addr, kHeavyRequests, heavy_key);
    CO_ASSERT(heavy);
    CO_ASSERT(co_await eventually([&] { return heavy_seen >= kAtOnce; }, 20s));

    // Asked after all of the heavy connection's requests, more at once than are answered at
    // once, and answered before most of the heavy ones: its later requests have their turns
    // as the first answers end.
    auto honest = co_await connect_and_ask(*addr, kHonestRequests);
    CO_ASSERT(honest);
    const std::vector<ByteStreamPtr>& asked = honest->streams;
    for (int k = 0; k < kHonestRequests; ++k) {
      EXPECT_EQ(co_await read_to_end(*asked[k], 4 + kSmallAnswer + 1), 4 + kSmallAnswer) << "honest answer " << k;
      // The heavy connection's stalled answers end, and its next ones start, a few at a time.
      EXPECT_LE(heavy_seen, heavy_failed + kAtOnce);
    }
    EXPECT_EQ(honest_seen, static_cast<size_t>(kHonestRequests));

    // Every heavy request has its turn in the end, never more than kAtOnce at a time.
    const bool all_turns = co_await eventually([&] {
      EXPECT_LE(heavy_seen, heavy_failed + kAtOnce);
      return heavy_failed >= static_cast<size_t>(kHeavyRequests);
    }, 30s);
    EXPECT_TRUE(all_turns) << heavy_seen << " heavy requests seen, " << heavy_failed << " ended";
    EXPECT_EQ(heavy_seen, static_cast<size_t>(kHeavyRequests));
    stopped = true;
  };
  run_body(io, body());
}

// One connection fills the whole answer budget with answers it leaves unread (each stops
// 4 bytes short of its stream's window); a second asks for more answers at once than a fair
// share of the budget holds, and the application answers them only once it has all of them.
// Every one of them is served, the room taken from the first connection's answers, and none
// is refused or reset.
TEST(StalledRequesterNetwork, ARequesterThatTakesItsAnswersIsServedWhenOthersLeaveTheirsUnreadInAFullBudget) {
  constexpr size_t kHeld = 8, kHonestRequests = 6, kSmallAnswer = 64 * 1024;
  asio::io_context io;
  RequestResponseConfig cfg;
  cfg.protocols.push_back({std::string(kProtocol), ProtocolSupport::Full});
  cfg.request_timeout = 60s;
  cfg.response_stall_timeout = 60s;  // no room comes back by the stall timer
  cfg.answer_unread_after = 100ms;
  cfg.inbound_budget = InboundBudgetLimits{.bytes_per_exchange = kAnswer + 1024,
                                           .max_bytes_per_connection = kHeld * (kAnswer + 1024),
                                           .max_bytes_total = kHeld * (kAnswer + 1024)};
  auto rr = std::make_shared<RR>(std::make_shared<BytesCodec>(1024, kAnswer), cfg);
  swarm::Swarm node(io.get_executor(), crypto::Ed25519Keypair::generate(),
                    std::vector<swarm::NetworkBehaviourPtr>{rr}, swarm::SwarmConfig{});

  const auto heavy_key = crypto::Ed25519Keypair::generate();
  const PeerId heavy_id = PeerId::from_public_key(heavy_key.public_key());
  size_t heavy_seen = 0, heavy_failed = 0, honest_failed = 0;
  std::vector<std::shared_ptr<ResponseChannel<Bytes>>> honest_waiting;
  bool stopped = false;
  auto pump = [&]() -> awaitable<void> {
    while (!stopped) {
      auto ev = co_await node.next_event();
      auto* b = std::get_if<swarm::BehaviourEvent>(&ev);
      if (!b) continue;
      auto e = std::any_cast<RREvent>(b->event);
      if (auto* r = std::get_if<InboundRequest<Bytes, Bytes>>(&e)) {
        if (r->peer == heavy_id) {
          ++heavy_seen;
          (void)rr->send_response(*r->channel, Bytes(kAnswer, 0x61));
        } else if (honest_waiting.push_back(r->channel); honest_waiting.size() == kHonestRequests) {
          for (auto& c : honest_waiting) (void)rr->send_response(*c, Bytes(kSmallAnswer, 0x62));
        }
      }
      if (auto* f = std::get_if<InboundFailureEvent>(&e)) ++(f->peer == heavy_id ? heavy_failed : honest_failed);
    }
  };

  auto body = [&]() -> awaitable<void> {
    auto addr = co_await listen_on_loopback(node);
    CO_ASSERT(addr);
    asio::co_spawn(node.executor(), pump(), asio::detached);
    auto heavy = co_await connect_and_ask(*addr, kHeld, heavy_key);
    CO_ASSERT(heavy);
    CO_ASSERT(co_await eventually([&] { return heavy_seen == kHeld; }, 20s));
    CO_ASSERT(rr->inbound_budget().reserved() == rr->inbound_budget().limits().max_bytes_total);
    // Its answers stop at their windows within moments; then they count as unread.
    co_await sleep_for(10 * cfg.answer_unread_after);

    auto honest = co_await connect_and_ask(*addr, kHonestRequests);
    CO_ASSERT(honest);
    const std::vector<ByteStreamPtr>& asked = honest->streams;
    for (size_t k = 0; k < kHonestRequests; ++k) {
      EXPECT_EQ(co_await read_to_end(*asked[k], 4 + kSmallAnswer + 1), 4 + kSmallAnswer) << "honest answer " << k;
    }
    EXPECT_EQ(honest_failed, 0u);
    EXPECT_EQ(heavy_failed, kHonestRequests) << "each honest request took one unread answer's room";
    EXPECT_EQ(rr->inbound_budget().refused(), 0u);
    EXPECT_LE(rr->inbound_budget().peak_reserved(), rr->inbound_budget().limits().max_bytes_total);
    stopped = true;
  };
  run_body(io, body());
}

}  // namespace
}  // namespace libp2p::request_response
