#include "libp2p/protocols/kad/record_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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

// Other peers' records fill at most three quarters of the store, the oldest making room
// for newer ones; our own records take every slot that is left and push theirs out.
TEST(MemoryStore, OthersRecordsCannotCrowdOutOurOwnPuts) {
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
    for (int i = 0; i < c.junk; ++i) ASSERT_TRUE(s.put(rec("junk" + std::to_string(i), 1)));
    const size_t theirs = std::min<size_t>(c.junk, std::min<size_t>(768, 1'024 - c.own_before));
    EXPECT_EQ(s.remote_record_count(), theirs);
    // The newest of theirs are the ones held.
    EXPECT_TRUE(s.get(as_bytes("junk" + std::to_string(c.junk - 1)), Clock::now()));
    EXPECT_EQ(s.get(as_bytes("junk" + std::to_string(c.junk - static_cast<int>(theirs) - 1)), Clock::now()).has_value(),
              false);
    // Every put of ours succeeds until our own records fill the store.
    for (int i = c.own_before; i < 1'024; ++i) ASSERT_TRUE(s.put(own("own" + std::to_string(i), 1))) << i;
    EXPECT_EQ(s.remote_record_count(), 0u);
    EXPECT_EQ(s.put(own("one more", 1)).error(), StoreError::max_records);
  }
}

TEST(MemoryStore, OthersRecordsGoOldestStoredFirstAndFreeTheirSlots) {
  RecordStoreConfig cfg;
  cfg.max_records = 4;
  cfg.max_remote_records = 2;
  MemoryStore s(peer_n(0), cfg);
  const auto t = Clock::time_point{} + std::chrono::hours(100);
  Record a = rec("a", 1);
  a.expires = t;
  ASSERT_TRUE(s.put(a));
  ASSERT_TRUE(s.put(rec("b", 1)));
  ASSERT_TRUE(s.put(a));  // stored again: now the newest
  ASSERT_TRUE(s.put(rec("c", 1)));
  EXPECT_FALSE(s.get(as_bytes("b"), t - 1s));
  EXPECT_TRUE(s.get(as_bytes("a"), t - 1s));
  s.remove_expired(t);
  EXPECT_EQ(s.remote_record_count(), 1u);
  ASSERT_TRUE(s.put(rec("d", 1)));
  EXPECT_TRUE(s.get(as_bytes("c"), t));
  s.remove(as_bytes("c"));
  EXPECT_EQ(s.remote_record_count(), 1u);
  EXPECT_EQ(s.record_count(), 1u);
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

TEST(MemoryStore, KeepsTheTwentyProvidersClosestToTheKey) {
  MemoryStore s(peer_n(0));
  const Bytes key = to_bytes("chunk:x");
  std::vector<PeerId> all;
  for (uint32_t i = 1; i <= 40; ++i) {
    all.push_back(peer_n(i));
    ASSERT_TRUE(s.add_provider({key, peer_n(i), {}, {}}));
  }
  // Announcing again replaces, never duplicates.
  ASSERT_TRUE(s.add_provider({key, all[0], {}, {}}));
  const auto target = KadKey::from_bytes(key);
  std::sort(all.begin(), all.end(), [&](const PeerId& a, const PeerId& b) {
    return KadKey::from_peer(a).distance(target) < KadKey::from_peer(b).distance(target);
  });
  all.erase(all.begin() + 20, all.end());
  std::vector<PeerId> kept;
  for (const auto& p : s.providers(key, Clock::now())) kept.push_back(p.provider);
  EXPECT_EQ(kept, all);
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
    for (int i = 0; i < c.records; ++i) ASSERT_TRUE(s.put(rec("r" + std::to_string(i), 1)));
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

TEST(MemoryStore, OurProviderRecordStaysWhateverPeersAreCloser) {
  MemoryStore s(peer_n(0));
  // A key for which at least twenty of forty peers are closer than we are.
  const auto target_of = [](int k) { return KadKey::from_bytes(as_bytes("chunk:" + std::to_string(k))); };
  int key = 0;
  for (;; ++key) {
    const auto t = target_of(key);
    const auto ours = KadKey::from_peer(peer_n(0)).distance(t);
    int closer = 0;
    for (uint32_t i = 1; i <= 40; ++i) closer += KadKey::from_peer(peer_n(i)).distance(t) < ours;
    if (closer >= 20) break;
  }
  const Bytes k = to_bytes("chunk:" + std::to_string(key));
  ASSERT_TRUE(s.add_provider({k, peer_n(0), {}, {}}));
  for (uint32_t i = 1; i <= 40; ++i) ASSERT_TRUE(s.add_provider({k, peer_n(i), {}, {}}));
  const auto kept = s.providers(k, Clock::now());
  EXPECT_EQ(kept.size(), 20u);
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const ProviderRecord& p) { return p.provider == peer_n(0); }));
  EXPECT_EQ(s.provided().size(), 1u);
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
