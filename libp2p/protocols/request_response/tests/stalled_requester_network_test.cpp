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

  bool done = false;
  auto body = [&]() -> awaitable<void> {
    CO_ASSERT(node.listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    Multiaddr addr;
    for (;;) {
      auto ev = co_await node.next_event();
      if (auto* a = std::get_if<swarm::NewListenAddr>(&ev)) {
        addr = a->address;
        break;
      }
    }
    asio::co_spawn(node.executor(), pump(), asio::detached);

    auto ex = co_await asio::this_coro::executor;
    auto peer = co_await test::RawPeer::connect(ex, addr, crypto::Ed25519Keypair::generate(), {},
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
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) ADD_FAILURE() << "test body threw";
    io.stop();
  });
  io.run_for(90s);
  EXPECT_TRUE(done) << "network test did not finish";
}

}  // namespace
}  // namespace libp2p::request_response
