#include "libp2p/protocols/kad/record_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "libp2p/core/ip_budgets.hpp"
#include "libp2p/protocols/kad/kad_key.hpp"
#include "test_peers.hpp"

namespace libp2p::kad {
namespace {

using test::peer_n;
using namespace std::chrono_literals;

Record rec(std::string_view key, size_t value_size) { return Record{to_bytes(key), Bytes(value_size, 1), {}, {}}; }

TEST(MemoryStore, ValueSizeLimit) {
  struct Case {
    size_t size;
    bool accepted;
  };
  const Case cases[] = {{0, true}, {66'559, true}, {66'560, false}, {1 << 20, false}};
  for (const auto& c : cases) {
    MemoryStore s(peer_n(0));
    auto r = s.put(rec("k", c.size));
    EXPECT_EQ(r.has_value(), c.accepted) << c.size;
    if (!c.accepted) {
      EXPECT_EQ(r.error(), StoreError::value_too_large);
      EXPECT_EQ(to_error(r.error()).message(), "ValueTooLarge");
      EXPECT_EQ(s.record_count(), 0u);
    }
  }
}

// A record this node put itself.
Record own(std::string_view key, size_t value_size, uint8_t fill = 1) {
  return Record{to_bytes(key), Bytes(value_size, fill), peer_n(0), {}};
}

TEST(MemoryStore, RecordCountLimitRefusesOnlyNewKeys) {
  MemoryStore s(peer_n(0));
  for (int i = 0; i < 1'024; ++i) ASSERT_TRUE(s.put(own("k" + std::to_string(i), 1)));
  auto full = s.put(own("one more", 1));
  ASSERT_FALSE(full);
  EXPECT_EQ(to_error(full.error()).message(), "MaxRecords");
  // Nor is there room for anyone else's.
  EXPECT_EQ(s.put(rec("theirs", 1)).error(), StoreError::max_records);
  // Replacing a held key is still allowed.
  auto replaced = s.put(own("k7", 5));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(s.get(as_bytes("k7"), Clock::now())->value.size(), 5u);
  s.remove(as_bytes("k7"));
  EXPECT_TRUE(s.put(own("one more", 1)));
}

TEST(MemoryStore, AnotherPeersRecordNeverReplacesOneOfOurs) {
  MemoryStore s(peer_n(0));
  ASSERT_TRUE(s.put(own("manifest:f", 3, 'o')));
  auto refused = s.put(rec("manifest:f", 9));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_error(refused.error()).message(), "OwnRecord");
  // The same value from someone else: held already, and still ours.
  ASSERT_TRUE(s.put(Record{to_bytes("manifest:f"), Bytes(3, 'o'), std::nullopt, {}}));
  auto held = s.get(as_bytes("manifest:f"), Clock::now());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->value, Bytes(3, 'o'));
  EXPECT_EQ(held->publisher, peer_n(0));
  EXPECT_EQ(s.remote_record_count(), 0u);
  // We replace our own, and ours replaces theirs.
  ASSERT_TRUE(s.put(own("manifest:f", 4, 'n')));
  EXPECT_EQ(s.get(as_bytes("manifest:f"), Clock::now())->value, Bytes(4, 'n'));
  ASSERT_TRUE(s.put(rec("kw:t", 2)));
  EXPECT_EQ(s.remote_record_count(), 1u);
  ASSERT_TRUE(s.put(own("kw:t", 5)));
  EXPECT_EQ(s.get(as_bytes("kw:t"), Clock::now())->publisher, peer_n(0));
  EXPECT_EQ(s.remote_record_count(), 0u);
  ASSERT_FALSE(s.put(rec("kw:t", 2)));
}

// Other peers' records fill at most three quarters of the store; past that, or once the
// store is full, a new key is refused and nothing held is pushed out for it. Our own records
// take every slot left.
TEST(MemoryStore, OthersRecordsFillOnlyTheirShareAndPushNothingOut) {
  struct Case {
    const char* name;
    int own_before;
    int junk;
  };
  const Case cases[] = {{"empty store", 0, 1'100}, {"some of ours first", 300, 1'100}, {"few of theirs", 0, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore s(peer_n(0));
    for (int i = 0; i < c.own_before; ++i) ASSERT_TRUE(s.put(own("own" + std::to_string(i), 1)));
    const int theirs = std::min(c.junk, std::min(768, 1'024 - c.own_before));
    for (int i = 0; i < c.junk; ++i) {
      auto r = s.put(rec("junk" + std::to_string(i), 1));
      ASSERT_EQ(r.has_value(), i < theirs) << i;
      if (!r) {
        EXPECT_EQ(to_error(r.error()).message(), "MaxRecords");
      }
    }
    EXPECT_EQ(s.remote_record_count(), static_cast<size_t>(theirs));
    // The first stored are the ones held.
    EXPECT_TRUE(s.get(as_bytes("junk0"), Clock::now()));
    EXPECT_TRUE(s.get(as_bytes("junk" + std::to_string(theirs - 1)), Clock::now()));
    EXPECT_FALSE(s.get(as_bytes("junk" + std::to_string(theirs)), Clock::now()));
    // Every put of ours succeeds until the store is full.
    for (int i = c.own_before; i < 1'024 - theirs; ++i) ASSERT_TRUE(s.put(own("own" + std::to_string(i), 1))) << i;
    EXPECT_EQ(s.remote_record_count(), static_cast<size_t>(theirs));
    EXPECT_EQ(s.put(own("one more", 1)).error(), StoreError::max_records);
  }
}

TEST(MemoryStore, OthersRecordsFreeTheirSlotsWhenTheyGo) {
  RecordStoreConfig cfg;
  cfg.max_records = 4;
  cfg.max_remote_records = 2;
  MemoryStore s(peer_n(0), cfg);
  const auto t = Clock::time_point{} + std::chrono::hours(100);
  Record a = rec("a", 1);
  a.expires = t;
  ASSERT_TRUE(s.put(a));
  ASSERT_TRUE(s.put(rec("b", 1)));
  ASSERT_TRUE(s.put(a));  // stored again: a replacement, not a new key
  EXPECT_EQ(s.put(rec("c", 1)).error(), StoreError::max_records);
  EXPECT_TRUE(s.get(as_bytes("b"), t - 1s));
  EXPECT_TRUE(s.get(as_bytes("a"), t - 1s));
  s.remove_expired(t);
  EXPECT_EQ(s.remote_record_count(), 1u);
  ASSERT_TRUE(s.put(rec("d", 1)));
  s.remove(as_bytes("d"));
  EXPECT_EQ(s.remote_record_count(), 1u);
  EXPECT_EQ(s.record_count(), 1u);
  EXPECT_TRUE(s.get(as_bytes("b"), t));
}

StoreSource from(uint32_t peer, std::string_view ip) {
  return StoreSource::of(peer_n(peer), *Multiaddr::parse(std::string("/ip4/") + std::string(ip) + "/tcp/4001"));
}

// A thousand PUT_VALUEs from one peer, or from fresh identities on one address, take no
// record of anyone else's and leave room for others and for our own.
TEST(MemoryStore, FloodOfPutsFromOnePeerOrAddressLeavesOthersRecords) {
  struct Case {
    const char* name;
    bool fresh_identities;  // one new peer id per PUT, all from one address
    size_t accepted;
  };
  const Case cases[] = {{"one peer", false, 128}, {"fresh identities on one address", true, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore s(peer_n(0));
    for (uint32_t i = 1; i <= 6; ++i)
      ASSERT_TRUE(s.put(rec("honest" + std::to_string(i), 100), from(i, "10.0.0." + std::to_string(i))));
    size_t accepted = 0;
    for (uint32_t i = 0; i < 1'000; ++i) {
      auto r = s.put(rec("flood" + std::to_string(i), 1), from(c.fresh_identities ? 100 + i : 99, "10.9.9.9"));
      if (r) {
        ++accepted;
      } else {
        EXPECT_EQ(to_error(r.error()).message(), "MaxRecords");
      }
    }
    EXPECT_EQ(accepted, c.accepted);
    for (uint32_t i = 1; i <= 6; ++i) EXPECT_TRUE(s.get(as_bytes("honest" + std::to_string(i)), Clock::now())) << i;
    // The flooder may still replace what it stored; others still store new keys, and so do we.
    EXPECT_TRUE(s.put(rec("flood0", 2), from(99, "10.9.9.9")));
    EXPECT_TRUE(s.put(rec("honest7", 100), from(7, "10.0.0.7")));
    EXPECT_TRUE(s.put(own("mine", 10)));
    EXPECT_EQ(s.records_of_ip(remote_ip_key(*Multiaddr::parse("/ip4/10.9.9.9/tcp/1"))), c.accepted);
  }
}

// A replaced record counts for the peer whose value is held; records going free their
// sender's room.
TEST(MemoryStore, RecordsCountForTheSenderOfTheValueHeld) {
  RecordStoreConfig cfg;
  cfg.max_remote_records_per_peer = 2;
  cfg.max_remote_records_per_ip = 3;
  MemoryStore s(peer_n(0), cfg);
  ASSERT_TRUE(s.put(rec("a", 1), from(1, "10.0.0.1")));
  ASSERT_TRUE(s.put(rec("b", 1), from(1, "10.0.0.1")));
  EXPECT_FALSE(s.put(rec("c", 1), from(1, "10.0.0.1")));
  EXPECT_TRUE(s.put(rec("c", 1), from(2, "10.0.0.1")));
  EXPECT_FALSE(s.put(rec("d", 1), from(3, "10.0.0.1")));  // the address is full
  // Peer 2 replaces a: a counts for peer 2 from now on, so peer 1 has room again.
  ASSERT_TRUE(s.put(rec("a", 2), from(2, "10.0.0.2")));
  EXPECT_EQ(s.records_of_peer(peer_n(1)), 1u);
  EXPECT_EQ(s.records_of_peer(peer_n(2)), 2u);
  EXPECT_TRUE(s.put(rec("d", 1), from(1, "10.0.0.1")));
  s.remove(as_bytes("d"));
  s.remove(as_bytes("a"));
  EXPECT_EQ(s.records_of_peer(peer_n(1)), 1u);
  EXPECT_EQ(s.records_of_peer(peer_n(2)), 1u);
  EXPECT_EQ(s.records_of_ip(remote_ip_key(*Multiaddr::parse("/ip4/10.0.0.1/tcp/1"))), 2u);
  // Ours takes a key over and frees its sender's room.
  ASSERT_TRUE(s.put(own("b", 1)));
  EXPECT_EQ(s.records_of_peer(peer_n(1)), 0u);
  EXPECT_EQ(s.remote_record_count(), 1u);
}

TEST(MemoryStore, SourceAddressKeys) {
  struct Case {
    const char* address;
    const char* same_as;  // another address counted as the same source, or null
    bool counted;
  };
  const Case cases[] = {
      {"/ip4/10.1.2.3/tcp/1", "/ip4/10.1.2.3/tcp/9", true},
      {"/ip6/2001:db8:1:2::1/tcp/1", "/ip6/2001:db8:1:2:ffff::7/tcp/5", true},  // one /64
      {"/ip6/::ffff:10.1.2.3/tcp/1", "/ip4/10.1.2.3/tcp/2", true},  // IPv4 through a dual-stack socket
      {"/ip4/10.1.2.3/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/p2p-circuit", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto key = remote_ip_key(*Multiaddr::parse(c.address));
    EXPECT_EQ(!key.empty(), c.counted);
    if (c.same_as) {
      EXPECT_EQ(key, remote_ip_key(*Multiaddr::parse(c.same_as)));
    }
  }
  EXPECT_NE(remote_ip_key(*Multiaddr::parse("/ip6/2001:db8:1:2::1/tcp/1")),
            remote_ip_key(*Multiaddr::parse("/ip6/2001:db8:1:3::1/tcp/1")));
  EXPECT_NE(remote_ip_key(*Multiaddr::parse("/ip4/10.1.2.3/tcp/1")),
            remote_ip_key(*Multiaddr::parse("/ip4/10.1.2.4/tcp/1")));
  // Local processes are left alone unless the bounds are told to cover them.
  RecordStoreConfig cfg;
  for (const char* local : {"/ip4/127.0.0.2/tcp/1", "/ip6/::1/tcp/1", "/ip6/::ffff:127.0.0.1/tcp/1"}) {
    const auto key = remote_ip_key(*Multiaddr::parse(local));
    cfg.per_ip_bounds_cover_loopback = false;
    EXPECT_FALSE(counts_per_ip(key, cfg)) << local;
    cfg.per_ip_bounds_cover_loopback = true;
    EXPECT_TRUE(counts_per_ip(key, cfg)) << local;
  }
  EXPECT_TRUE(counts_per_ip(remote_ip_key(*Multiaddr::parse("/ip4/10.1.2.3/tcp/1")), RecordStoreConfig{}));
}

TEST(MemoryStore, ExpiredRecordsAndProvidersAreGone) {
  MemoryStore s(peer_n(0));
  const auto t = Clock::time_point{} + std::chrono::hours(100);
  Record r = rec("k", 1);
  r.expires = t;
  ASSERT_TRUE(s.put(r));
  ASSERT_TRUE(s.add_provider({to_bytes("p"), peer_n(0), {}, t}));
  ASSERT_TRUE(s.add_provider({to_bytes("p"), peer_n(1), {}, t + std::chrono::hours(1)}));
  EXPECT_TRUE(s.get(as_bytes("k"), t - std::chrono::seconds(1)));
  EXPECT_EQ(s.provided_key_count(), 1u);
  s.remove_expired(t);
  EXPECT_FALSE(s.get(as_bytes("k"), t));
  auto left = s.providers(as_bytes("p"), t);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].provider, peer_n(1));
  EXPECT_EQ(s.provided_key_count(), 0u);  // our own announcement expired with it
}

// The providers seen first stay, whoever comes closer to the key later; a slot that frees
// up takes the next newcomer.
TEST(MemoryStore, FirstTwentyProvidersOfAKeyStayUntilTheyGo) {
  MemoryStore s(peer_n(0));
  const Bytes key = to_bytes("chunk:x");
  const auto t = Clock::now();
  std::vector<PeerId> first;
  for (uint32_t i = 1; i <= 40; ++i) {
    auto r = s.add_provider({key, peer_n(i), {}, i == 3 ? std::optional(t + 1h) : std::nullopt});
    ASSERT_EQ(r.has_value(), i <= 20) << i;
    if (r) {
      first.push_back(peer_n(i));
    } else {
      EXPECT_EQ(to_error(r.error()).message(), "MaxProvidersPerKey");
    }
  }
  // Announcing again replaces in place, never duplicates.
  ASSERT_TRUE(s.add_provider({key, first[0], {}, {}}));
  std::vector<PeerId> kept;
  for (const auto& p : s.providers(key, t)) kept.push_back(p.provider);
  EXPECT_EQ(kept, first);
  s.remove_expired(t + 1h);
  ASSERT_TRUE(s.add_provider({key, peer_n(33), {}, {}}));
  EXPECT_EQ(s.providers(key, t + 1h).back().provider, peer_n(33));
  EXPECT_FALSE(s.add_provider({key, peer_n(34), {}, {}}));
}

TEST(MemoryStore, ProvidedKeysLimitAppliesToTheLocalPeerOnly) {
  RecordStoreConfig cfg;
  cfg.max_provided_keys = 3;
  MemoryStore s(peer_n(0), cfg);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.add_provider({to_bytes("k" + std::to_string(i)), peer_n(0), {}, {}}));
  auto refused = s.add_provider({to_bytes("k3"), peer_n(0), {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_error(refused.error()).message(), "MaxProvidedKeys");
  // At the limit: re-announcing a key we provide is fine; a key known from other providers
  // still counts as new for us.
  EXPECT_TRUE(s.add_provider({to_bytes("k1"), peer_n(0), {}, {}}));
  EXPECT_TRUE(s.add_provider({to_bytes("k3"), peer_n(5), {}, {}}));
  EXPECT_FALSE(s.add_provider({to_bytes("k3"), peer_n(0), {}, {}}));
  EXPECT_EQ(s.provided().size(), 3u);
  s.remove_provider(as_bytes("k0"), peer_n(0));
  EXPECT_TRUE(s.add_provider({to_bytes("k3"), peer_n(0), {}, {}}));
}

// Other peers' announcements for new keys are kept whatever this node holds itself: a full
// table of its own provided keys or of value records must not turn them away.
TEST(MemoryStore, KeysAnnouncedByOthersAreKeptBesideFullOwnTables) {
  struct Case {
    const char* name;
    int own_keys;
    int records;
    int remote_keys;
  };
  const Case cases[] = {
      {"own provided keys at their cap", 1'024, 0, 0},
      {"record table full", 0, 1'024, 0},
      {"1,024 keys from others already", 0, 0, 1'024},
      {"all three full", 1'024, 1'024, 1'024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore s(peer_n(0));
    for (int i = 0; i < c.own_keys; ++i) ASSERT_TRUE(s.add_provider({to_bytes("own" + std::to_string(i)), peer_n(0), {}, {}}));
    for (int i = 0; i < c.records; ++i) ASSERT_TRUE(s.put(own("r" + std::to_string(i), 1)));
    for (int i = 0; i < c.remote_keys; ++i)
      ASSERT_TRUE(s.add_provider({to_bytes("remote" + std::to_string(i)), peer_n(1 + i % 7), {}, {}}));

    auto kept = s.add_provider({to_bytes("chunk:new"), peer_n(9), {}, {}});
    ASSERT_TRUE(kept) << store_error_name(kept.error());
    auto found = s.providers(as_bytes("chunk:new"), Clock::now());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].provider, peer_n(9));
    EXPECT_EQ(s.provided_key_count(), static_cast<size_t>(c.own_keys));
    EXPECT_EQ(s.remote_provider_key_count(), static_cast<size_t>(c.remote_keys + 1));
  }
}

TEST(MemoryStore, KeysAnnouncedByOthersHaveTheirOwnBound) {
  RecordStoreConfig cfg;
  cfg.max_remote_provider_keys = 2;
  cfg.max_provided_keys = 2;
  MemoryStore s(peer_n(0), cfg);
  EXPECT_TRUE(s.add_provider({to_bytes("a"), peer_n(1), {}, {}}));
  EXPECT_TRUE(s.add_provider({to_bytes("b"), peer_n(1), {}, {}}));
  // Full: the key announced longest ago makes room.
  EXPECT_TRUE(s.add_provider({to_bytes("c"), peer_n(1), {}, {}}));
  EXPECT_EQ(s.remote_provider_key_count(), 2u);
  EXPECT_TRUE(s.providers(as_bytes("a"), Clock::now()).empty());
  EXPECT_TRUE(s.add_provider({to_bytes("b"), peer_n(2), {}, {}}));  // a held key takes more providers
  EXPECT_EQ(s.providers(as_bytes("b"), Clock::now()).size(), 2u);
  // Our own keys do not wait for room among the others', and the others' keys never use ours.
  EXPECT_TRUE(s.add_provider({to_bytes("c"), peer_n(0), {}, {}}));
  EXPECT_TRUE(s.add_provider({to_bytes("c"), peer_n(3), {}, {}}));  // a key we provide is ours to hold
  EXPECT_TRUE(s.add_provider({to_bytes("d"), peer_n(0), {}, {}}));
  EXPECT_EQ(s.provided_key_count(), 2u);
  EXPECT_EQ(s.remote_provider_key_count(), 1u);
  // A key we stop providing that others provide too joins theirs.
  s.remove_provider(as_bytes("c"), peer_n(0));
  EXPECT_EQ(s.provided_key_count(), 1u);
  EXPECT_EQ(s.remote_provider_key_count(), 2u);
  EXPECT_EQ(s.providers(as_bytes("c"), Clock::now()).size(), 2u);
}

// A flood of announcements for keys nobody asks for pushes out only keys nobody asked for:
// keys asked for recently and the keys we provide stay, and new announcements still find room.
TEST(MemoryStore, FloodOfAnnouncedKeysKeepsAskedAndOwnKeys) {
  RecordStoreConfig cfg;
  cfg.max_remote_provider_keys = 100;
  MemoryStore s(peer_n(0), cfg);
  std::vector<PeerId> flooders;
  for (uint32_t i = 0; i < 500; ++i) flooders.push_back(peer_n(1'000 + i));
  const auto now = Clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.add_provider({to_bytes("own" + std::to_string(i)), peer_n(0), {}, {}}));
  ASSERT_TRUE(s.add_provider({to_bytes("chunk:asked"), peer_n(1), {}, {}}));
  ASSERT_TRUE(s.add_provider({to_bytes("chunk:unasked"), peer_n(1), {}, {}}));
  ASSERT_EQ(s.providers(as_bytes("chunk:asked"), now).size(), 1u);

  for (int i = 0; i < 50'000; ++i)
    ASSERT_TRUE(s.add_provider({to_bytes("junk" + std::to_string(i)), flooders[i % flooders.size()], {}, {}}));

  EXPECT_EQ(s.remote_provider_key_count(), 100u);
  EXPECT_EQ(s.providers(as_bytes("chunk:asked"), now).size(), 1u);
  EXPECT_TRUE(s.providers(as_bytes("chunk:unasked"), now).empty());
  EXPECT_EQ(s.provided_key_count(), 5u);
  EXPECT_EQ(s.provided().size(), 5u);
  EXPECT_EQ(s.providers(as_bytes("junk49999"), now).size(), 1u);
  ASSERT_TRUE(s.add_provider({to_bytes("chunk:new"), peer_n(2), {}, {}}));
  EXPECT_EQ(s.providers(as_bytes("chunk:new"), now).size(), 1u);
}

// When every key held was asked for, the one asked for least recently goes first.
TEST(MemoryStore, AskedKeysGoInTheOrderTheyWereLastAskedFor) {
  RecordStoreConfig cfg;
  cfg.max_remote_provider_keys = 3;
  MemoryStore s(peer_n(0), cfg);
  const auto now = Clock::now();
  for (const char* k : {"a", "b", "c"}) {
    ASSERT_TRUE(s.add_provider({to_bytes(k), peer_n(1), {}, {}}));
    ASSERT_FALSE(s.providers(as_bytes(k), now).empty());
  }
  ASSERT_FALSE(s.providers(as_bytes("a"), now).empty());  // b is now the least recently asked
  ASSERT_TRUE(s.add_provider({to_bytes("d"), peer_n(1), {}, {}}));
  ASSERT_TRUE(s.add_provider({to_bytes("e"), peer_n(1), {}, {}}));  // d was never asked for: it goes
  EXPECT_FALSE(s.providers(as_bytes("a"), now).empty());
  EXPECT_TRUE(s.providers(as_bytes("b"), now).empty());
  EXPECT_FALSE(s.providers(as_bytes("c"), now).empty());
  EXPECT_TRUE(s.providers(as_bytes("d"), now).empty());
  EXPECT_FALSE(s.providers(as_bytes("e"), now).empty());
}

TEST(MemoryStore, OnePeerIsProviderOfAtMostItsShareOfKeys) {
  RecordStoreConfig cfg;
  cfg.max_provider_keys_per_peer = 3;
  MemoryStore s(peer_n(0), cfg);
  ASSERT_TRUE(s.add_provider({to_bytes("mine"), peer_n(0), {}, {}}));
  ASSERT_TRUE(s.add_provider({to_bytes("mine"), peer_n(1), {}, {}}));  // ours count too
  ASSERT_TRUE(s.add_provider({to_bytes("a"), peer_n(1), {}, {}}));
  ASSERT_TRUE(s.add_provider({to_bytes("b"), peer_n(1), {}, {}}));
  auto refused = s.add_provider({to_bytes("c"), peer_n(1), {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_error(refused.error()).message(), "MaxProviderKeysPerPeer");
  EXPECT_TRUE(s.add_provider({to_bytes("a"), peer_n(1), {}, {}}));  // announcing again is fine
  EXPECT_TRUE(s.add_provider({to_bytes("c"), peer_n(2), {}, {}}));
  const auto t = Clock::now();
  ASSERT_TRUE(s.add_provider({to_bytes("b"), peer_n(1), {}, t}));  // expires now
  s.remove_expired(t);
  EXPECT_TRUE(s.add_provider({to_bytes("c"), peer_n(1), {}, {}}));
}

TEST(MemoryStore, OurProviderRecordStaysOnAFullKey) {
  MemoryStore s(peer_n(0));
  const Bytes k = to_bytes("chunk:full");
  for (uint32_t i = 1; i <= 20; ++i) ASSERT_TRUE(s.add_provider({k, peer_n(i), {}, {}}));
  ASSERT_TRUE(s.add_provider({k, peer_n(0), {}, {}}));
  const auto kept = s.providers(k, Clock::now());
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.back().provider, peer_n(0));
  EXPECT_EQ(kept[18].provider, peer_n(19));  // the one seen last made room
  EXPECT_EQ(s.provided().size(), 1u);
  EXPECT_EQ(s.provider_table().keys_of(peer_n(20)), 0u);
  EXPECT_FALSE(s.add_provider({k, peer_n(20), {}, {}}));
}

// Fresh identities flooding ADD_PROVIDER, from one address or from as many addresses as
// identities, leave an honest key that someone asked for with its honest provider, and a
// fresh honest provider is still taken afterwards.
TEST(MemoryStore, ProviderFloodsLeaveAskedHonestKeysAndRoomForHonestProviders) {
  struct Case {
    const char* name;
    uint32_t identities;
    uint32_t keys_each;
    bool own_address_each;  // else all from one address
    bool flooders_ask;      // every flooder asks for its own keys
  };
  const Case cases[] = {
      {"40 identities x 2,048 from one address", 40, 2'048, false, true},
      {"40 identities x 2,048 from 40 addresses", 40, 2'048, true, true},
      {"50,000 from one peer", 1, 50'000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore s(peer_n(0));
    const auto now = Clock::now();
    const auto honest = from(1, "10.0.0.1");
    ASSERT_TRUE(s.add_provider({to_bytes("chunk:honest"), honest.peer, {}, {}}, honest.ip));
    ASSERT_EQ(s.providers(as_bytes("chunk:honest"), now, from(2, "10.0.0.2")).size(), 1u);
    for (uint32_t id = 0; id < c.identities; ++id) {
      const auto flooder = from(1'000 + id, c.own_address_each ? "10.8.0." + std::to_string(id) : "10.9.9.9");
      for (uint32_t k = 0; k < c.keys_each; ++k) {
        const Bytes key = to_bytes("junk" + std::to_string(id) + "/" + std::to_string(k));
        // Also onto the honest key, which is never full enough to refuse honest newcomers.
        (void)s.add_provider({k == 0 ? to_bytes("chunk:honest") : key, flooder.peer, {}, {}}, flooder.ip);
        if (c.flooders_ask) (void)s.providers(key, now, flooder);
      }
    }
    EXPECT_LE(s.remote_provider_key_count(), s.config().max_remote_provider_keys);
    const auto held = s.providers(as_bytes("chunk:honest"), now);
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.front().provider, honest.peer);
    const auto fresh = from(3, "10.0.0.3");
    auto taken = s.add_provider({to_bytes("chunk:fresh"), fresh.peer, {}, {}}, fresh.ip);
    ASSERT_TRUE(taken) << store_error_name(taken.error());
    EXPECT_EQ(s.providers(as_bytes("chunk:fresh"), now).size(), 1u);
  }
}

TEST(MemoryStore, OneAddressIsProviderOfAtMostItsShareOfKeys) {
  RecordStoreConfig cfg;
  cfg.max_provider_keys_per_ip = 3;
  MemoryStore s(peer_n(0), cfg);
  const std::string ip = remote_ip_key(*Multiaddr::parse("/ip4/10.9.9.9/tcp/1"));
  for (uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(s.add_provider({to_bytes("k" + std::to_string(i)), peer_n(i), {}, {}}, ip));
  auto refused = s.add_provider({to_bytes("k4"), peer_n(4), {}, {}}, ip);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_error(refused.error()).message(), "MaxProviderKeysPerIp");
  EXPECT_FALSE(s.add_provider({to_bytes("k1"), peer_n(4), {}, {}}, ip));  // a second provider of a held key counts too
  EXPECT_TRUE(s.add_provider({to_bytes("k1"), peer_n(1), {}, {}}, ip));  // announcing again is fine
  EXPECT_TRUE(s.add_provider({to_bytes("k4"), peer_n(4), {}, {}}, remote_ip_key(*Multiaddr::parse("/ip4/10.9.9.8/tcp/1"))));
  s.remove_provider(as_bytes("k2"), peer_n(2));
  EXPECT_TRUE(s.add_provider({to_bytes("k5"), peer_n(5), {}, {}}, ip));
  EXPECT_EQ(s.provider_table().keys_of_ip(ip), 3u);
}

// Asks by a key's announcers, by peer or by address, do not shield it from the flood rule.
TEST(MemoryStore, OnlyOthersAsksMakeAKeyAsked) {
  struct Case {
    const char* name;
    std::optional<StoreSource> asker;
    bool asked;
  };
  const Case cases[] = {
      {"the announcer", from(1, "10.0.0.1"), false},
      {"another identity on the announcer's address", from(5, "10.0.0.1"), false},
      {"the announcer from elsewhere", from(1, "10.0.0.9"), false},
      {"another peer", from(5, "10.0.0.5"), true},
      {"this node", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordStoreConfig cfg;
    cfg.max_remote_provider_keys = 2;
    MemoryStore s(peer_n(0), cfg);
    const auto announcer = from(1, "10.0.0.1");
    ASSERT_TRUE(s.add_provider({to_bytes("a"), announcer.peer, {}, {}}, announcer.ip));
    ASSERT_TRUE(s.add_provider({to_bytes("b"), peer_n(2), {}, {}}, from(2, "10.0.0.2").ip));
    ASSERT_FALSE(s.providers(as_bytes("a"), Clock::now(), c.asker).empty());
    ASSERT_TRUE(s.add_provider({to_bytes("c"), peer_n(3), {}, {}}, from(3, "10.0.0.3").ip));
    // Unasked, a is the oldest announcement and goes; asked, b goes in its place.
    EXPECT_EQ(s.providers(as_bytes("a"), Clock::now()).empty(), !c.asked);
    EXPECT_EQ(s.providers(as_bytes("b"), Clock::now()).empty(), c.asked);
  }
}

TEST(MemoryStore, ProviderRecordKeepsTheLastAddressesListed) {
  MemoryStore s(peer_n(0));
  std::vector<Multiaddr> many;
  for (int i = 1; i <= 100; ++i) many.push_back(Multiaddr::from_tcp("127.0.0.1", static_cast<uint16_t>(i)));
  ASSERT_TRUE(s.add_provider({to_bytes("k"), peer_n(1), many, {}}));
  const auto got = s.providers(as_bytes("k"), Clock::now());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].addresses, std::vector<Multiaddr>(many.end() - 8, many.end()));
}

}  // namespace
}  // namespace libp2p::kad
