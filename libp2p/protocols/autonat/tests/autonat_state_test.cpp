// The client's confidence state machine, the server's rate limits and server choice, and
// the address rules, driven with a virtual clock.
#include <gtest/gtest.h>

#include "libp2p/crypto/ed25519.hpp"
#include "libp2p/protocols/autonat/address_filter.hpp"
#include "libp2p/protocols/autonat/dial_back_throttle.hpp"
#include "libp2p/protocols/autonat/server_picker.hpp"
#include "libp2p/protocols/autonat/status_tracker.hpp"

namespace libp2p::autonat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The parse result is dereferenced unchecked, so only valid literals may be passed.
Multiaddr ma(std::string_view s) { return *Multiaddr::parse(s); }
// Each call generates a new key pair, so two calls give different peers.
PeerId random_peer() { return PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key()); }

// Documentation addresses stand in for public ones: verdicts are only compared, never dialled.
const NatStatus kPubA = NatStatus::public_at(ma("/ip4/192.0.2.1/tcp/4001"));
// Differs from kPubA only in the address, which lets the cases show that two public statuses with
// different addresses count as a dissent.
const NatStatus kPubB = NatStatus::public_at(ma("/ip4/192.0.2.2/tcp/4001"));
const NatStatus kPriv = NatStatus::private_status();

// Each case feeds verdicts to a fresh tracker with a maximum of 3. For "worn down, then flipped",
// the first kPubA sets the status at confidence 0, the second raises it to 1, the first kPriv
// lowers it to 0, and the second kPriv replaces the status. That makes two changes, counting the
// one from unknown.
TEST(StatusTracker, VerdictSequences) {
  struct Case {
    const char* name;
    std::vector<NatStatus> verdicts;
    NatStatus status;
    uint32_t confidence;
    size_t changes;
    bool full;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, NatStatus::unknown(), 0, 0, false},
      {"first verdict sets the status", {kPubA}, kPubA, 0, 1, false},
      {"two agreeing", {kPubA, kPubA}, kPubA, 1, 1, false},
      {"full after three agreeing", {kPubA, kPubA, kPubA, kPubA}, kPubA, 3, 1, true},
      {"confidence stops at the maximum", {kPriv, kPriv, kPriv, kPriv, kPriv, kPriv}, kPriv, 3, 1, true},
      {"a dissent costs confidence first", {kPubA, kPubA, kPubA, kPriv}, kPubA, 1, 1, false},
      {"dissent at zero confidence flips", {kPubA, kPriv}, kPriv, 0, 2, false},
      {"worn down, then flipped", {kPubA, kPubA, kPriv, kPriv}, kPriv, 0, 2, false},
      {"another public address is a change", {kPubA, kPubB}, kPubB, 0, 2, false},
      {"unknown verdicts are ignored", {kPubA, NatStatus::unknown(), kPubA}, kPubA, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The verdict that sets a status leaves confidence at 0, so with a maximum of 3 it takes four
    // equal verdicts in a row to reach full confidence.
    StatusTracker t(3);
    size_t changes = 0;
    NatStatus last_new;
    for (const auto& v : c.verdicts)
      if (auto ch = t.on_verdict(v)) {
        ++changes;
        // A returned change must be a real one; agreement and absorbed dissent both return
        // nullopt.
        EXPECT_NE(ch->old_status, ch->new_status);
        if (changes > 1) EXPECT_EQ(ch->old_status, last_new);  // changes chain up
        last_new = ch->new_status;
      }
    EXPECT_EQ(t.status(), c.status);
    EXPECT_EQ(t.confidence(), c.confidence);
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(t.at_full_confidence(), c.full);
  }
}

TEST(StatusTracker, ChangeCarriesOldAndNew) {
  StatusTracker t(3);
  // The tracker starts as unknown with confidence 0, so the very first verdict takes effect at
  // once.
  auto first = t.on_verdict(kPriv);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->old_status, NatStatus::unknown());
  EXPECT_EQ(first->new_status, kPriv);
  // Nothing has confirmed kPriv since it was set, so a single dissent is enough to flip it.
  auto second = t.on_verdict(kPubA);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->old_status, kPriv);
  EXPECT_EQ(second->new_status, kPubA);
  EXPECT_EQ(second->new_status.debug(), "Public(/ip4/192.0.2.1/tcp/4001)");
  EXPECT_EQ(second->old_status.debug(), "Private");
}

// The limits apply to a sliding window, not to fixed one-second slots. In the second case client 0
// is admitted at 0, 0 and 500 ms and refused at 999. At 1000 both entries from 0 have left, making
// room for 1000 and 1001. At 1002 the window holds 500, 1000 and 1001 and is full again, until the
// entry from 500 leaves at 1500.
TEST(DialBackThrottle, Limits) {
  // Steps at offsets from t0: (peer index, offset, admitted?)
  struct Step {
    int peer;
    std::chrono::milliseconds at;
    bool admitted;
  };
  struct Case {
    const char* name;
    size_t total, per_peer;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"per-client limit in one period", 30, 3, {{0, 0ms, true}, {0, 1ms, true}, {0, 2ms, true}, {0, 3ms, false}, {1, 4ms, true}}},
      {"per-client limit frees after the period",
       30, 3,
       {{0, 0ms, true}, {0, 0ms, true}, {0, 500ms, true}, {0, 999ms, false}, {0, 1000ms, true}, {0, 1001ms, true}, {0, 1002ms, false}, {0, 1500ms, true}}},
      {"total limit across clients", 4, 3,
       {{0, 0ms, true}, {1, 0ms, true}, {2, 0ms, true}, {3, 0ms, true}, {4, 10ms, false}, {4, 1000ms, true}}},
      {"refused requests are not counted", 30, 1, {{0, 0ms, true}, {0, 100ms, false}, {0, 900ms, false}, {0, 1000ms, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PeerId> peers;
    for (int i = 0; i < 5; ++i) peers.push_back(random_peer());
    // A new throttle for each case, so admissions from one case never count against the next.
    DialBackThrottle t(1s, c.total, c.per_peer);
    // Starts an hour after the clock's epoch, so going back by one period from any step still
    // gives a time after the epoch.
    auto t0 = Clock::time_point{} + 1h;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      // Steps must run in order, since each admission changes what the later ones are allowed.
      EXPECT_EQ(t.try_admit(peers[c.steps[i].peer], t0 + c.steps[i].at), c.steps[i].admitted);
    }
  }
}

// Twenty clients ask three times each, 60 requests within 19 ms. None exceeds its own limit of 3,
// so only the total limit can stop them, and it is used up after the first ten clients.
TEST(DialBackThrottle, DefaultsAdmitThirtyPerSecond) {
  DialBackThrottle t(1s, 30, 3);
  auto t0 = Clock::time_point{} + 1h;
  size_t admitted = 0;
  for (int i = 0; i < 20; ++i) {
    auto p = random_peer();
    for (int k = 0; k < 3; ++k) admitted += t.try_admit(p, t0 + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(admitted, 30u);
}

TEST(ServerPicker, NotAskedAgainWithinPeriod) {
  auto a = random_peer(), b = random_peer();
  ServerPicker p(90s);
  auto t0 = Clock::time_point{} + 1h;
  std::vector<PeerId> both{a, b};
  // Both servers are free, and the first in the list wins. One second later a is still within its
  // period, so the choice falls to b.
  EXPECT_EQ(p.pick(both, t0), a);
  EXPECT_EQ(p.pick(both, t0 + 1s), b);
  EXPECT_EQ(p.pick(both, t0 + 89s), std::nullopt);
  // Exactly one period after being asked, a server may be asked again; 89 s was still too early.
  EXPECT_EQ(p.pick(both, t0 + 90s), a);
  EXPECT_EQ(p.pick(both, t0 + 90s), std::nullopt);  // b was asked at 1 s
  EXPECT_EQ(p.pick(both, t0 + 91s), b);
  // No candidates means no pick, even though both periods ended long ago.
  EXPECT_EQ(p.pick({}, t0 + 500s), std::nullopt);
}

TEST(AddressFilter, GlobalRule) {
  struct Case {
    const char* addr;
    bool global;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/1", false},        {"/ip4/10.1.2.3/tcp/1", false},
      {"/ip4/172.16.0.1/tcp/1", false},       {"/ip4/172.31.255.255/tcp/1", false},
      {"/ip4/172.32.0.1/tcp/1", true},        {"/ip4/192.168.1.1/tcp/1", false},
      {"/ip4/100.64.0.1/tcp/1", false},       {"/ip4/100.128.0.1/tcp/1", true},
      {"/ip4/169.254.1.1/tcp/1", false},      {"/ip4/0.0.0.0/tcp/1", false},
      {"/ip4/224.0.0.1/tcp/1", false},        {"/ip4/255.255.255.255/tcp/1", false},
      {"/ip4/192.0.2.1/tcp/1", false},        {"/ip4/8.8.8.8/tcp/1", true},
      {"/ip6/::1/tcp/1", false},              {"/ip6/::/tcp/1", false},
      {"/ip6/fe80::1/tcp/1", false},          {"/ip6/fd00::1/tcp/1", false},
      {"/ip6/2001:db8::1/tcp/1", false},      {"/ip6/ff02::1/tcp/1", false},
      {"/ip6/::ffff:127.0.0.1/tcp/1", false}, {"/ip6/::ffff:8.8.8.8/tcp/1", true},
      {"/ip6/2606:4700::1/tcp/1", true},      {"/dns4/example.com/tcp/1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_global(ma(c.addr)), c.global) << c.addr;
}

TEST(AddressFilter, DialableAddresses) {
  auto client = random_peer();
  auto other = random_peer();
  // No requested address uses port 50000, so a match with the observed address can only rest on
  // the IP.
  auto observed = ma("/ip4/127.0.0.1/tcp/50000");
  std::vector<Multiaddr> requested = {
      ma("/ip4/127.0.0.1/tcp/4001"),
      ma("/ip4/127.0.0.2/tcp/4001"),                                   // another IP than seen
      ma("/ip4/127.0.0.1/tcp/4001"),                                   // duplicate
      ma("/ip4/127.0.0.1/tcp/4002").with_p2p(client),                  // names the client: fine
      ma("/ip4/127.0.0.1/tcp/4003").with_p2p(other),                   // names someone else
      ma("/ip4/127.0.0.1/tcp/4004/p2p-circuit"),                       // not direct
      ma("/ip4/127.0.0.1/udp/4005"),                                   // not a transport we dial
      ma("/ip4/127.0.0.1/tcp/4006"),
  };
  auto got = dialable_addresses(client, requested, observed, false, 16);
  // The request order is kept and every result ends in the client's peer id. The address on port
  // 4002 already had it and does not get it twice.
  std::vector<Multiaddr> want = {ma("/ip4/127.0.0.1/tcp/4001").with_p2p(client),
                                 ma("/ip4/127.0.0.1/tcp/4002").with_p2p(client),
                                 ma("/ip4/127.0.0.1/tcp/4006").with_p2p(client)};
  EXPECT_EQ(got, want);
  // Three addresses qualify, so a limit of 2 has to cut the list.
  EXPECT_EQ(dialable_addresses(client, requested, observed, false, 2).size(), 2u);
  EXPECT_TRUE(dialable_addresses(client, requested, observed, true, 16).empty());  // loopback is not global
  // A relayed observed address yields nothing, although its IP equals that of most requested
  // addresses.
  EXPECT_TRUE(dialable_addresses(client, requested, ma("/ip4/127.0.0.1/tcp/1/p2p-circuit"), false, 16).empty());

  std::vector<Multiaddr> many;
  // Forty distinct ports on the observed IP all qualify, so only the limit brings the result down
  // to 16.
  for (uint16_t port = 1; port <= 40; ++port) many.push_back(Multiaddr::from_tcp("127.0.0.1", port));
  EXPECT_EQ(dialable_addresses(client, many, observed, false, 16).size(), 16u);
}

}  // namespace
}  // namespace libp2p::autonat
