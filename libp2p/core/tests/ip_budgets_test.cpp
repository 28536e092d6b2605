/*
 * Checks how connections are grouped by remote IP and how connections from one IP share a rate
 * bucket. Opening an address yields a lease on its IP's bucket, and the table keeps that bucket
 * for a while after the last lease ends, so reconnecting does not clear a debt. The later tests
 * cover expiry, the bound on table size and a connection budget that draws on its own bucket and
 * its IP's together. Times are passed in, so hours pass without waiting.
 */
#include "libp2p/core/ip_budgets.hpp"

#include <gtest/gtest.h>

#include "libp2p/core/connection_budget.hpp"

namespace libp2p {
namespace {

using namespace std::chrono_literals;
using Clock = IpBudgets::Clock;

// A text that does not parse marks the test as failed and yields an empty address, so the test
// goes on without dereferencing an error.
Multiaddr addr(const std::string& text) {
  auto m = Multiaddr::parse(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : Multiaddr{};
}

constexpr RateLimit kSlow{.per_second = 1, .burst = 10};
// Loopback is normally left uncounted; this setting lets tests use 127.x addresses with a counted
// bucket.
const IpTableLimits kCountLoopback{.keep_after_close = 300s, .max_ips = 4096, .covers_loopback = true};

// An IPv6 address counts by its first four groups, so 2001:db8:1:2::1 and
// 2001:db8:1:2:ffff:ffff:ffff:ffff share a key while 2001:db8:1:3::1 does not. An IPv4-mapped
// address counts as the IPv4 address inside it; otherwise all mapped addresses would fall into one
// /64.
TEST(IpBudgets, AddressesCountByIpAndIpv6ByItsSlash64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/ip4/192.0.2.7/tcp/4001", "/ip4/192.0.2.7/tcp/5555/p2p/12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK", true},
      {"/ip4/192.0.2.7/tcp/4001", "/ip4/192.0.2.8/tcp/4001", false},
      {"/ip6/2001:db8:1:2::1/tcp/1", "/ip6/2001:db8:1:2:ffff:ffff:ffff:ffff/tcp/2", true},
      {"/ip6/2001:db8:1:2::1/tcp/1", "/ip6/2001:db8:1:3::1/tcp/1", false},
      {"/ip6/::ffff:192.0.2.7/tcp/1", "/ip4/192.0.2.7/tcp/1", true},
      {"/ip6/::ffff:192.0.2.7/tcp/1", "/ip6/::ffff:192.0.2.8/tcp/1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    // Without this check two empty keys would compare equal and pass as the same IP.
    EXPECT_FALSE(remote_ip_key(addr(c.a)).empty());
    EXPECT_EQ(remote_ip_key(addr(c.a)) == remote_ip_key(addr(c.b)), c.same);
  }
  // Both addresses end in the bytes 00 00 00 01, so the key must also keep the two families apart.
  EXPECT_NE(remote_ip_key(addr("/ip4/0.0.0.1/tcp/1")), remote_ip_key(addr("/ip6/::1/tcp/1")));
  // Addresses that name no IP of the peer's own.
  for (const char* none : {"/dns4/example.com/tcp/1",
                           "/ip4/192.0.2.7/tcp/4001/p2p/12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK/p2p-circuit"})
    EXPECT_TRUE(remote_ip_key(addr(none)).empty()) << none;
  EXPECT_TRUE(remote_ip_key(Multiaddr{}).empty());

  for (const char* loop : {"/ip4/127.0.0.1/tcp/1", "/ip4/127.9.0.3/tcp/1", "/ip6/::1/tcp/1", "/ip6/::ffff:127.0.0.1/tcp/1"})
    EXPECT_TRUE(is_loopback_ip_key(remote_ip_key(addr(loop)))) << loop;
  for (const char* routable :
       {"/ip4/128.0.0.1/tcp/1", "/ip4/10.127.0.1/tcp/1", "/ip6/2001:db8::1/tcp/1", "/ip6/::ffff:192.0.2.7/tcp/1"})
    EXPECT_FALSE(is_loopback_ip_key(remote_ip_key(addr(routable)))) << routable;
}

TEST(IpBudgets, ConnectionsFromOneIpShareOneBucketThatOutlivesThem) {
  const auto t0 = Clock::now();
  IpBudgets table(kSlow, {.keep_after_close = 300s, .max_ips = 16});
  {
    auto first = table.open(addr("/ip4/192.0.2.7/tcp/1000"), t0);
    auto second = table.open(addr("/ip4/192.0.2.7/tcp/1001"), t0);
    auto other = table.open(addr("/ip4/192.0.2.8/tcp/1000"), t0);
    ASSERT_TRUE(first && second && other);
    EXPECT_TRUE(first.shares(second));
    EXPECT_FALSE(first.shares(other));
    // Charging 15 against a burst of 10 leaves -5, which the second lease sees because it shares
    // the bucket.
    first.bucket()->charge(15, t0);
    EXPECT_LT(second.bucket()->balance(t0), 0);
    EXPECT_TRUE(other.bucket()->full(t0));
  }
  // Reconnecting after every connection closed finds the debt where it was left, repaid only
  // at the bucket's rate.
  auto again = table.open(addr("/ip4/192.0.2.7/tcp/2000"), t0 + 2s);
  ASSERT_TRUE(again);
  // The debt of -5 has been repaid for two seconds at one per second, giving -3.
  EXPECT_NEAR(again.bucket()->balance(t0 + 2s), -3, 0.01);
  // Two entries, not four: the leases on ports 1000, 1001 and 2000 of the first IP all use one.
  EXPECT_EQ(table.size(), 2u);
  table.forget_expired(t0 + 2s);
  EXPECT_EQ(table.size(), 1u) << "only the IP whose bucket is full again may be forgotten at no loss";
}

TEST(IpBudgets, AnIpIsForgottenOnceKeptPastItsTime) {
  const auto t0 = Clock::now();
  // An hour at this rate refills 0.0036 of a token, so an entry here can go by age but not by
  // being full again.
  constexpr RateLimit kNoRefill{.per_second = 1e-6, .burst = 10};
  IpBudgets table(kNoRefill, {.keep_after_close = 60s, .max_ips = 16});
  {
    auto lease = table.open(addr("/ip4/192.0.2.7/tcp/1"), t0);
    lease.bucket()->charge(10, t0);
    // Kept while a connection holds it, however long.
    table.forget_expired(t0 + 1h);
    EXPECT_EQ(table.size(), 1u);
    // The 60 s of keeping start at this release, not when the lease was opened.
    lease.release(t0 + 1h);
  }
  table.forget_expired(t0 + 1h + 59s);
  EXPECT_EQ(table.size(), 1u);
  auto before = table.open(addr("/ip4/192.0.2.7/tcp/2"), t0 + 1h + 59s);
  // Reopening within the keep time finds the spent bucket, not a new one holding 10.
  EXPECT_LT(before.bucket()->balance(t0 + 1h + 59s), 1);
  // This second release restarts the keep time, so the entry lasts 60 s from here.
  before.release(t0 + 1h + 59s);

  // Exactly 60 s after the release already counts as expired.
  table.forget_expired(t0 + 1h + 59s + 60s);
  EXPECT_EQ(table.size(), 0u);
  auto after = table.open(addr("/ip4/192.0.2.7/tcp/3"), t0 + 1h + 59s + 60s);
  EXPECT_TRUE(after.bucket()->full(t0 + 1h + 59s + 60s));
}

// A flood of addresses keeps the table at its bound, and makes room from the IPs that cost
// least to forget: those full again, then those closed longest ago; the spent IPs of
// connections still open go last.
TEST(IpBudgets, AFloodOfAddressesKeepsTheTableBoundedAndSpentIpsLongest) {
  const auto t0 = Clock::now();
  constexpr size_t kMax = 64;
  constexpr RateLimit kNoRefill{.per_second = 1e-6, .burst = 10};
  IpBudgets table(kNoRefill, {.keep_after_close = 600s, .max_ips = kMax});
  // This lease stays open until the end of the test, which is what protects its entry from the
  // flood.
  auto spent_open = table.open(addr("/ip4/198.51.100.1/tcp/1"), t0);
  spent_open.bucket()->charge(10, t0);
  {
    auto spent_closed = table.open(addr("/ip4/198.51.100.2/tcp/1"), t0);
    // The lease ends with this block, before the flood starts, so this IP has been closed longest.
    spent_closed.bucket()->charge(10, t0);
  }
  auto t = t0;
  for (int i = 0; i < 10'000; ++i) {
    t += 1ms;
    // The number sits in the third group, so each value is a different /64: 9000 keys compete for
    // 64 places, and the last 1000 rounds come back to earlier ones.
    auto lease = table.open(addr("/ip6/2001:db8:" + std::to_string(i % 9000) + "::1/tcp/1"), t);
    lease.bucket()->charge(1, t);  // each spends a little: none is free to forget
    // Checked while the new lease is still open, so room must be made on opening, not on closing.
    ASSERT_LE(table.size(), kMax);
  }
  EXPECT_EQ(table.size(), kMax);
  auto still_open = table.open(addr("/ip4/198.51.100.1/tcp/2"), t);
  EXPECT_LT(still_open.bucket()->balance(t), 1) << "an IP with an open connection was forgotten for newcomers";
  auto closed = table.open(addr("/ip4/198.51.100.2/tcp/2"), t);
  // A full bucket shows that the entry was dropped and made anew, since the old one was spent.
  EXPECT_TRUE(closed.bucket()->full(t)) << "the IP that closed longest ago went first";
}

TEST(IpBudgets, LoopbackAndAddressesWithoutIpAreNotCountedUnlessAsked) {
  IpBudgets table(kSlow, {.keep_after_close = 300s, .max_ips = 16});
  EXPECT_FALSE(table.open(addr("/ip4/127.0.0.1/tcp/1")));
  EXPECT_FALSE(table.open(addr("/ip6/::1/tcp/1")));
  EXPECT_FALSE(table.open(addr("/dns4/example.com/tcp/1")));
  EXPECT_EQ(table.size(), 0u);
  IpBudgets loopback(kSlow, kCountLoopback);
  EXPECT_TRUE(loopback.open(addr("/ip4/127.0.0.1/tcp/1")));
  // A bound of zero IPs turns the counting off, and open yields an empty lease.
  IpBudgets off(kSlow, {.keep_after_close = 300s, .max_ips = 0});
  EXPECT_FALSE(off.open(addr("/ip4/192.0.2.7/tcp/1")));
}

// A connection's budget with its IP's: it has only what both hold, and spends both.
TEST(IpBudgets, AConnectionBudgetSpendsItsIpsBucketToo) {
  const auto t0 = Clock::now();
  IpBudgets table(RateLimit{.per_second = 1, .burst = 4}, kCountLoopback);
  const RateLimit own{.per_second = 1, .burst = 4};
  {
    ConnectionBudget first(own, table.open(addr("/ip4/127.0.0.1/tcp/1"), t0), t0);
    EXPECT_TRUE(first.limited());
    EXPECT_TRUE(first.try_take(4, t0));
    // Both buckets held 4 tokens, and the take above emptied both.
    EXPECT_FALSE(first.try_take(1, t0));
  }
  ConnectionBudget fresh(own, table.open(addr("/ip4/127.0.0.1/tcp/2"), t0), t0);
  // The new connection's own bucket is full, but the IP's is empty, and the lower of the two
  // decides.
  EXPECT_FALSE(fresh.has(1, t0)) << "a new connection from the same IP got a fresh budget";
  EXPECT_FALSE(fresh.try_take(1, t0));
  // After one second the IP's bucket holds 1 and the connection's own holds 4, so the balance is
  // 1.
  EXPECT_NEAR(fresh.balance(t0 + 1s), 1, 0.01);
  fresh.charge_bounded(100, t0 + 1s);
  // The charge of 100 stops at a debt of one burst, 4 tokens, which takes 4 s to repay at one per
  // second.
  EXPECT_NEAR(std::chrono::duration<double>(fresh.debt_wait(t0 + 1s)).count(), 4, 0.01) << "debts stay within one burst";
  // Only the IP's bucket: the connection's own allows it all.
  ConnectionBudget ip_only(std::nullopt, table.open(addr("/ip4/127.0.0.1/tcp/3"), t0 + 1s), t0 + 1s);
  EXPECT_TRUE(ip_only.limited());
  // The IP's bucket still carries the debt of 4 that the connection above left at this same time.
  EXPECT_FALSE(ip_only.has(1, t0 + 1s));
  ConnectionBudget other(own, table.open(addr("/ip4/127.0.0.2/tcp/1"), t0 + 1s), t0 + 1s);
  EXPECT_TRUE(other.try_take(4, t0 + 1s));
}

}  // namespace
}  // namespace libp2p
