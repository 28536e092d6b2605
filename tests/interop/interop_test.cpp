// Our stack against js-libp2p, over real loopback sockets, in both dialing directions.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "libp2p/protocols/identify/identify_config.hpp"
#include "libp2p/protocols/ping/ping_config.hpp"
#include "tests/interop/cpp_node.hpp"
#include "tests/interop/echo_protocol.hpp"
#include "tests/interop/js_peer.hpp"

namespace interop {
namespace {

using libp2p::Errc;
using libp2p::Multiaddr;
using libp2p::PeerId;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

enum class Dialer { cpp, js };

void PrintTo(Dialer d, std::ostream* os) { *os << (d == Dialer::cpp ? "C++ dials js" : "js dials C++"); }

std::string dialer_name(const testing::TestParamInfo<Dialer>& info) {
  return info.param == Dialer::cpp ? "CppDialsJs" : "JsDialsCpp";
}

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::ranges::find(v, s) != v.end(); }

PeerId random_peer_id() { return PeerId::from_public_key(libp2p::crypto::Ed25519Keypair::generate().public_key()); }

class InteropTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = js_peer_unavailable()) GTEST_FAIL() << *why;
  }

  void TearDown() override {
    // After a failure nothing the peers would still say matters; end them at once.
    for (auto& p : js_peers_) HasFailure() ? p->kill() : p->stop();
  }

  JsPeer* start_js(JsPeerOptions options = {}) {
    auto peer = JsPeer::start(std::move(options));
    if (!peer) {
      ADD_FAILURE() << peer.error().full();
      return nullptr;
    }
    js_peers_.push_back(std::move(*peer));
    return js_peers_.back().get();
  }

  static std::vector<std::string> js_connections(JsPeer& js) {
    auto r = js.call("connections");
    std::vector<std::string> peers;
    for (const auto& c : r.value("connections", json::array())) peers.push_back(c.value("peer", std::string{}));
    return peers;
  }

  CppNode cpp_;
  std::vector<std::unique_ptr<JsPeer>> js_peers_;
};

// One connection between our node and a js peer, opened by the side the parameter names.
class ConnectedTest : public InteropTest, public testing::WithParamInterface<Dialer> {
 protected:
  void SetUp() override {
    InteropTest::SetUp();
    if (HasFailure()) return;
    if (GetParam() == Dialer::cpp) {
      js_ = start_js();
      ASSERT_NE(js_, nullptr);
      auto addr = Multiaddr::parse(js_->addrs().at(0));
      ASSERT_TRUE(addr) << addr.error().full();
      auto peer = cpp_.dial(*addr);
      ASSERT_TRUE(peer) << peer.error().full();
      ASSERT_EQ(peer->to_string(), js_->peer_id());
    } else {
      auto addr = cpp_.listen();
      ASSERT_TRUE(addr) << addr.error().full();
      js_ = start_js({.no_listen = true});
      ASSERT_NE(js_, nullptr);
      auto r = js_->call("dial", {{"addr", addr->to_string()}});
      ASSERT_TRUE(r["ok"]) << r.dump();
      ASSERT_EQ(r["peer"], cpp_.peer_id().to_string());
    }
    auto id = PeerId::from_string(js_->peer_id());
    ASSERT_TRUE(id) << id.error().full();
    js_id_ = *id;
  }

  JsPeer* js_ = nullptr;
  std::optional<PeerId> js_id_;
};

TEST_P(ConnectedTest, EachSideIdentifiesTheOther) {
  auto info = cpp_.identify_info(*js_id_);
  ASSERT_TRUE(info) << info.error().full();
  EXPECT_EQ(PeerId::from_public_key(info->public_key), *js_id_);
  EXPECT_EQ(info->protocol_version, "ipfs/0.1.0");
  EXPECT_TRUE(info->agent_version.starts_with("js-libp2p/")) << info->agent_version;
  for (std::string_view p : {libp2p::identify::kProtocolId, libp2p::ping::kProtocolId, kEchoProtocol})
    EXPECT_TRUE(contains(info->protocols, p)) << p;
  ASSERT_TRUE(info->observed_addr);
  EXPECT_TRUE(info->observed_addr->without_trailing_p2p().tcp_endpoint()) << info->observed_addr->to_string();

  auto js_view = js_->call("identify", {{"peer", cpp_.peer_id().to_string()}});
  ASSERT_TRUE(js_view["ok"]) << js_view.dump();
  EXPECT_EQ(js_view["peer"], cpp_.peer_id().to_string());
  EXPECT_EQ(js_view["protocol_version"], libp2p::identify::kDefaultProtocolVersion);
  EXPECT_EQ(js_view["agent_version"], libp2p::identify::kDefaultAgentVersion);
  auto protocols = js_view["protocols"].get<std::vector<std::string>>();
  for (std::string_view p : {libp2p::identify::kProtocolId, libp2p::ping::kProtocolId, kEchoProtocol})
    EXPECT_TRUE(contains(protocols, p)) << p << " missing from " << js_view["protocols"].dump();
  if (GetParam() == Dialer::js) {
    // The js peer dialled our listen address, so that is among the addresses we announce.
    auto listen = js_view["listen_addrs"].get<std::vector<std::string>>();
    EXPECT_FALSE(listen.empty());
  }
}

TEST_P(ConnectedTest, PingsBothWays) {
  auto rtt = cpp_.ping_result(*js_id_);
  ASSERT_TRUE(rtt) << rtt.error().full();
  EXPECT_GT(rtt->count(), 0);

  auto r = js_->call("ping", {{"peer", cpp_.peer_id().to_string()}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_GE(r["rtt_ms"].get<double>(), 0);
}

// js resets an inbound ping stream after 10 s, sooner than our 15 s interval: over a minute
// of pings at the real interval on one healthy connection, every round must succeed.
TEST_F(InteropTest, PingsToJsSucceedForOverAMinute) {
  JsPeer* js = start_js();
  ASSERT_NE(js, nullptr);
  auto addr = Multiaddr::parse(js->addrs().at(0));
  ASSERT_TRUE(addr) << addr.error().full();
  auto peer = cpp_.dial(*addr);
  ASSERT_TRUE(peer) << peer.error().full();

  // Rounds are an interval apart, so the fifth ends at least four intervals after the first.
  constexpr int kRounds = 5;
  static_assert((kRounds - 1) * libp2p::ping::kDefaultInterval >= std::chrono::seconds(60));
  for (int i = 0; i < kRounds; ++i) {
    auto rtt = cpp_.ping_result(*peer);
    ASSERT_TRUE(rtt) << "round " << i + 1 << ": " << rtt.error().full();
  }
  EXPECT_EQ(cpp_.connection_count(), 1u);
  EXPECT_EQ(js_connections(*js).size(), 1u);
}

TEST_P(ConnectedTest, HundredConcurrentStreamsFromEachSide) {
  constexpr size_t kStreams = 100;
  constexpr uint64_t kBytes = 64 * kKiB + 7;  // past one frame, not a multiple of anything
  auto ours = cpp_.echo(*js_id_, kBytes, kStreams);
  EXPECT_TRUE(ours) << ours.error().full();

  auto theirs = js_->call("echo", {{"peer", cpp_.peer_id().to_string()}, {"bytes", kBytes}, {"streams", kStreams}});
  ASSERT_TRUE(theirs["ok"]) << theirs.dump().substr(0, 2000);
  EXPECT_EQ(theirs["sha256"].size(), kStreams);
  EXPECT_EQ(cpp_.connection_count(), 1u);
}

TEST_P(ConnectedTest, SixtyFourMiBOnOneStreamArriveUnchanged) {
  constexpr uint64_t kBytes = 64 * kMiB;
  auto ours = cpp_.echo(*js_id_, kBytes, 1);
  EXPECT_TRUE(ours) << ours.error().full();

  auto theirs = js_->call("echo", {{"peer", cpp_.peer_id().to_string()}, {"bytes", kBytes}, {"streams", 1}});
  ASSERT_TRUE(theirs["ok"]) << theirs.dump();
  EXPECT_EQ(theirs["bytes_total"], kBytes);
}

INSTANTIATE_TEST_SUITE_P(Interop, ConnectedTest, testing::Values(Dialer::cpp, Dialer::js), dialer_name);

// A dial that names another peer than the one listening must fail on the dialer, and
// neither side may keep anything of the attempt.
class WrongPeerIdTest : public InteropTest, public testing::WithParamInterface<Dialer> {};

TEST_P(WrongPeerIdTest, DialFailsAndLeavesNothingOpen) {
  PeerId wrong = random_peer_id();
  if (GetParam() == Dialer::cpp) {
    JsPeer* js = start_js();
    ASSERT_NE(js, nullptr);
    auto addr = Multiaddr::parse(js->tcp_addr() + "/p2p/" + wrong.to_string());
    ASSERT_TRUE(addr) << addr.error().full();
    auto r = cpp_.dial(*addr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Errc::peer_id_mismatch)) << r.error().full();
    EXPECT_NE(r.error().full().find(wrong.to_string()), std::string::npos) << r.error().full();

    EXPECT_EQ(cpp_.connection_count(), 0u);
    EXPECT_TRUE(js_connections(*js).empty());
    // The failed attempt broke nothing: the right id still gets through.
    auto right = Multiaddr::parse(js->addrs().at(0));
    ASSERT_TRUE(right);
    auto ok = cpp_.dial(*right);
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(cpp_.connection_count(), 1u);
  } else {
    auto addr = cpp_.listen();
    ASSERT_TRUE(addr) << addr.error().full();
    JsPeer* js = start_js({.no_listen = true});
    ASSERT_NE(js, nullptr);
    auto wrong_addr = addr->without_trailing_p2p().with_p2p(wrong);
    auto r = js->call("dial", {{"addr", wrong_addr.to_string()}});
    ASSERT_FALSE(r["ok"]) << r.dump();
    // Noise on the js side names the identity it expected.
    EXPECT_NE(r.value("error", std::string{}).find(wrong.to_string()), std::string::npos) << r.dump();

    // Our side has seen the attempt end before we count.
    auto ended = cpp_.wait_event(
        [](const libp2p::swarm::SwarmEvent& e) { return std::holds_alternative<libp2p::swarm::IncomingConnectionError>(e); });
    ASSERT_TRUE(ended) << "the aborted inbound connection was never reported";
    EXPECT_EQ(cpp_.connection_count(), 0u);
    EXPECT_TRUE(js_connections(*js).empty());

    auto ok = js->call("dial", {{"addr", addr->to_string()}});
    ASSERT_TRUE(ok["ok"]) << ok.dump();
    EXPECT_EQ(js_connections(*js).size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Interop, WrongPeerIdTest, testing::Values(Dialer::cpp, Dialer::js), dialer_name);

// The same 32-byte seed gives the same identity on both stacks: key encoding and peer id
// derivation agree, and our Noise accepts the id we computed ourselves.
TEST_F(InteropTest, SeededIdentityIsTheSameOnBothStacks) {
  const std::string seed_hex = "4f5ea8a3c0a7e5d8b1f2e3c4d5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e";
  libp2p::Bytes seed;
  for (size_t i = 0; i < seed_hex.size(); i += 2) seed.push_back(static_cast<uint8_t>(std::stoi(seed_hex.substr(i, 2), nullptr, 16)));
  auto expected = PeerId::from_public_key(libp2p::crypto::Ed25519Keypair::from_seed(seed).public_key());

  JsPeer* js = start_js({.seed_hex = seed_hex});
  ASSERT_NE(js, nullptr);
  EXPECT_EQ(js->peer_id(), expected.to_string());

  auto addr = Multiaddr::parse(js->tcp_addr());
  ASSERT_TRUE(addr);
  auto peer = cpp_.dial(addr->with_p2p(expected));
  ASSERT_TRUE(peer) << peer.error().full();
  EXPECT_EQ(*peer, expected);
}

}  // namespace
}  // namespace interop
