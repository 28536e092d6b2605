#include <array>
#include <atomic>
#include <memory>

#include "libp2p/core/stream_deadline.hpp"
#include "libp2p/protocols/identify/tests/swarm_fixture.hpp"
#include "libp2p/protocols/ping/ping_behaviour.hpp"

namespace libp2p::ping {
namespace {

using namespace std::chrono_literals;
using test::ScriptedResponder;
using test::TestPeer;

class PingSwarm : public test::SwarmFixture {
 protected:
  static std::vector<Event> pings(const TestPeer& p) { return p.member_events<Event>(0); }
};

TEST_F(PingSwarm, RoundTripsArriveAtTheInterval) {
  Config cfg{.interval = 100ms, .timeout = 10s};
  auto& a = add_peer({std::make_shared<Behaviour>(cfg)});
  auto& b = add_peer({std::make_shared<Behaviour>(cfg)});
  ASSERT_TRUE(a.swarm->dial(b.dial_addr()));

  std::vector<std::chrono::steady_clock::time_point> seen;
  size_t counted = 0;
  ASSERT_TRUE(run_until([&] {
    auto ev = pings(a);
    for (; counted < ev.size(); ++counted) seen.push_back(std::chrono::steady_clock::now());
    return ev.size() >= 4 && !pings(b).empty();
  }));
  for (const auto* side : {&a, &b}) {
    for (const auto& e : pings(*side)) {
      ASSERT_TRUE(e.result) << e.result.error().full();
      EXPECT_GT(e.result->count(), 0);
      EXPECT_EQ(e.peer, side == &a ? b.id() : a.id());
    }
  }
  // Rounds are spaced by the interval (the first comes at once); the slack only covers
  // how late the test may notice the first event.
  EXPECT_GE(seen.back() - seen.front(), (seen.size() - 1) * cfg.interval - 50ms);
}

// A pinged peer may reset an inbound ping stream that stays idle for a while (js-libp2p does
// after 10 s, less than our 15 s interval). Every round must still succeed.
TEST_F(PingSwarm, PeerThatResetsIdleStreamsIsPingedWithoutFailures) {
  // Idle well past any delay of a loaded machine between opening a stream and writing on it.
  static constexpr std::chrono::milliseconds kIdleReset = 2s;
  Config cfg{.interval = kIdleReset + 1s, .timeout = 10s};
  auto& a = add_peer({std::make_shared<Behaviour>(cfg)});
  auto& b = add_peer({std::make_shared<ScriptedResponder>(std::string(kProtocolId), [](ByteStream& s) -> awaitable<void> {
    for (;;) {
      std::array<uint8_t, kPayloadSize> buf;
      // with_deadline resets the stream when no payload comes in time.
      auto r = co_await with_deadline(s, kIdleReset, read_exact(s, buf), "idle ping stream");
      if (!r) {
        if (r.error().is(Errc::eof)) (void)co_await s.close_write();
        co_return;
      }
      if (!co_await s.write_all(buf)) co_return;
    }
  })});
  ASSERT_TRUE(a.swarm->dial(b.dial_addr()));
  ASSERT_TRUE(run_until([&] { return pings(a).size() >= 3; }, 60s));
  for (const auto& e : pings(a)) EXPECT_TRUE(e.result) << e.result.error().full();
}

TEST_F(PingSwarm, MisbehavingPeerFailsAfterTheTimeout) {
  struct Case {
    const char* name;
    ScriptedResponder::Script script;
    Errc code;
  } cases[] = {
      {"no echo",
       [](ByteStream& s) -> awaitable<void> {
         std::array<uint8_t, 64> sink;
         while (co_await s.read_some(sink)) {
         }
       },
       Errc::timeout},
      {"wrong bytes",
       [](ByteStream& s) -> awaitable<void> {
         std::array<uint8_t, 32> buf;
         while (co_await read_exact(s, buf)) {
           buf[7] ^= 1;
           if (!co_await s.write_all(buf)) co_return;
         }
       },
       Errc::protocol_violation},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg{.interval = 10s, .timeout = 200ms};
    auto& a = add_peer({std::make_shared<Behaviour>(cfg)});
    auto& b = add_peer({std::make_shared<ScriptedResponder>(std::string(kProtocolId), c.script)});
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.swarm->dial(b.dial_addr()));
    ASSERT_TRUE(run_until([&] { return !pings(a).empty(); }));
    auto e = pings(a).at(0);
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().code(), c.code) << e.result.error().full();
    if (c.code == Errc::timeout) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, cfg.timeout);
    }
  }
}

// A node that reads no round-trip times hears only of failed rounds: none for the rounds the
// peer answered, one as soon as the peer stops answering.
TEST_F(PingSwarm, UnreportedSuccessesLeaveOnlyFailuresAsEvents) {
  auto echoed = std::make_shared<std::atomic<int>>(0);
  auto answering = std::make_shared<std::atomic<bool>>(true);
  Config cfg{.interval = 50ms, .timeout = 300ms, .report_successful_rounds = false};
  auto& a = add_peer({std::make_shared<Behaviour>(cfg)});
  auto& b = add_peer({std::make_shared<ScriptedResponder>(
      std::string(kProtocolId), [echoed, answering](ByteStream& s) -> awaitable<void> {
        std::array<uint8_t, kPayloadSize> buf;
        while (co_await read_exact(s, buf)) {
          if (!*answering) continue;  // read on, answer nothing: the round times out
          if (!co_await s.write_all(buf)) co_return;
          ++*echoed;
        }
        (void)co_await s.close_write();
      })});
  ASSERT_TRUE(a.swarm->dial(b.dial_addr()));
  // Rounds whose echo came back, and past the last of them the pinger has had time to hear it.
  ASSERT_TRUE(run_until([&] { return *echoed >= 4; }));
  EXPECT_TRUE(pings(a).empty()) << "a successful round was reported";
  *answering = false;
  ASSERT_TRUE(run_until([&] { return !pings(a).empty(); }));
  for (const auto& e : pings(a)) {
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().code(), Errc::timeout) << e.result.error().full();
  }
}

TEST_F(PingSwarm, PeerWithoutPingIsReportedOnce) {
  Config cfg{.interval = 20ms, .timeout = 1s};
  auto& a = add_peer({std::make_shared<Behaviour>(cfg)});
  auto& b = add_peer({std::make_shared<ScriptedResponder>("/other/1.0.0", [](ByteStream&) -> awaitable<void> { co_return; })});
  ASSERT_TRUE(a.swarm->dial(b.dial_addr()));
  ASSERT_TRUE(run_until([&] { return !pings(a).empty(); }));
  run_for(200ms);
  ASSERT_EQ(pings(a).size(), 1u);
  EXPECT_EQ(pings(a)[0].result.error().code(), Errc::unsupported);
}

}  // namespace
}  // namespace libp2p::ping
